#pragma once
// The failure of building the pool at start-up, and of a configuration
// update of the running pool (which only fails on the cluster back end).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/config/tls.hpp"

namespace servers_pool::pool {

enum class PoolSetupErrorKind {
  GlobalTls,      // "Global TLS client setup"
  ConnectionTls,  // "TLS client setup for a connection user {}, database {}"
  Cluster,        // "cluster init error"
  Shutdown,       // "shutdown before the cluster named a primary"
};

struct PoolSetupError : base::Error<PoolSetupErrorKind> {
  using base::Error<PoolSetupErrorKind>::Error;
  // ConnectionTls: the connection whose own TLS settings failed.
  std::string username;
  std::optional<std::string> database;

  // "PoolSetupError :: GlobalTls" and so on.
  std::string_view description() const noexcept;
  // The variant with its fields: ConnectionTls { username: "u", database: None, source: "..." }.
  std::string debug() const;
};

PoolSetupError global_tls_error(const config::tls::TlsConnectorError& source);
PoolSetupError connection_tls_error(std::string username, std::optional<std::string> database,
                                    const config::tls::TlsConnectorError& source);
PoolSetupError cluster_error(const cluster::ClusterInitError& source);
PoolSetupError shutdown_before_primary();

}  // namespace servers_pool::pool
