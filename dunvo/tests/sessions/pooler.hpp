#pragma once
// The client-facing half of the pooler as the program assembles it, over a
// real pool of the fixture's PostgreSQL: statistics, pool, arena, user
// registry, and one accept task per listening address.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dunvo/incoming_helper/incoming_manager.hpp"
#include "rt/runtime.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "test_support/pg_cluster.hpp"

namespace dunvo::test {

// How many cancel signals the test relay has received, over all sessions.
extern std::atomic<int> cancel_signals;

// A relay that takes one backend for the whole session, passes the client's
// messages to it and the answers back, and turns each cancel signal into a
// CancelRequest to that backend.
rt::Task<std::expected<void, relay_helper::RelayError>> proxy_relay(relay_helper::RelayStart start);

struct ListenerOptions {
  config::tcp_or_uds::TcpOrUdsAddress address;
  std::optional<config::tls_server::TlsServerOptions> tls;
  bool accept_clients_no_backends = true;
  std::chrono::nanoseconds handshake_limit = std::chrono::seconds(60);
  std::optional<async_fixed_arena::ArenaRef> arena;  // a shared one when absent
  std::optional<relay_helper::RunRelay> run_relay;   // `proxy_relay` when absent
};

struct Listener {
  rt::mpsc::Sender<incoming_helper::ConfigUpdate> updates;
  rt::JoinHandle<std::expected<void, incoming_helper::Error>> task;
  relay_helper::SharedCancellationTokens tokens;
};

class Pooler {
 public:
  // Starts statistics and the pool (one connection per fixture user to the
  // fixture's database); call from inside the runtime.
  static rt::Task<std::unique_ptr<Pooler>> start(const test_support::PgCluster& pg);

  // A new accept task on the pool.
  Listener listen(ListenerOptions options);
  incoming_helper::ConfigUpdate update_to(config::tcp_or_uds::TcpOrUdsAddress address) const;

  // Fires the shutdown watch and waits for the accept tasks and the pool.
  rt::Task<void> stop();

  servers_pool::handler::PoolHandler& pool() { return pool_; }
  rt::watch::Sender<std::monostate>& shutdown() { return shutdown_tx_; }

 private:
  rt::JoinHandle<void> statistics_;
  stats::ClientsManager clients_;
  rt::watch::Sender<std::monostate> shutdown_tx_;
  rt::watch::Receiver<std::monostate> shutdown_rx_;
  rt::mpsc::Sender<servers_pool::pool::ConfigUpdate> pool_updates_;
  servers_pool::handler::PoolHandler pool_;
  rt::JoinHandle<servers_pool::pool::PoolManager::RunResult> manager_;
  async_fixed_arena::ArenaRef arena_;
  auth_users::SharedUsersAuthentication users_;
  known_user_db_pairs::SharedKnownUserDbPairs pairs_;

  Pooler(rt::JoinHandle<void> statistics, stats::ClientsManager clients, rt::watch::Sender<std::monostate> tx,
         rt::watch::Receiver<std::monostate> rx, rt::mpsc::Sender<servers_pool::pool::ConfigUpdate> updates,
         servers_pool::handler::PoolHandler pool,
         rt::JoinHandle<servers_pool::pool::PoolManager::RunResult> manager, async_fixed_arena::ArenaRef arena,
         auth_users::SharedUsersAuthentication users, known_user_db_pairs::SharedKnownUserDbPairs pairs)
      : statistics_(std::move(statistics)),
        clients_(std::move(clients)),
        shutdown_tx_(std::move(tx)),
        shutdown_rx_(std::move(rx)),
        pool_updates_(std::move(updates)),
        pool_(std::move(pool)),
        manager_(std::move(manager)),
        arena_(std::move(arena)),
        users_(std::move(users)),
        pairs_(std::move(pairs)) {}
};

// The fixture's server certificate as the client-facing TLS identity.
config::tls_server::TlsServerOptions fixture_tls(const test_support::PgCluster& pg, bool only_tls);

// A TCP port nobody listens on right now.
std::uint16_t free_port();

}  // namespace dunvo::test
