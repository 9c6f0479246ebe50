#pragma once
// The pooler's configuration: one YAML file of sixteen top-level keys,
// loaded and verified before the runtime exists and again on every SIGUSR1.
//
// Loading refuses a syntax error, a second document or a repeated key at the
// text stage; then reads the keys in file order (unknown keys ignored, the
// first bad value reported), then reports a missing `listening_address` or
// `server`. When reading fails after the text stage, the previous file
// format is tried; a file of that format gets the upgrade notice instead.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async_fixed_arena/builder.hpp"
#include "base/error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "dunvo/auth_users.hpp"
#include "dunvo/config/log_settings.hpp"
#include "dunvo/config/tcp_or_uds.hpp"
#include "dunvo/config/tls_server.hpp"
#include "dunvo/known_user_db_pairs.hpp"
#include "dunvo/relay_helper/relay_mode.hpp"
#include "dunvo/log_fmt.hpp"
#include "metrics_collector/helper/collector_address.hpp"
#include "servers_pool/back_off.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/server_config.hpp"

namespace dunvo::config {

// How client sessions hold backends.
enum class RelayMode { Smart, Session, LoadBalancer };
std::string_view relay_mode_name(RelayMode mode) noexcept;

enum class ErrorKind {
  ReadConfig,           // "Can't read config file"
  ParseConfig,          // "Can't parse config file"
  OldFormat,            // the upgrade notice with the built-in example
  NoPasswordForAuth,    // "Connection #{}. Authentication method ({}) requires a password, ..."
  DuplicateConnection,  // "Duplicated username ({}) and database ({}) pair encountered"
};
using Error = base::Error<ErrorKind>;

Error read_config_error(const base::IoError& cause);
Error parse_config_error(const yaml_strict::Error& cause);
Error old_format_error();
Error no_password_for_auth_error(std::size_t connection_number, servers_pool::config::connection::AuthKind auth);
Error duplicate_connection_error(std::string_view username, std::string_view database);

enum class ConfigVerificationErrorKind {
  ServerInconsistent,  // "Server configuration is inconsistent"
  NoWorkerThreads,     // "worker_threads must be at least 1"
  ArenaTooSmall,       // "The arena's {} chunks are too few for the pools: they need at least {} chunks ..."
};
using ConfigVerificationError = base::Error<ConfigVerificationErrorKind>;

struct Config {
  tcp_or_uds::TcpOrUdsAddress listening_address;
  servers_pool::config::ServerConfig server;
  connection::addr::IpSocketAddr control_address = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, 1512);
  servers_pool::back_off::BackOffConfig servers_retry_back_off;
  // Without an `arena` section: the built-in one, widened to fit the pools
  // (`default_arena_for`).
  async_fixed_arena::ArenaBuilder arena = async_fixed_arena::ArenaBuilder::defaults();
  RelayMode relay_mode = RelayMode::Smart;
  LogLevel log_level;
  LogOutput log_output;
  log_fmt::LogColouring log_colouring = log_fmt::LogColouring::Auto;
  bool log_timestamps = true;
  std::optional<metrics_collector::helper::collector_address::CollectorAddress> collector_address;
  std::chrono::nanoseconds client_wait_limit = std::chrono::seconds(300);
  // How long a client's start-up handshake (TLS and authentication included)
  // may take before the client is dropped without a reply.
  std::chrono::nanoseconds handshake_limit = std::chrono::seconds(60);
  bool accept_clients_no_backends = false;
  // The CPUs available to the process when the key is absent.
  std::uint64_t worker_threads = 1;
  std::optional<tls_server::TlsServerConfig> tls;

  static std::expected<Config, Error> load_from_str(std::string_view text);
  // The `server` section's own checks, at least one worker thread, and an
  // arena that fits the pools (`arena_fits`).
  std::expected<void, ConfigVerificationError> verify() const;

  // The client user registry: one entry per connection, numbered from 1 in
  // the order configured. Every call draws fresh SCRAM salts.
  std::expected<auth_users::SharedUsersAuthentication, Error> authentication() const;
  // Every (user, database) pair a connection is configured for.
  known_user_db_pairs::SharedKnownUserDbPairs known_user_db_pairs() const;
};

// The relay engine's mode for a configured `relay_mode`.
relay::relay_mode::RelayMode engine_relay_mode(RelayMode mode) noexcept;

// `control_address`: a numeric IP address with a port; no host names.
std::expected<connection::addr::IpSocketAddr, yaml_strict::Error> read_control_address(const yaml_strict::Node& node);

// The built-in example configuration: every key, with comments.
std::string_view example_config() noexcept;

}  // namespace dunvo::config
