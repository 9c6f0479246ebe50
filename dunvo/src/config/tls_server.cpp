/*
 * Reads the TLS settings of the server side from YAML and builds from them an OpenSSL context that
 * Boost.Asio can use. TlsServerConfig::from_yaml only gathers the protocol bounds, the only_tls
 * flag and the identity; TlsServerOptions::try_from then loads that identity and sets up the
 * context step by step. The first step that fails ends the work with an error, and the half-built
 * context is freed by its smart pointer. Only a finished context is handed on, through the shared
 * acceptor.
 */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "base/log.hpp"
#include "dunvo/config/tls_server_options.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace dunvo::config::tls_server {

namespace {

namespace tls = servers_pool::config::tls;
using yaml_strict::Node;

// Mozilla's server-side "intermediate" recommendation, version 4: it still
// serves TLS 1.0 clients, which is why the lowest version defaults to it.
constexpr const char* kIntermediateCiphers =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:"
    "DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:"
    "AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

// Lets unique_ptr free the context on each early return of try_from.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};

// Maps an optional setting to OpenSSL's version constant. `otherwise` stands in for an unset one,
// which lets the same function serve both bounds with different defaults.
int version_of(std::optional<tls::TlsProtocol> p, int otherwise) {
  if (!p) return otherwise;
  switch (*p) {
    case tls::TlsProtocol::TLSv10:
      return TLS1_VERSION;
    case tls::TlsProtocol::TLSv11:
      return TLS1_1_VERSION;
    case tls::TlsProtocol::TLSv12:
      return TLS1_2_VERSION;
  }
  return otherwise;
}

TlsAcceptorError build_error(base::Source cause) {
  return TlsAcceptorError(TlsAcceptorErrorKind::BuildAcceptor, "Unable to build a TLS acceptor", std::move(cause));
}

// The RFC 7919 group, as parameters OpenSSL knows by name.
std::expected<void, TlsAcceptorError> set_ffdhe2048(SSL_CTX* ctx) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  // A raw pointer, because the context is to become the owner: once SSL_CTX_set0_tmp_dh_pkey
  // succeeds, freeing it here would be a double free.
  EVP_PKEY* dh = nullptr;
  // A writable array, since the OSSL_PARAM constructor takes a non-const char pointer. The size 0
  // passed with it makes OpenSSL measure the string itself.
  char group[] = "ffdhe2048";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
  // The order matters: the null check guards the calls after it, and the group can be set only
  // once parameter generation has been initialised.
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 || EVP_PKEY_CTX_set_params(pctx.get(), params) != 1 ||
      EVP_PKEY_paramgen(pctx.get(), &dh) != 1) {
    return std::unexpected(build_error(tls::openssl_source("unable to make the ffdhe2048 parameters")));
  }
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {  // takes `dh` over on success only
    EVP_PKEY_free(dh);
    return std::unexpected(build_error(tls::openssl_source("unable to set the ffdhe2048 parameters")));
  }
  return {};
}

}  // namespace

std::expected<TlsServerConfig, yaml_strict::Error> TlsServerConfig::from_yaml(const Node& node) {
  TlsServerConfig c;
  // Makes a field reader that writes through a reference into `c`, so it may be used only while
  // `c` is alive, as it is during read() below. An explicit null counts as unset and clears the
  // bound.
  auto protocol_into = [](std::optional<tls::TlsProtocol>& out) {
    return [&out](const Node& v) -> std::expected<void, yaml_strict::Error> {
      if (v.is_null()) {
        out.reset();
        return {};
      }
      auto p = tls::read_protocol(v);
      if (!p) return std::unexpected(std::move(p.error()));
      out = *p;
      return {};
    };
  };
  // Collects the entries that are none of the three named fields. The identity sits among them, at
  // the same level as the other settings, under the key "DER" or "PEM".
  std::vector<yaml_strict::Entry> rest;
  auto done = yaml_strict::StructReader("TlsServerConfig")
                  .optional_with("min_protocol_version", protocol_into(c.min_protocol_version))
                  .optional_with("max_protocol_version", protocol_into(c.max_protocol_version))
                  .defaulted("only_tls", c.only_tls)
                  .read(node, &rest);
  if (!done) return std::unexpected(std::move(done.error()));
  auto chosen = yaml_strict::first_entry_among(rest, {"DER", "PEM"});
  if (!chosen) return std::unexpected(node.no_variant_in_flattened("TlsIdentity"));
  auto identity = tls::read_identity(*chosen);
  if (!identity) return std::unexpected(std::move(identity.error()));
  c.identity = std::move(*identity);
  return c;
}

std::expected<TlsServerOptions, TlsAcceptorError> TlsServerOptions::try_from(TlsServerConfig config) {
  // Moves out the identity alone; the protocol bounds and only_tls are still read from `config`
  // further down.
  auto identity = tls::load_identity(std::move(config.identity));
  if (!identity) {
    return std::unexpected(TlsAcceptorError(TlsAcceptorErrorKind::MakeIdentity, "Unable to construct a TLS identity",
                                            identity.error().as_source()));
  }

  // OpenSSL keeps its errors in a queue per thread. Emptying it here keeps leftovers of earlier
  // calls from mixing with the errors raised below.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return std::unexpected(build_error(tls::openssl_source("unable to create a TLS context")));
  // SSL_OP_ALL would also switch off the empty fragments that protect CBC ciphers in TLS 1.0, so
  // that one bit is taken out again. TLS 1.3 is off, which leaves the cipher list below in charge
  // of every handshake, as it has no effect on 1.3 suites. The server's order of ciphers wins over
  // the client's.
  SSL_CTX_set_options(ctx.get(), (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TLSv1_3);
  // A retried write may come from a buffer at another address and may finish in part, which suits
  // asynchronous writes. Releasing buffers saves memory on idle connections.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                                  SSL_MODE_RELEASE_BUFFERS);
  // The cipher list alone: a security level set by the system configuration
  // stays in force, so TLS versions or keys it forbids stay forbidden.
  if (SSL_CTX_set_cipher_list(ctx.get(), kIntermediateCiphers) != 1) {
    return std::unexpected(build_error(tls::openssl_source("unable to set the cipher list")));
  }
  if (auto dh = set_ffdhe2048(ctx.get()); !dh) return std::unexpected(std::move(dh.error()));
  if (auto installed = tls::install_identity(ctx.get(), *identity); !installed) {
    return std::unexpected(build_error(installed.error()));
  }
  // For the upper bound 0 means the highest version the library supports, here TLS 1.2 at most
  // because 1.3 is disabled above. With a minimum of TLSv12 and no maximum, only TLS 1.2 remains.
  if (SSL_CTX_set_min_proto_version(ctx.get(), version_of(config.min_protocol_version, TLS1_VERSION)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), version_of(config.max_protocol_version, 0)) != 1) {
    return std::unexpected(build_error(tls::openssl_source("unable to set the protocol versions")));
  }

  LOG_DEBUG("dunvo::config::tls_server", "TLS server-side configuration loaded");
  TlsServerOptions options;
  // The Boost.Asio context takes ownership of the native handle and frees it, so the unique_ptr
  // has to let go of it.
  options.acceptor = std::make_shared<boost::asio::ssl::context>(ctx.release());
  options.only_tls = config.only_tls;
  return options;
}

}  // namespace dunvo::config::tls_server
