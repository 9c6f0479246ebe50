// The pool manager over socket-pair backends, where no database server is
// needed: up/down reports for an address shared by several user/database
// pairs, takes answered while a connection attempt waits on a peer that does
// not answer, and a shutdown while the cluster back end names no primary.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "pool_fixture.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "servers_pool/cluster/scripted.hpp"
#include "servers_pool/pool/pool_manager.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using handler::BackendSocketHandler;
using handler::PoolHandler;
using pool_fixture::shared_c_string;
using server::server_address::ServerAddress;

rt::Task<void> manager_never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

// One configured user (database "sales") with its idle backends.
struct Pair {
  std::string user;
  std::size_t idle = 0;
  std::uint64_t max = 1;
};

using TakeResult = std::expected<BackendSocketHandler, handler::TakeError>;

rt::Task<void> take_into(PoolHandler handle, std::string user, rt::AbortHandle client,
                         std::shared_ptr<std::optional<TakeResult>> out) {
  *out = co_await handle.take(StatementKind::master(), shared_c_string(user), shared_c_string("sales"),
                              std::move(client));
}

// A running pool manager whose servers all use one address, with the ends a
// client session and the program's start-up hold.
struct Harness {
  pool_fixture::BackendFactory factory = pool_fixture::BackendFactory::make();
  std::vector<pool_fixture::PeerSocket> peers;
  std::optional<PoolHandler> handle;
  std::optional<cluster::up_down_reporter::UpDownReporter> reporter;
  rt::watch::Sender<std::monostate> shutdown;
  rt::mpsc::Sender<pool::ConfigUpdate> updates;
  rt::JoinHandle<pool::PoolManager::RunResult> manager;
  rt::JoinHandle<void> client;
  rt::JoinHandle<void> statistics;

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
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    auto [take_tx, take_rx] = rt::mpsc::channel<pool::Take>(10);
    auto [up_down, state_rx] = cluster::up_down_reporter::UpDownReporter::channel();
    auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
    auto [config_tx, config_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
    auto [version_tx, version_rx] = rt::watch::channel<handler::ServerVersion>(nullptr);
    auto [writable_tx, writable_rx] = rt::mpsc::unbounded<std::int64_t>();
    shutdown = std::move(shutdown_tx);
    updates = std::move(config_tx);
    reporter = up_down;
    auto slot_freed = std::make_shared<rt::Notify>();

    auto global = pool_fixture::default_global();
    global.cluster = cluster::config::ClusterConfig(address);
    global.heart_beat_interval = std::chrono::hours(1);
    global.host_resolution_timeout = resolution_timeout;
    std::map<server::server_id::ServerId, server::Server> servers;
    for (const auto& pair : pairs) {
      server::Server server(address, std::nullopt,
                            pool_fixture::make_settings({0, 0, pair.max}, global, {}, pair.user, "sales"),
                            *backends, put_tx, up_down, slot_freed);
      for (std::size_t i = 0; i < pair.idle; ++i) {
        auto made = factory.make_backend(ex, address, server.id());
        server.return_back(pool::Put{std::move(made.backend), false, false});
        peers.push_back(std::move(made.peer));
      }
      const auto id = server.id();
      servers.emplace(id, std::move(server));
    }
    handle.emplace(std::move(take_tx), std::move(version_rx), std::move(writable_tx));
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
    });
    manager = rt::spawn(pool::PoolManager::run(std::move(built)));
    client = rt::spawn(manager_never_ends());
  }

  // Fires the shutdown watch; true when the manager ended within `limit`.
  rt::Task<bool> stop(std::chrono::nanoseconds limit = 10s) {
    shutdown.send_replace(std::monostate{});
    auto joined = co_await rt::timeout(limit, manager.join());
    client.abort();
    statistics.abort();
    co_return joined.has_value();
  }

  rt::Task<TakeResult> take(const std::string& user) {
    auto taken = co_await rt::timeout(10s, handle->take(StatementKind::master(), shared_c_string(user),
                                                        shared_c_string("sales"), client.abort_handle()));
    if (!taken) co_return std::unexpected(handler::PoolUnavailable{});
    co_return std::move(*taken);
  }

  std::shared_ptr<std::optional<TakeResult>> spawn_take(const std::string& user) {
    auto out = std::make_shared<std::optional<TakeResult>>();
    rt::spawn(take_into(*handle, user, client.abort_handle(), out));
    return out;
  }
};

// Every user/database pair on one server shares its address: a report about
// it marks the instances of all of them, down and up again.
TEST(PoolManagerUnit, UpDownReportsReachEveryPairOnTheAddress) {
  base::testing::LogCapture logs;
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto address = pool_fixture::tcp("10.1.1.1:5432");
    Harness h;
    std::vector<Pair> pairs = {{.user = "alice", .idle = 1}, {.user = "bob", .idle = 1}};
    cluster::Cluster fixed(cluster::Cluster::Address{address});
    co_await h.start(address, std::move(pairs), std::move(fixed));
    h.reporter->down(address);
    co_await rt::testing::settle();

    // Both pairs' takes now wait, though each has an idle backend.
    auto alice = h.spawn_take("alice");
    CO_ASSERT(co_await rt::testing::eventually([&] { return h.handle->waiting_takes() == 1; }));
    auto bob = h.spawn_take("bob");
    CO_ASSERT(co_await rt::testing::eventually([&] { return h.handle->waiting_takes() == 2; }));
    EXPECT_FALSE(alice->has_value());
    EXPECT_FALSE(bob->has_value());

    h.reporter->up(address);
    CO_ASSERT(co_await rt::testing::eventually([&] { return alice->has_value() && bob->has_value(); }));
    EXPECT_TRUE(alice->value().has_value());
    EXPECT_TRUE(bob->value().has_value());
    *alice = std::nullopt;
    *bob = std::nullopt;
    EXPECT_TRUE(co_await h.stop());
  }());
}

// A take that must open a connection starts an attempt that waits on a peer
// that does not answer (the name resolver, the statistics actor); the
// manager goes on answering other takes meanwhile.
TEST(PoolManagerUnit, TakesAreAnsweredWhileAnAttemptWaitsOnAPeer) {
  enum class Hang { Resolver, Statistics };
  for (const Hang hang : {Hang::Resolver, Hang::Statistics}) {
    SCOPED_TRACE(hang == Hang::Resolver ? "resolver" : "statistics");
    // One blocking thread: the resolver's lookup queues behind the job that
    // holds it.
    rt::Runtime runtime(1, 1);
    std::promise<void> release;
    auto held = release.get_future().share();
    runtime.block_on([](Hang hang, std::shared_future<void> held) -> rt::Task<void> {
      Harness h;
      std::optional<stats::BackendsManager> silent;
      rt::mpsc::Receiver<stats::Command> unserved;
      if (hang == Hang::Statistics) {
        auto [tx, rx] = rt::mpsc::unbounded<stats::Command>();
        silent.emplace(std::move(tx));
        unserved = std::move(rx);
      } else {
        auto hold = [held] { held.wait(); };
        rt::spawn(rt::spawn_blocking(std::move(hold)));  // holds the pool's one thread
      }
      const auto address =
          hang == Hang::Resolver ? *ServerAddress::parse_tcp("localhost:1") : pool_fixture::tcp("127.0.0.1:1");
      std::vector<Pair> pairs = {{.user = "alice", .idle = 0}, {.user = "bob", .idle = 1}};
      cluster::Cluster fixed(cluster::Cluster::Address{address});
      co_await h.start(address, std::move(pairs), std::move(fixed), silent);

      auto waiting = h.spawn_take("alice");  // opens a connection, which waits
      co_await rt::testing::settle();
      auto served = co_await rt::timeout(
          10s, h.handle->take(StatementKind::master(), shared_c_string("bob"), shared_c_string("sales"),
                              h.client.abort_handle()));
      EXPECT_TRUE(served.has_value() && served->has_value());
      EXPECT_FALSE(waiting->has_value());
      EXPECT_TRUE(co_await h.stop());
    }(hang, held));
    release.set_value();
  }
}

pool::ConfigUpdate update_of(const ServerAddress& address, const std::vector<std::pair<std::string, std::string>>& users) {
  std::vector<config::connection::ServerConnectionCfg> connections;
  for (const auto& [user, password] : users) {
    config::connection::ServerConnectionCfg cfg;
    cfg.username = user;
    cfg.database = "sales";
    if (!password.empty()) cfg.password = password;
    cfg.backends = {0, 0, 1};
    connections.push_back(std::move(cfg));
  }
  auto global = pool_fixture::default_global();
  global.cluster = cluster::config::ClusterConfig(address);
  global.heart_beat_interval = std::chrono::hours(1);
  return pool::ConfigUpdate{.server = config::ServerConfig{std::move(connections), std::move(global)},
                            .tls_connector = pool_fixture::no_tls_options()};
}

// An update that the cluster back end refuses changes nothing: the servers,
// their backends and the routes stay as they were. A later update that
// rebuilds a server still gets its backends back, quietly.
TEST(PoolManagerUnit, RefusedConfigurationUpdateLeavesThePoolWhole) {
  base::testing::LogCapture logs;
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto address = pool_fixture::tcp("127.0.0.1:1");
    auto [control, scripted] = cluster::scripted::ScriptedControl::create(address);
    Harness h;
    std::vector<Pair> pairs = {{.user = "alice", .idle = 1}, {.user = "bob", .idle = 1}};
    cluster::Cluster backend(std::move(scripted));
    co_await h.start(address, std::move(pairs), std::move(backend));
    control.refuse_updates(true);
    // Alice's password changes, bob leaves, carol comes.
    auto refused = update_of(address, {{"alice", "secret"}, {"carol", ""}});
    CO_ASSERT(co_await h.updates.send(std::move(refused)));
    CO_ASSERT(co_await rt::testing::eventually([&] { return logs.contains("error updating config"); }));

    auto bob = co_await h.take("bob");
    EXPECT_TRUE(bob.has_value());
    auto carol = co_await h.take("carol");
    CO_ASSERT(!carol.has_value());
    EXPECT_TRUE(std::holds_alternative<pool::NoBackendForUserDb>(carol.error()));
    auto alice = co_await h.take("alice");
    CO_ASSERT(alice.has_value());

    // Now the update goes through while alice holds a backend of the server
    // it rebuilds: its give-back is expected, not an error.
    control.refuse_updates(false);
    auto accepted = update_of(address, {{"alice", "secret"}});
    CO_ASSERT(co_await h.updates.send(std::move(accepted)));
    CO_ASSERT(co_await rt::testing::eventually(
        [&] { return logs.contains("Connections to user \"alice\", db \"sales\" will be re-established"); }));
    alice->release();
    CO_ASSERT(co_await rt::testing::eventually([&] { return logs.contains("of a server that a reload replaced"); }));
    EXPECT_FALSE(logs.contains("Received a request to put a backend from an unknown"));
    EXPECT_TRUE(co_await h.stop());
  }());
}

// A switch-over (and the pool start-up) waits for the cluster back end to
// name a primary; a shutdown meanwhile still stops the pool.
TEST(PoolManagerUnit, ShutdownWhileTheClusterNamesNoPrimary) {
  base::testing::LogCapture logs;
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto address = pool_fixture::tcp("10.1.1.1:5432");
    auto [control, scripted] = cluster::scripted::ScriptedControl::create(address);
    Harness h;
    std::vector<Pair> pairs = {{.user = "alice", .idle = 1}};
    cluster::Cluster backend(std::move(scripted));
    co_await h.start(address, std::move(pairs), std::move(backend));
    control.set_master(std::nullopt);
    control.master_down();
    CO_ASSERT(co_await rt::testing::eventually([&] { return logs.contains("Starting a switch over"); }));
    EXPECT_TRUE(co_await h.stop());
  }());

  runtime.block_on([]() -> rt::Task<void> {
    auto [control, scripted] = cluster::scripted::ScriptedControl::create(std::nullopt);
    auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
    auto [update_tx, update_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
    auto [stats_tx, stats_rx] = rt::mpsc::unbounded<stats::Command>();
    config::connection::ServerConnectionCfg connection;
    connection.username = "alice";
    std::vector<config::connection::ServerConnectionCfg> connections{connection};
    config::ServerConfig cfg{std::move(connections), pool_fixture::default_global()};
    cluster::Cluster backend(std::move(scripted));
    auto starting = rt::spawn(pool::manage_pool_on(std::move(backend), std::move(cfg), back_off::BackOffConfig{},
                                                   std::move(shutdown_rx), std::move(update_rx),
                                                   stats::BackendsManager(stats_tx), false));
    co_await rt::testing::settle();
    EXPECT_FALSE(starting.is_finished());
    shutdown_tx.send_replace(std::monostate{});
    auto started = co_await rt::timeout(10s, starting.join());
    CO_ASSERT(started.has_value() && started->has_value());
    CO_ASSERT(!started->value().has_value());
    EXPECT_EQ(started->value().error().kind, pool::PoolSetupErrorKind::Shutdown);
  }());
}

}  // namespace
}  // namespace servers_pool
