#pragma once
// One entry of `server.connections`: a user name and database pair with its
// backend counts, login credentials, start-up options, client
// authentication and optional TLS settings.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "servers_pool/config/tls.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::config::connection {

// Backends opened at start, kept at least and allowed at most, per server
// instance. `max` is never zero.
struct BackendsAmount {
  std::uint64_t initial = 0;
  std::uint64_t min = 0;
  std::uint64_t max = 1;

  static std::expected<BackendsAmount, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const BackendsAmount&, const BackendsAmount&) = default;
};

enum class AuthKind { Trust, Md5, ScramSha256 };
// "trust", "md5", "scram-sha-256".
std::string_view auth_kind_text(AuthKind kind) noexcept;

struct ClientAuthentication {
  AuthKind method = AuthKind::Trust;
  // When absent, the connection's password.
  std::optional<std::string> password;

  static std::expected<ClientAuthentication, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const ClientAuthentication&, const ClientAuthentication&) = default;
};

enum class ServerConnectionCfgVerificationErrorKind { MaxLesserThanMin, InitGreaterThanMax, ClientAuthNoPassword };
using ServerConnectionCfgVerificationError = base::Error<ServerConnectionCfgVerificationErrorKind>;

struct ServerConnectionCfg {
  std::string username;
  std::optional<std::string> password;
  // When absent, the user name serves as the database name.
  std::optional<std::string> database;
  BackendsAmount backends;
  // Extra start-up parameters sent at login.
  std::map<std::string, std::string> options;
  std::optional<ClientAuthentication> client_auth;
  // Replaces the section-wide `tls_client` for this connection entirely.
  std::optional<tls::TlsClientConfig> tls_client;

  // Texts hold no NUL byte; passwords never appear in a reading error.
  static std::expected<ServerConnectionCfg, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // max >= min, initial <= max, and a password for md5 and scram-sha-256
  // client authentication; the first failing check is reported.
  std::expected<void, ServerConnectionCfgVerificationError> verify() const;

  // The configured database, or the user name.
  const std::string& database_or_user() const noexcept { return database ? *database : username; }

  // A diagnostic form with every password shown only as its length.
  std::string debug() const;

  friend bool operator==(const ServerConnectionCfg&, const ServerConnectionCfg&) = default;
};

}  // namespace servers_pool::config::connection
