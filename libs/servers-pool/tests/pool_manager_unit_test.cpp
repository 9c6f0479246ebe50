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
#include "manager_harness.hpp"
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
using manager_harness::Harness;
using manager_harness::Pair;
using manager_harness::TakeResult;
using pool_fixture::shared_c_string;
using server::server_address::ServerAddress;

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
      // Bob's take must reach the manager, not the idle queue on the
      // client's side.
      h.fast = false;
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
    // it rebuilds: its give-back is expected, not an error, and goes through
    // the manager although alice took it on the client's side.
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

std::shared_ptr<const pool::fast_path::Route> route_of(const PoolHandler& handle, std::string_view user) {
  auto [snapshot, version] = handle.fast_index()->load();
  if (!snapshot) return nullptr;
  auto it = snapshot->routes.find(pool::fast_path::UserDbView{user, "sales"});
  return it == snapshot->routes.end() ? nullptr : it->second;
}

std::optional<BackendSocketHandler> take_idle(Harness& h, const std::string& user,
                                              StatementKind kind = StatementKind::master()) {
  return h.handle->take_idle(kind, shared_c_string(user), shared_c_string("sales"), h.client.abort_handle());
}

// A take the primary serves finds its idle backend on the client's side,
// and the give-back puts it straight back in the idle queue, each without a
// hop through the manager; takes the cluster back end may route to a
// replica still go to the manager.
TEST(PoolManagerUnit, ClientsTakeAndGiveBackIdleBackendsThemselves) {
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto address = pool_fixture::tcp("127.0.0.1:1");
    Harness h;
    cluster::Cluster fixed(cluster::Cluster::Address{address});
    std::vector<Pair> pairs = {{.user = "alice", .idle = 1}};
    co_await h.start(address, std::move(pairs), std::move(fixed));
    const auto route = route_of(*h.handle, "alice");
    CO_ASSERT(route != nullptr);
    const auto& shared = *route->shared;

    auto first = take_idle(h, "alice");
    CO_ASSERT(first.has_value());
    EXPECT_EQ(shared.idle_count(), 0u);
    EXPECT_EQ(shared.given_away_count(), 1u);
    EXPECT_FALSE(first->replica());
    EXPECT_FALSE(first->replica_requested());
    const auto id = first->backend().id;
    first->release();
    // No manager ran in between: the give-back was done on this side.
    EXPECT_EQ(shared.idle_count(), 1u);
    EXPECT_EQ(shared.given_away_count(), 0u);

    EXPECT_FALSE(take_idle(h, "alice", StatementKind::readonly()).has_value());
    EXPECT_FALSE(take_idle(h, "nobody").has_value());
    auto statement = take_idle(h, "alice", StatementKind::statement(42));
    CO_ASSERT(statement.has_value());
    EXPECT_EQ(statement->backend().id, id);
    statement = std::nullopt;
    EXPECT_EQ(shared.idle_count(), 1u);
    EXPECT_TRUE(co_await h.stop());
  }());
}

// A take queued in the manager comes first: while it waits, a give-back goes
// to the manager (which serves the queued take with it) instead of the idle
// queue, where another client's own take would get in ahead of it.
TEST(PoolManagerUnit, QueuedTakeIsServedBeforeClientsTakeThemselves) {
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto address = pool_fixture::tcp("127.0.0.1:1");
    Harness h;
    cluster::Cluster fixed(cluster::Cluster::Address{address});
    std::vector<Pair> pairs = {{.user = "alice", .idle = 1, .max = 1}};
    co_await h.start(address, std::move(pairs), std::move(fixed));
    const auto route = route_of(*h.handle, "alice");
    CO_ASSERT(route != nullptr);

    auto held = take_idle(h, "alice");
    CO_ASSERT(held.has_value());
    auto queued = h.spawn_take("alice");
    CO_ASSERT(co_await rt::testing::eventually([&] { return h.handle->waiting_takes() == 1; }));
    EXPECT_EQ(route->state->waiting.load(), 1u);

    held->release();
    EXPECT_EQ(route->shared->idle_count(), 0u);
    EXPECT_FALSE(take_idle(h, "alice").has_value());
    CO_ASSERT(co_await rt::testing::eventually([&] { return queued->has_value(); }));
    CO_ASSERT(queued->value().has_value());
    EXPECT_EQ(route->state->waiting.load(), 0u);

    // Nobody waits any more: the manager's guard comes back on this side.
    *queued = std::nullopt;
    EXPECT_EQ(route->shared->idle_count(), 1u);
    EXPECT_TRUE(take_idle(h, "alice").has_value());
    EXPECT_TRUE(co_await h.stop());
  }());
}

// A switch-over makes every route stale before the servers move: a backend
// taken from the old primary comes back through the manager, which drops
// it, and the new route names the new primary. What it reports (a reset
// or restore that ends after the switch) is the old primary's, never told
// to the pair's clients.
TEST(PoolManagerUnit, SwitchOverSendsOldBackendsThroughTheManager) {
  base::testing::LogCapture logs;
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto old_primary = pool_fixture::tcp("127.0.0.1:1");
    const auto new_primary = pool_fixture::tcp("127.0.0.1:2");
    auto [control, scripted] = cluster::scripted::ScriptedControl::create(old_primary);
    Harness h;
    std::vector<Pair> pairs = {{.user = "alice", .idle = 1}};
    co_await h.start(old_primary, std::move(pairs), cluster::Cluster(std::move(scripted)));
    const auto before = route_of(*h.handle, "alice");
    CO_ASSERT(before != nullptr);
    auto held = take_idle(h, "alice");
    CO_ASSERT(held.has_value());

    control.set_master(new_primary);
    control.master_down();
    CO_ASSERT(co_await rt::testing::eventually([&] { return logs.contains("Switch over completed"); }));
    EXPECT_FALSE(before->current());
    const auto after = route_of(*h.handle, "alice");
    CO_ASSERT(after != nullptr);
    EXPECT_TRUE(after->current());
    EXPECT_EQ(after->address, new_primary);

    auto values = std::make_shared<server::reported_parameters::ReportedParameters>();
    values->keep(c_strings::into_c_string("TimeZone"), c_strings::into_c_string("Asia/Tokyo"));
    held->backend().reported = values;
    held->backend().fresh = values->names();
    held->release();
    CO_ASSERT(co_await rt::testing::eventually(
        [&] { return logs.contains("Dropping connection made before the server switch"); }));
    EXPECT_EQ(before->shared->idle_count(), 0u);
    EXPECT_EQ(h.handle->reported_parameters("alice", "sales"), nullptr);
    EXPECT_TRUE(co_await h.stop());
  }());
}

// What a pair's clients are told at login follows what its backends report:
// each login's whole set (the latest is what a fresh session of the pair
// has), then each value a server tells again (a reload seen by a heart-beat
// or a reset); never a hot standby's, never a backend's older values of
// names it did not tell again, never another pair's.
TEST(PoolManagerUnit, ClientsAreToldWhatTheirPairReportedLast) {
  namespace rp = server::reported_parameters;
  base::testing::LogCapture logs;
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto address = pool_fixture::tcp("127.0.0.1:1");
    Harness h;
    std::vector<Pair> pairs = {{.user = "alice", .idle = 0, .max = 8}, {.user = "bob", .idle = 0, .max = 8}};
    co_await h.start(address, std::move(pairs), cluster::Cluster(cluster::Cluster::Address{address}));
    auto ex = co_await boost::asio::this_coro::executor;

    // A backend of `pair` given back with `values` of which `fresh` were
    // told now (none: a login's).
    using Values = std::vector<std::pair<std::string, std::string>>;
    auto give_back = [&](std::size_t pair, const Values& values, std::optional<rp::NameSet> fresh) {
      auto made = h.factory.make_backend(ex, address, h.server_ids.at(pair));
      auto set = std::make_shared<rp::ReportedParameters>();
      for (const auto& [name, value] : values) set->keep(c_strings::into_c_string(name), c_strings::into_c_string(value));
      made.backend.reported = set;
      made.backend.fresh = fresh ? *fresh : set->names();
      made.backend.fresh_from_login = !fresh;
      h.peers.push_back(std::move(made.peer));
      (void)h.puts->send(pool::Put{std::move(made.backend), false, false});
    };
    auto told = [&](std::string_view user) {
      std::string out;
      if (auto p = h.handle->reported_parameters(user, "sales")) {
        for (const auto& [name, value] : p->parameters) out += std::string(name.view()) + "=" + std::string(value.view()) + ";";
      }
      return out;
    };
    auto bit = [](std::string_view name) { return rp::name_bit(*rp::index_of(name)); };

    // A hot standby's login is not the primary's: the primary's is taken.
    give_back(0, {{"TimeZone", "Asia/Tokyo"}, {"in_hot_standby", "on"}}, std::nullopt);
    give_back(0, {{"DateStyle", "ISO, MDY"}, {"TimeZone", "Etc/UTC"}, {"in_hot_standby", "off"}}, std::nullopt);
    CO_ASSERT(co_await rt::testing::eventually([&] { return !told("alice").empty(); }));
    EXPECT_EQ(told("alice"), "DateStyle=ISO, MDY;TimeZone=Etc/UTC;in_hot_standby=off;");
    // The other pair has told nothing yet: its clients are told none of it.
    EXPECT_EQ(told("bob"), "");
    EXPECT_EQ(told("nobody"), "");

    // Told again by one backend: that name only; its other values may be
    // older than what the others told.
    give_back(0, {{"DateStyle", "German"}, {"TimeZone", "Europe/Berlin"}, {"in_hot_standby", "off"}}, bit("TimeZone"));
    CO_ASSERT(co_await rt::testing::eventually([&] { return told("alice").find("Berlin") != std::string::npos; }));
    EXPECT_EQ(told("alice"), "DateStyle=ISO, MDY;TimeZone=Europe/Berlin;in_hot_standby=off;");
    EXPECT_TRUE(logs.contains("The server reported TimeZone = \"Europe/Berlin\" to "));

    // Nothing told, a standby's news: neither counts.
    give_back(0, {{"DateStyle", "SQL, DMY"}, {"TimeZone", "Etc/UTC"}}, rp::NameSet{0});
    give_back(0, {{"TimeZone", "Asia/Tokyo"}, {"in_hot_standby", "on"}}, bit("TimeZone"));
    give_back(0, {{"TimeZone", "America/Lima"}, {"in_hot_standby", "off"}}, bit("TimeZone"));
    CO_ASSERT(co_await rt::testing::eventually([&] { return told("alice").find("Lima") != std::string::npos; }));
    EXPECT_EQ(told("alice"), "DateStyle=ISO, MDY;TimeZone=America/Lima;in_hot_standby=off;");

    // Another pair's login and news are its own.
    give_back(1, {{"DateStyle", "ISO, DMY"}, {"server_encoding", "LATIN1"}}, std::nullopt);
    give_back(1, {{"DateStyle", "SQL, DMY"}, {"server_encoding", "LATIN1"}}, bit("DateStyle"));
    CO_ASSERT(co_await rt::testing::eventually([&] { return told("bob").find("SQL") != std::string::npos; }));
    EXPECT_EQ(told("bob"), "DateStyle=SQL, DMY;server_encoding=LATIN1;");
    EXPECT_EQ(told("alice"), "DateStyle=ISO, MDY;TimeZone=America/Lima;in_hot_standby=off;");

    // A later login of the pair replaces its whole set.
    give_back(0, {{"DateStyle", "ISO, DMY"}, {"TimeZone", "Asia/Seoul"}}, std::nullopt);
    CO_ASSERT(co_await rt::testing::eventually([&] { return told("alice").find("Seoul") != std::string::npos; }));
    EXPECT_EQ(told("alice"), "DateStyle=ISO, DMY;TimeZone=Asia/Seoul;");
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
