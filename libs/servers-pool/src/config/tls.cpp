#include "servers_pool/config/tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/escape.hpp"
#include "base/log.hpp"
#include "config/text.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::config::tls {

void EvpPkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void X509Free::operator()(X509* p) const noexcept { X509_free(p); }

namespace {

constexpr std::string_view kLogTarget = "servers_pool::config::tls";

using yaml_strict::Entry;
using yaml_strict::Node;
using yaml_strict::StructReader;

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

struct Pkcs12Free {
  void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};

std::string path_text(const std::filesystem::path& p) { return base::escape::lossy_utf8(p.native()); }

// Refuses to ask a terminal for a pass phrase: only unencrypted keys are
// accepted in PEM form.
int no_pass_phrase(char*, int, int, void*) { return -1; }

Bio memory_bio(const std::vector<std::uint8_t>& bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Key material is wiped from memory once it has been parsed.
struct Wiped {
  std::vector<std::uint8_t>& bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

IdentityError pem_error(const TlsIdentity::PEM& pem, base::Source source) {
  return IdentityError(IdentityErrorKind::ParsePem,
                       fmt::format("Unable to parse a PEM certificate {} with the provided key {}",
                                   path_text(pem.cert_path), path_text(pem.key_path)),
                       std::move(source));
}

std::expected<Identity, IdentityError> load_pem(const TlsIdentity::PEM& pem) {
  auto cert_bytes = read_file(pem.cert_path);
  if (!cert_bytes) {
    return std::unexpected(IdentityError(IdentityErrorKind::ReadPem,
                                         fmt::format("Unable to read a PEM certificate at {}", path_text(pem.cert_path)),
                                         cert_bytes.error().as_source()));
  }
  auto key_bytes = read_file(pem.key_path);
  if (!key_bytes) {
    return std::unexpected(IdentityError(IdentityErrorKind::ReadKey,
                                         fmt::format("Unable to read a key at {}", path_text(pem.key_path)),
                                         key_bytes.error().as_source()));
  }
  Wiped wipe{*key_bytes};

  constexpr std::string_view kPkcs8Marker = "-----BEGIN PRIVATE KEY-----";
  const std::string_view key_text(reinterpret_cast<const char*>(key_bytes->data()), key_bytes->size());
  if (!key_text.starts_with(kPkcs8Marker)) {
    return std::unexpected(pem_error(pem, base::make_source("expected an unencrypted PKCS #8 key in PEM form")));
  }
  ERR_clear_error();
  Bio key_bio = memory_bio(*key_bytes);
  PrivateKey key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  if (!key) return std::unexpected(pem_error(pem, openssl_source("unable to read the private key")));

  Bio cert_bio = memory_bio(*cert_bytes);
  if (!cert_bio) return std::unexpected(pem_error(pem, openssl_source("out of memory")));
  std::vector<X509Cert> certs;
  for (;;) {
    X509Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends at the first read that finds no further certificate; any
  // other failure is a malformed file.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return std::unexpected(pem_error(pem, openssl_source("unable to read the certificates")));
  }
  ERR_clear_error();
  if (certs.empty()) return std::unexpected(pem_error(pem, base::make_source("no PEM certificate found")));
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    return std::unexpected(pem_error(pem, openssl_source("the key does not belong to the certificate")));
  }

  Identity identity;
  identity.key = std::move(key);
  identity.certificate = std::move(certs.front());
  for (std::size_t i = 1; i < certs.size(); ++i) identity.chain.push_back(std::move(certs[i]));
  return identity;
}

std::expected<Identity, IdentityError> load_der(const TlsIdentity::DER& der) {
  auto bytes = read_file(der.path);
  if (!bytes) {
    return std::unexpected(IdentityError(IdentityErrorKind::LoadPkcs12,
                                         fmt::format("Unable to load a PKCS #12 archive at {}", path_text(der.path)),
                                         bytes.error().as_source()));
  }
  Wiped wipe{*bytes};
  auto parse_error = [&](std::string_view fallback) {
    return IdentityError(
        IdentityErrorKind::ParsePkcs12,
        fmt::format("Unable to parse a PKCS #12 archive at {} with the provided password", path_text(der.path)),
        openssl_source(fallback));
  };

  ERR_clear_error();
  const unsigned char* p = bytes->data();
  std::unique_ptr<PKCS12, Pkcs12Free> archive(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes->size())));
  if (!archive) return std::unexpected(parse_error("not a DER-encoded PKCS #12 archive"));

  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_chain = nullptr;
  if (PKCS12_parse(archive.get(), der.password.c_str(), &raw_key, &raw_cert, &raw_chain) != 1) {
    return std::unexpected(parse_error("unable to decrypt the archive"));
  }
  Identity identity;
  identity.key.reset(raw_key);
  identity.certificate.reset(raw_cert);
  if (raw_chain != nullptr) {
    for (int i = 0; i < sk_X509_num(raw_chain); ++i) identity.chain.emplace_back(sk_X509_value(raw_chain, i));
    sk_X509_free(raw_chain);  // the certificates now belong to `chain`
  }
  if (!identity.key || !identity.certificate) {
    return std::unexpected(parse_error("the archive holds no private key or no certificate"));
  }
  return identity;
}

int protocol_version(std::optional<TlsProtocol> p) {
  if (!p) return 0;  // no bound
  switch (*p) {
    case TlsProtocol::TLSv10:
      return TLS1_VERSION;
    case TlsProtocol::TLSv11:
      return TLS1_1_VERSION;
    case TlsProtocol::TLSv12:
      return TLS1_2_VERSION;
  }
  return 0;
}

// The system's certificate bundle and directory: the ones SSL_CERT_FILE and
// SSL_CERT_DIR name, or else the first found at the usual places. Looked up
// once per process.
struct SystemRoots {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};

const SystemRoots& system_roots() {
  static const SystemRoots roots = [] {
    SystemRoots r;
    std::error_code ec;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && std::filesystem::exists(f, ec)) r.file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && std::filesystem::exists(d, ec)) r.dir = d;
    static constexpr std::string_view kDirs[] = {
        "/var/ssl",      "/usr/share/ssl", "/usr/local/ssl", "/usr/local/openssl", "/usr/local/etc/openssl",
        "/usr/local/share", "/usr/lib/ssl", "/usr/ssl",      "/etc/openssl",       "/etc/pki/ca-trust/extracted/pem",
        "/etc/pki/tls",  "/etc/ssl",       "/etc/certs",     "/opt/etc/ssl",
    };
    static constexpr std::string_view kFiles[] = {
        "cert.pem",          "certs.pem",           "ca-bundle.pem",         "cacert.pem",
        "ca-certificates.crt", "certs/ca-certificates.crt", "certs/ca-root-nss.crt", "certs/ca-bundle.crt",
        "CARootCertificates.pem", "tls-ca-bundle.pem",
    };
    for (std::string_view base : kDirs) {
      const std::filesystem::path dir(base);
      if (!r.file) {
        for (std::string_view name : kFiles) {
          if (std::filesystem::exists(dir / name, ec)) {
            r.file = (dir / name).string();
            break;
          }
        }
      }
      if (!r.dir && std::filesystem::exists(dir / "certs", ec)) r.dir = (dir / "certs").string();
    }
    return r;
  }();
  return roots;
}

TlsConnectorError build_error(std::string_view fallback) {
  return TlsConnectorError(TlsConnectorErrorKind::BuildConnector, "Unable to build a TLS connector",
                           openssl_source(fallback));
}

}  // namespace

// The TLS library's queued errors as one cause text; `fallback` when the
// queue is empty. Empties the queue.
base::Source openssl_source(std::string_view fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (!text.empty()) text += "; ";
    text += buf.data();
  }
  if (text.empty()) text = fallback;
  return base::make_source(std::move(text));
}

std::expected<TlsProtocol, yaml_strict::Error> read_protocol(const Node& node) {
  auto v = node.enum_variant("enum TlsProtocol", {"TLSv10", "TLSv11", "TLSv12"});
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto unit = v->unit(); !unit) return std::unexpected(std::move(unit.error()));
  return static_cast<TlsProtocol>(v->index);
}

std::expected<TlsIdentity, yaml_strict::Error> read_identity(const Entry& entry) {
  if (*entry.key_text() == "DER") {
    TlsIdentity::DER der;
    auto done = StructReader("variant TlsIdentity::DER")
                    .required_with("path", [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                      auto s = v.str();
                      if (!s) return std::unexpected(std::move(s.error()));
                      der.path = std::move(*s);
                      return {};
                    })
                    .optional_with("password", text::nul_free_into(der.password))
                    .secret()
                    .read(entry.value);
    if (!done) return std::unexpected(std::move(done.error()));
    return TlsIdentity{std::move(der)};
  }
  TlsIdentity::PEM pem;
  auto path_into = [](std::filesystem::path& out) {
    return [&out](const Node& v) -> std::expected<void, yaml_strict::Error> {
      auto s = v.str();
      if (!s) return std::unexpected(std::move(s.error()));
      out = std::move(*s);
      return {};
    };
  };
  auto done = StructReader("variant TlsIdentity::PEM")
                  .required_with("cert_path", path_into(pem.cert_path))
                  .required_with("key_path", path_into(pem.key_path))
                  .read(entry.value);
  if (!done) return std::unexpected(std::move(done.error()));
  return TlsIdentity{std::move(pem)};
}

std::expected<std::vector<std::uint8_t>, base::IoError> read_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(base::io_error(base::IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::io_error_from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<std::uint8_t> out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 8192> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(base::io_error_from_errno(err));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk.data(), chunk.data() + n);
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return out;
}

std::expected<Identity, IdentityError> load_identity(TlsIdentity identity) {
  if (const auto* der = std::get_if<TlsIdentity::DER>(&identity.form)) return load_der(*der);
  return load_pem(std::get<TlsIdentity::PEM>(identity.form));
}

std::expected<void, base::Source> install_identity(SSL_CTX* ctx, const Identity& identity) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, identity.certificate.get()) != 1) {
    return std::unexpected(openssl_source("unable to set the certificate"));
  }
  if (SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1) {
    return std::unexpected(openssl_source("unable to set the private key"));
  }
  for (const auto& cert : identity.chain) {
    // The context takes over one reference per chain certificate.
    X509_up_ref(cert.get());
    if (SSL_CTX_add_extra_chain_cert(ctx, cert.get()) != 1) {
      X509_free(cert.get());
      return std::unexpected(openssl_source("unable to add a chain certificate"));
    }
  }
  return {};
}

std::expected<X509Cert, ParseCertificateError> load_certificate(Certificate certificate) {
  const std::string shown = path_text(certificate.path);
  auto bytes = read_file(certificate.path);
  if (!bytes) {
    return std::unexpected(ParseCertificateError(ParseCertificateErrorKind::Read,
                                                 fmt::format("Unable to load an X509 certificate at {}", shown),
                                                 bytes.error().as_source()));
  }
  ERR_clear_error();
  if (certificate.encoding == Certificate::Encoding::DER) {
    const unsigned char* p = bytes->data();
    X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(bytes->size())));
    if (!cert) {
      return std::unexpected(ParseCertificateError(
          ParseCertificateErrorKind::Der, fmt::format("Unable to parse a DER-encoded X509 certificate at {}", shown),
          openssl_source("not a DER-encoded certificate")));
    }
    return cert;
  }
  Bio bio = memory_bio(*bytes);
  X509Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  if (!cert) {
    return std::unexpected(ParseCertificateError(
        ParseCertificateErrorKind::Pem, fmt::format("Unable to parse a PEM-encoded X509 certificate at {}", shown),
        openssl_source("no PEM certificate found")));
  }
  return cert;
}

std::string TlsIdentity::debug() const {
  if (const auto* der = std::get_if<DER>(&form)) {
    return fmt::format("DER {{ path: {}, password: <{} bytes> }}", base::escape::str_debug(der->path.native()),
                       der->password.size());
  }
  const auto& pem = std::get<PEM>(form);
  return fmt::format("PEM {{ cert_path: {}, key_path: {} }}", base::escape::str_debug(pem.cert_path.native()),
                     base::escape::str_debug(pem.key_path.native()));
}

std::expected<Certificate, yaml_strict::Error> Certificate::from_yaml(const Node& node) {
  auto v = node.enum_variant("enum Certificate", {"DER", "PEM"}, yaml_strict::EnumForm::Name | yaml_strict::EnumForm::Map);
  if (!v) return std::unexpected(std::move(v.error()));
  auto data = v->newtype();
  if (!data) return std::unexpected(std::move(data.error()));
  auto path = data->str();
  if (!path) return std::unexpected(std::move(path.error()));
  return Certificate{v->index == 0 ? Encoding::DER : Encoding::PEM, std::filesystem::path(std::move(*path))};
}

std::expected<TlsClientConfig, yaml_strict::Error> TlsClientConfig::from_yaml(const Node& node) {
  TlsClientConfig c;
  auto protocol_into = [](std::optional<TlsProtocol>& out) {
    return [&out](const Node& v) -> std::expected<void, yaml_strict::Error> {
      if (v.is_null()) {
        out.reset();
        return {};
      }
      auto p = read_protocol(v);
      if (!p) return std::unexpected(std::move(p.error()));
      out = *p;
      return {};
    };
  };
  std::vector<Entry> rest;
  auto done = StructReader("TlsClientConfig")
                  .optional_with("min_protocol_version", protocol_into(c.min_protocol_version))
                  .optional_with("max_protocol_version", protocol_into(c.max_protocol_version))
                  .optional("domain_override", c.domain_override)
                  .defaulted("root_certificates", c.root_certificates)
                  .defaulted("disable_built_in_roots", c.disable_built_in_roots)
                  .defaulted("danger_accept_invalid_certs", c.danger_accept_invalid_certs)
                  .defaulted("use_sni", c.use_sni)
                  .defaulted("danger_accept_invalid_hostnames", c.danger_accept_invalid_hostnames)
                  .defaulted("only_tls", c.only_tls)
                  .defaulted("no_tls", c.no_tls)
                  .read(node, &rest);
  if (!done) return std::unexpected(std::move(done.error()));
  // A malformed identity is refused rather than dropped: silently running
  // without the configured client certificate would only show up as
  // authentication failures at the servers.
  if (auto chosen = yaml_strict::first_entry_among(rest, {"DER", "PEM"})) {
    auto identity = read_identity(*chosen);
    if (!identity) return std::unexpected(std::move(identity.error()));
    c.identity = std::move(*identity);
  }
  return c;
}

std::expected<TlsClientOptions, TlsConnectorError> TlsClientConfig::init() const {
  std::optional<Identity> loaded_identity;
  if (identity) {
    auto loaded = load_identity(*identity);
    if (!loaded) {
      return std::unexpected(TlsConnectorError(TlsConnectorErrorKind::LoadIdentity, "Unable to load a client's identity",
                                               loaded.error().as_source()));
    }
    loaded_identity = std::move(*loaded);
  }

  std::vector<X509Cert> roots;
  roots.reserve(root_certificates.size());
  for (const Certificate& entry : root_certificates) {
    auto cert = load_certificate(entry);
    if (!cert) {
      return std::unexpected(TlsConnectorError(TlsConnectorErrorKind::AddRootCert, "Failed to add root certificates",
                                               cert.error().as_source()));
    }
    roots.push_back(std::move(*cert));
  }

  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return std::unexpected(build_error("unable to create a TLS context"));
  SSL_CTX_set_options(ctx.get(), (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                                  SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return std::unexpected(build_error("unable to set verify paths"));
  if (SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK") != 1) {
    return std::unexpected(build_error("unable to set the cipher list"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  const SystemRoots& system = system_roots();
  if (system.file && SSL_CTX_load_verify_locations(ctx.get(), system.file->c_str(), nullptr) != 1) ERR_clear_error();
  if (system.dir && SSL_CTX_load_verify_locations(ctx.get(), nullptr, system.dir->c_str()) != 1) ERR_clear_error();

  if (loaded_identity) {
    if (auto installed = install_identity(ctx.get(), *loaded_identity); !installed) {
      return std::unexpected(
          TlsConnectorError(TlsConnectorErrorKind::BuildConnector, "Unable to build a TLS connector", installed.error()));
    }
  }

  if (SSL_CTX_set_min_proto_version(ctx.get(), protocol_version(min_protocol_version)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), protocol_version(max_protocol_version)) != 1) {
    return std::unexpected(build_error("unable to set the protocol versions"));
  }

  if (disable_built_in_roots) {
    X509_STORE* empty = X509_STORE_new();
    if (empty == nullptr) return std::unexpected(build_error("unable to create a certificate store"));
    SSL_CTX_set_cert_store(ctx.get(), empty);  // frees the previous store
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& root : roots) {
    // A certificate the store refuses (one already present, say) is skipped.
    if (X509_STORE_add_cert(store, root.get()) != 1) ERR_clear_error();
  }

  if (danger_accept_invalid_certs) {
    LOG_WARN(kLogTarget, "danger_accept_invalid_certs is enabled: any certificate for any site will be trusted for use");
  }
  if (danger_accept_invalid_hostnames) {
    LOG_WARN(kLogTarget,
             "danger_accept_invalid_hostnames is enabled: any valid certificate for any site will be trusted for use");
  }

  TlsClientOptions options;
  options.domain_override = domain_override;
  options.connector.context = std::make_shared<boost::asio::ssl::context>(ctx.release());
  options.connector.use_sni = use_sni;
  options.connector.accept_invalid_hostnames = danger_accept_invalid_hostnames;
  options.connector.accept_invalid_certs = danger_accept_invalid_certs;
  options.only_tls = only_tls;
  options.no_tls = no_tls;
  return options;
}

}  // namespace servers_pool::config::tls
