#pragma once
// The pooler's front door: one task that listens on the configured address
// (TCP or a Unix-domain socket), accepts clients, registers each with the
// statistics actor and starts its client task. It holds new clients back
// while the pool has no backend at all (unless told not to), binds again on
// every configuration reload, and stops accepting on shutdown.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async_fixed_arena/arena.hpp"
#include "base/error.hpp"
#include "base/io_error.hpp"
#include "dunvo/auth_users.hpp"
#include "dunvo/config/tcp_or_uds.hpp"
#include "dunvo/config/tls_server_options.hpp"
#include "dunvo/known_user_db_pairs.hpp"
#include "dunvo/relay_helper/relay_runner.hpp"
#include "dunvo/relay_helper/relay_wrapper.hpp"
#include "dunvo/relay_helper/secret_token.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "servers_pool/handler/pool_handler.hpp"
#include "stats/statistics.hpp"

namespace dunvo::incoming_helper {

inline constexpr std::chrono::nanoseconds kDefaultHandshakeLimit = std::chrono::seconds(60);

enum class ErrorKind {
  Bind,                   // "Can't bind to {}"
  Accept,                 // "Accepting connection"
  StatisticsUnreachable,  // "Statistics unreachable"
  TaskFailed,             // the accept loop's own task ended abnormally
};
using Error = base::Error<ErrorKind>;

// The listener's part of a configuration reload.
struct ConfigUpdate {
  config::tcp_or_uds::TcpOrUdsAddress listening_address;
  std::chrono::nanoseconds client_wait_limit;
  std::optional<config::tls_server::TlsServerOptions> tls;
  auth_users::SharedUsersAuthentication users_authentication;
  known_user_db_pairs::SharedKnownUserDbPairs known_user_db_pairs;
  bool accept_clients_no_backends = false;
  relay::relay_mode::RelayMode relay_mode;
  std::chrono::nanoseconds handshake_limit = kDefaultHandshakeLimit;
};
using ConfigUpdateReceiver = rt::mpsc::Receiver<ConfigUpdate>;

// Removes a bound Unix socket file together with its listener.
class RmOnDrop {
 public:
  explicit RmOnDrop(std::filesystem::path path) : path_(std::move(path)) {}
  RmOnDrop(RmOnDrop&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  RmOnDrop& operator=(RmOnDrop&&) = delete;
  ~RmOnDrop();

 private:
  std::filesystem::path path_;
};

// What to do after a failed accept.
struct RetryNow {};
struct RetryAfter {
  std::chrono::nanoseconds pause;
};
struct Stop {
  Error error;
};
using AcceptDecision = std::variant<RetryNow, RetryAfter, Stop>;
AcceptDecision handle_accept(const base::IoError& error);

// Everything a client task is started with; the values in force when it was
// accepted.
struct ClientSettings {
  servers_pool::handler::PoolHandler pool;
  stats::ClientsManager clients;
  async_fixed_arena::ArenaRef arena;
  relay::relay_mode::RelayMode relay_mode;
  auth_users::SharedUsersAuthentication users;
  relay_helper::ShutdownReceiver shutdown;
  bool accept_clients_no_backends = false;
  std::chrono::nanoseconds client_wait_limit;
  known_user_db_pairs::SharedKnownUserDbPairs known_pairs;
  std::optional<config::tls_server::TlsServerOptions> tls;
  relay_helper::SharedCancellationTokens cancellation_tokens;
  std::chrono::nanoseconds handshake_limit = kDefaultHandshakeLimit;
  relay_helper::RunRelay run_relay;
};

class IncomingManager {
 public:
  // The accept task's body: ends with success on shutdown, with an error
  // when binding fails, an accept error is fatal or the statistics actor is
  // gone. A TCP address is listened on from every worker (a listener each,
  // sharing the address), and each accepted client is served where it was
  // accepted; a Unix path has one accept loop, on the worker this task is
  // spawned on, which hands its clients to the workers in turn.
  static rt::Task<std::expected<void, Error>> dispatch(IncomingManager self,
                                                       config::tcp_or_uds::TcpOrUdsAddress address,
                                                       ConfigUpdateReceiver updates);

  // Binds and accepts until an error, or until `stop` is notified (then
  // none): every listener is closed before it returns, so the address can be
  // bound again at once.
  static rt::Task<std::optional<Error>> dispatch_once(ClientSettings settings,
                                                      config::tcp_or_uds::TcpOrUdsAddress address,
                                                      std::shared_ptr<rt::Notify> stop);
  // Returns once new clients may be accepted. Of several accept loops that
  // wait together, one `reports` the pause and its end.
  static rt::Task<void> wait_for_backends(const ClientSettings& settings, bool reports = true);

  const relay_helper::SharedCancellationTokens& cancellation_tokens() const noexcept {
    return settings_.cancellation_tokens;
  }

 private:
  friend class IncomingManagerBuilder;
  explicit IncomingManager(ClientSettings settings) : settings_(std::move(settings)) {}
  void apply(ConfigUpdate update);

  ClientSettings settings_;
};

class IncomingManagerBuilder {
 public:
  IncomingManagerBuilder(servers_pool::handler::PoolHandler pool, stats::ClientsManager clients,
                         async_fixed_arena::ArenaRef arena, relay::relay_mode::RelayMode relay_mode,
                         auth_users::SharedUsersAuthentication users, relay_helper::ShutdownReceiver shutdown,
                         bool accept_clients_no_backends, std::chrono::nanoseconds client_wait_limit,
                         known_user_db_pairs::SharedKnownUserDbPairs known_pairs,
                         std::optional<config::tls_server::TlsServerOptions> tls);

  IncomingManagerBuilder& handshake_limit(std::chrono::nanoseconds limit) & {
    settings_.handshake_limit = limit;
    return *this;
  }
  IncomingManagerBuilder& run_relay(relay_helper::RunRelay run) & {
    settings_.run_relay = std::move(run);
    return *this;
  }

  // The manager, with an empty token registry.
  IncomingManager build() &&;

 private:
  ClientSettings settings_;
};

}  // namespace dunvo::incoming_helper
