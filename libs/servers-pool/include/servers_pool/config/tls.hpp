#pragma once
// TLS towards the database servers: the `tls_client` settings, read from the
// configuration, and their conversion into a ready OpenSSL client connector.
//
// The identity (certificate and key the pooler presents) is also what the
// client-facing TLS settings load, so its conversion stands on its own here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "connection/tls.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::config::tls {

enum class TlsProtocol { TLSv10, TLSv11, TLSv12 };

// A trusted root certificate file.
struct Certificate {
  enum class Encoding { DER, PEM };
  Encoding encoding = Encoding::PEM;
  std::filesystem::path path;

  static std::expected<Certificate, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// The certificate and key the pooler presents.
struct TlsIdentity {
  // A PKCS #12 archive (key, leaf, intermediates) and its password.
  struct DER {
    std::filesystem::path path;
    std::string password;  // secret: never shown
    friend bool operator==(const DER&, const DER&) = default;
  };
  // PEM certificates (leaf first, then the chain) and an unencrypted PKCS #8
  // key in PEM form.
  struct PEM {
    std::filesystem::path cert_path;
    std::filesystem::path key_path;
    friend bool operator==(const PEM&, const PEM&) = default;
  };
  std::variant<DER, PEM> form;

  // The paths, and the password only as its length.
  std::string debug() const;
  friend bool operator==(const TlsIdentity&, const TlsIdentity&) = default;
};

// `TLSv10`, `TLSv11` or `TLSv12`, exactly so.
std::expected<TlsProtocol, yaml_strict::Error> read_protocol(const yaml_strict::Node& node);
// The identity under a `DER` or `PEM` key standing in a TLS settings map (the
// key the caller picked, e.g. with yaml_strict::first_entry_among). The DER
// password is read as a secret.
std::expected<TlsIdentity, yaml_strict::Error> read_identity(const yaml_strict::Entry& entry);

// ---- errors ----

enum class IdentityErrorKind { LoadPkcs12, ParsePkcs12, ReadPem, ReadKey, ParsePem };
struct IdentityError : base::Error<IdentityErrorKind> {
  using base::Error<IdentityErrorKind>::Error;
};

enum class ParseCertificateErrorKind { Read, Der, Pem };
struct ParseCertificateError : base::Error<ParseCertificateErrorKind> {
  using base::Error<ParseCertificateErrorKind>::Error;
};

enum class TlsConnectorErrorKind {
  LoadIdentity,    // "Unable to load a client's identity"
  BuildConnector,  // "Unable to build a TLS connector"
  AddRootCert,     // "Failed to add root certificates"
};
using TlsConnectorError = base::Error<TlsConnectorErrorKind>;

// ---- conversion ----

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const noexcept;
};
struct X509Free {
  void operator()(X509* p) const noexcept;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Cert = std::unique_ptr<X509, X509Free>;

// An identity loaded into OpenSSL objects.
struct Identity {
  PrivateKey key;
  X509Cert certificate;
  std::vector<X509Cert> chain;
};

std::expected<Identity, IdentityError> load_identity(TlsIdentity identity);
// Sets the leaf and key of `ctx` and appends the chain certificates; the
// TLS library's error on failure.
std::expected<void, base::Source> install_identity(SSL_CTX* ctx, const Identity& identity);

std::expected<X509Cert, ParseCertificateError> load_certificate(Certificate certificate);

// The TLS library's queued errors as one cause text, `fallback` when the
// queue is empty. Empties the queue.
base::Source openssl_source(std::string_view fallback);

// The whole content of a file: opened read-only, sized first, read to its end.
std::expected<std::vector<std::uint8_t>, base::IoError> read_file(const std::filesystem::path& path);

// What a backend connection is upgraded with.
struct TlsClientOptions {
  // The server name for SNI and host-name checks instead of the host.
  std::optional<std::string> domain_override;
  // Shared read-only by every connection task that uses these settings.
  connection::TlsConnector connector;
  bool only_tls = false;
  bool no_tls = false;
};

struct TlsClientConfig {
  std::optional<TlsProtocol> min_protocol_version;
  std::optional<TlsProtocol> max_protocol_version;
  std::optional<std::string> domain_override;
  std::vector<Certificate> root_certificates;
  bool disable_built_in_roots = false;
  bool danger_accept_invalid_certs = false;
  bool use_sni = true;
  bool danger_accept_invalid_hostnames = false;
  bool only_tls = false;
  bool no_tls = false;
  // From a `DER` or `PEM` key standing directly in the mapping.
  std::optional<TlsIdentity> identity;

  // Every key optional; unknown keys ignored. The first `DER` or `PEM` key
  // in file order is the identity, and a malformed one is an error.
  static std::expected<TlsClientConfig, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // Builds the connector. Reads the identity and certificate files
  // (blocking) and logs the danger_* warnings on every call.
  std::expected<TlsClientOptions, TlsConnectorError> init() const;

  friend bool operator==(const TlsClientConfig&, const TlsClientConfig&) = default;
};

}  // namespace servers_pool::config::tls
