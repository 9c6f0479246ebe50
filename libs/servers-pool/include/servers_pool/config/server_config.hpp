#pragma once
// The value of the configuration's `server` key: the configured connections
// and the section-wide settings, with the verification that the start-up
// and every reload run on it.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/global.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::config {

enum class ServerConfigVerificationErrorKind { ConnectionMisconfigured, ClusterMisconfigured };

struct ServerConfigVerificationError : base::Error<ServerConfigVerificationErrorKind> {
  using base::Error<ServerConfigVerificationErrorKind>::Error;
  // ConnectionMisconfigured: the connection that failed.
  std::string username;
  std::optional<std::string> database;
};

struct ServerConfig {
  // Never empty, in file order.
  std::vector<connection::ServerConnectionCfg> connections;
  global::ServerGlobalConfig global;

  static std::expected<ServerConfig, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // Checks every connection in order, then the cluster back end; the first
  // failure is reported.
  std::expected<void, ServerConfigVerificationError> verify() const;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace servers_pool::config
