#pragma once
// The `tls` section: how clients are offered TLS. Read with the rest of the
// configuration; the files it names are read only when the options are built
// (TlsServerOptions::try_from, dunvo/config/tls_server_options.hpp).
#include <expected>
#include <optional>

#include "base/error.hpp"
#include "servers_pool/config/tls.hpp"
#include "yaml_strict/node.hpp"

namespace dunvo::config::tls_server {

struct TlsServerConfig {
  // TLS 1.0 when absent.
  std::optional<servers_pool::config::tls::TlsProtocol> min_protocol_version;
  // No upper bound when absent (TLS 1.2 in effect: TLS 1.3 is never offered).
  std::optional<servers_pool::config::tls::TlsProtocol> max_protocol_version;
  bool only_tls = false;
  // The first `PEM` or `DER` key of the section, in file order.
  servers_pool::config::tls::TlsIdentity identity;

  static std::expected<TlsServerConfig, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

enum class TlsAcceptorErrorKind {
  BuildAcceptor,  // "Unable to build a TLS acceptor"
  MakeIdentity,   // "Unable to construct a TLS identity"
};
using TlsAcceptorError = base::Error<TlsAcceptorErrorKind>;

}  // namespace dunvo::config::tls_server
