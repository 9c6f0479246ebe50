/*
 * Runs a real pool manager over socket-pair backends and holds the channel ends a test drives it
 * with. start() must come first: it makes the channels, gives one server per Pair its idle
 * backends, and spawns the manager on the receiving ends. Takes then go through the pool handle,
 * give-backs through the put channel, and stop() fires the shutdown watch and joins the manager. A
 * sleeping task stands for the client session whose abort handle goes with the takes.
 */
#pragma once
// A running pool manager over socket-pair backends, where no database server
// is needed, with the ends a client session and the program's start-up hold.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "pool_fixture.hpp"
#include "rt/time.hpp"
#include "servers_pool/pool/pool_manager.hpp"

namespace servers_pool::manager_harness {

using namespace std::chrono_literals;
using handler::BackendSocketHandler;
using handler::PoolHandler;
using pool_fixture::shared_c_string;
using server::server_address::ServerAddress;

// Sleeps for an hour, far beyond a test's length, so the client task is still running, and its
// abort handle still means something, until stop() aborts it.
inline rt::Task<void> manager_never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

// One configured user (database "sales") with its idle backends.
struct Pair {
  std::string user;
  // Backends returned to the server before the manager starts.
  std::size_t idle = 0;
  std::uint64_t max = 1;
};

using TakeResult = std::expected<BackendSocketHandler, handler::TakeError>;

// The arguments are taken by value because this runs as a spawned task, after the caller's
// statement has ended. `out` stays empty until the take finishes, so a test can tell a waiting
// take from a finished one.
inline rt::Task<void> take_into(PoolHandler handle, std::string user, rt::AbortHandle client,
                         std::shared_ptr<std::optional<TakeResult>> out) {
  *out = co_await handle.take(StatementKind::master(), shared_c_string(user), shared_c_string("sales"),
                              std::move(client));
}

// A running pool manager whose servers all use one address, with the ends a
// client session and the program's start-up hold.
struct Harness {
  pool_fixture::BackendFactory factory = pool_fixture::BackendFactory::make();
  // The far ends of the idle backends, pair by pair: with idle counts 2 and 1, peers[0] and
  // peers[1] belong to the first user and peers[2] to the second.
  std::vector<pool_fixture::PeerSocket> peers;
  // Empty until start(); take() and spawn_take() dereference it unchecked.
  std::optional<PoolHandler> handle;
  // The manager's give-back channel, as a connection task or a reset holds it.
  std::optional<pool::PutSender> puts;
  // The servers of `pairs`, in their order.
  std::vector<server::server_id::ServerId> server_ids;
  std::optional<cluster::up_down_reporter::UpDownReporter> reporter;
  rt::watch::Sender<std::monostate> shutdown;
  rt::mpsc::Sender<pool::ConfigUpdate> updates;
  rt::JoinHandle<pool::PoolManager::RunResult> manager;
  rt::JoinHandle<void> client;
  // Spawned only when start() gets no `backends`.
  rt::JoinHandle<void> statistics;
  // Whether clients may take and give back past the manager (the pool
  // handle gets the manager's routes).
  bool fast = true;

  // `backends` registers new backends; null runs a statistics actor here.
  rt::Task<void> start(ServerAddress address, std::vector<Pair> pairs, cluster::Cluster cluster,
                       std::optional<stats::BackendsManager> backends = std::nullopt,
                       std::chrono::nanoseconds resolution_timeout = std::chrono::hours(1)) {
    auto ex = co_await boost::asio::this_coro::executor;
    if (!backends) {
      stats::Statistics actor;
      backends = actor.backends();
      statistics = rt::spawn(stats::Statistics::run(std::move(actor)));
    }
    // Most receivers go to the manager, but the server version flows the other way: the manager
    // gets its sender and the pool handle its receiver.
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    auto [take_tx, take_rx] = rt::mpsc::channel<pool::Take>(10);
    auto [up_down, state_rx] = cluster::up_down_reporter::UpDownReporter::channel();
    auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
    auto [config_tx, config_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
    auto [version_tx, version_rx] = rt::watch::channel<handler::ServerVersion>(nullptr);
    auto [writable_tx, writable_rx] = rt::mpsc::unbounded<std::int64_t>();
    shutdown = std::move(shutdown_tx);
    updates = std::move(config_tx);
    // A copy, since the same reporter also goes to the servers and is at last moved into the
    // manager.
    reporter = up_down;
    auto slot_freed = std::make_shared<rt::Notify>();

    auto global = pool_fixture::default_global();
    global.cluster = cluster::config::ClusterConfig(address);
    // An hour keeps periodic heart beats out of tests that last seconds.
    global.heart_beat_interval = std::chrono::hours(1);
    global.host_resolution_timeout = resolution_timeout;
    std::map<server::server_id::ServerId, server::Server> servers;
    for (const auto& pair : pairs) {
      server::Server server(address, std::nullopt,
                            pool_fixture::make_settings({0, 0, pair.max}, global, {}, pair.user, "sales"),
                            *backends, put_tx, up_down, slot_freed);
      for (std::size_t i = 0; i < pair.idle; ++i) {
        auto made = factory.make_backend(ex, address, server.id());
        // Filled through the ordinary give-back call, while the server is still a local that no
        // other task can reach.
        server.return_back(pool::Put{std::move(made.backend), false, false});
        peers.push_back(std::move(made.peer));
      }
      // Read before the server is moved into the map.
      const auto id = server.id();
      server_ids.push_back(id);
      servers.emplace(id, std::move(server));
    }
    // Built before the manager, whose parts include this handle's atomics and fast index.
    handle.emplace(std::move(take_tx), std::move(version_rx), std::move(writable_tx));
    puts = put_tx;
    pool::PoolManager built(pool::PoolManager::Parts{
        .config = std::move(global),
        .cluster = std::move(cluster),
        .master = address,
        .put_rx = std::move(put_rx),
        .put_tx = std::move(put_tx),
        .take_rx = std::move(take_rx),
        .state_rx = std::move(state_rx),
        .servers = std::move(servers),
        .shutdown = std::move(shutdown_rx),
        .config_rx = std::move(config_rx),
        .has_connections = handle->has_connections_atomic(),
        .waiting_takes = handle->waiting_takes_atomic(),
        .server_version_tx = std::move(version_tx),
        .writable_rx = std::move(writable_rx),
        .up_down_reporter = std::move(up_down),
        .queue_gauge = metrics_collector::helper::Gauge::register_("dunvo.queue"),
        .backends_manager = *backends,
        .slot_freed = std::move(slot_freed),
        .fast_index = fast ? handle->fast_index() : nullptr,
    });
    manager = rt::spawn(pool::PoolManager::run(std::move(built)));
    client = rt::spawn(manager_never_ends());
  }

  // Fires the shutdown watch; true when the manager ended within `limit`.
  rt::Task<bool> stop(std::chrono::nanoseconds limit = 10s) {
    shutdown.send_replace(std::monostate{});
    // The result tells only whether the join finished in time: a manager that ended with an error
    // still gives true, a hung one false.
    auto joined = co_await rt::timeout(limit, manager.join());
    client.abort();
    statistics.abort();
    co_return joined.has_value();
  }

  rt::Task<TakeResult> take(const std::string& user) {
    auto taken = co_await rt::timeout(10s, handle->take(StatementKind::master(), shared_c_string(user),
                                                        shared_c_string("sales"), client.abort_handle()));
    // A take still waiting after 10 s is reported as PoolUnavailable, so a test cannot tell it by
    // the error from a pool that is really gone.
    if (!taken) co_return std::unexpected(handler::PoolUnavailable{});
    co_return std::move(*taken);
  }

  // Returns at once with the slot that the spawned take will fill, so several takes can wait side
  // by side.
  std::shared_ptr<std::optional<TakeResult>> spawn_take(const std::string& user) {
    auto out = std::make_shared<std::optional<TakeResult>>();
    rt::spawn(take_into(*handle, user, client.abort_handle(), out));
    return out;
  }
};

}  // namespace servers_pool::manager_harness
