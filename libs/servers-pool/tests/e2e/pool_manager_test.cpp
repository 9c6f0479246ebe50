// The pool manager against a real PostgreSQL 15, driven through the pool
// handle alone, as client sessions drive it: takes served first in first out
// at the maximum, unknown user/database pairs, takes piling up while the
// manager is busy, give-backs with reset and cancel, the has-connections
// flag, a switch-over to a second cluster, a configuration update, the
// shutdown, and backends that must never be lost from the books.
// pg_stat_activity tells what the servers really see.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "db_connection/async_simple_query.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "test_support/pg_environment.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using handler::BackendSocketHandler;
using handler::PoolHandler;
using handler::PoolUnavailable;
using server::server_address::ServerAddress;
using test_support::PgCluster;
using test_support::PgEnvironment;
using Level = base::log::Level;
namespace sq = protocol::async_simple_query;

const auto* const pg_env = PgEnvironment::install();

constexpr std::string_view kPool = "servers_pool::pool";

// A hot standby of the fixture's cluster, as a replica; started on first use.
PgCluster& standby_cluster() {
  static std::unique_ptr<PgCluster> cluster = PgCluster::start_standby_of(PgEnvironment::cluster());
  return *cluster;
}

// A second primary, for switch-overs; started on first use.
PgCluster& second_cluster() {
  static std::unique_ptr<PgCluster> cluster = PgCluster::start();
  return *cluster;
}

ServerAddress address_of(const PgCluster& pg) {
  return *ServerAddress::parse_tcp("127.0.0.1:" + std::to_string(pg.port()));
}

// One configured connection, named in pg_stat_activity by its application.
struct Conn {
  std::string_view user;
  std::string app;
  std::uint64_t initial = 1;
  std::uint64_t min = 0;
  std::uint64_t max = 10;
};

config::connection::ServerConnectionCfg connection_cfg(const Conn& c) {
  config::connection::ServerConnectionCfg cfg;
  cfg.username = std::string(c.user);
  cfg.database = std::string(PgCluster::kDatabase);
  if (auto password = PgCluster::password_of(c.user); !password.empty()) cfg.password = std::string(password);
  cfg.backends = {c.initial, c.min, c.max};
  cfg.options["application_name"] = c.app;
  return cfg;
}

config::global::ServerGlobalConfig global_cfg(const ServerAddress& primary) {
  config::global::ServerGlobalConfig global{.cluster = cluster::config::ClusterConfig(primary)};
  global.tls_client.no_tls = true;
  return global;
}

config::ServerConfig server_cfg(const ServerAddress& primary, const std::vector<Conn>& conns) {
  std::vector<config::connection::ServerConnectionCfg> connections;
  for (const auto& c : conns) connections.push_back(connection_cfg(c));
  return config::ServerConfig{std::move(connections), global_cfg(primary)};
}

// The pool with the ends the program's start-up would hold.
struct Running {
  rt::JoinHandle<void> statistics;
  rt::watch::Sender<std::monostate> shutdown;
  rt::mpsc::Sender<pool::ConfigUpdate> updates;
  PoolHandler handle;
  rt::JoinHandle<pool::PoolManager::RunResult> manager;

  // Fires the shutdown watch and waits for the manager's shutdown sequence.
  rt::Task<bool> stop() {
    shutdown.send_replace(std::monostate{});
    auto joined = co_await rt::timeout(20s, manager.join());
    statistics.abort();
    co_return joined.has_value() && joined->has_value();
  }
};

rt::Task<std::optional<Running>> start(cluster::Cluster cluster, config::ServerConfig cfg,
                                       bool load_balancer = false) {
  stats::Statistics statistics;
  auto backends = statistics.backends();
  auto stats_task = rt::spawn(stats::Statistics::run(std::move(statistics)));
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
  auto [update_tx, update_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
  auto started = co_await pool::manage_pool_on(std::move(cluster), std::move(cfg), back_off::BackOffConfig{},
                                               std::move(shutdown_rx), std::move(update_rx), std::move(backends),
                                               load_balancer);
  if (!started) {
    ADD_FAILURE() << started.error().message;
    co_return std::nullopt;
  }
  co_return Running{std::move(stats_task), std::move(shutdown_tx), std::move(update_tx), std::move(started->first),
                    std::move(started->second)};
}

rt::Task<std::optional<Running>> start_fixed(const std::vector<Conn>& conns) {
  const auto primary = address_of(PgEnvironment::cluster());
  co_return co_await start(cluster::Cluster(cluster::Cluster::Address{primary}), server_cfg(primary, conns));
}

server::backend::SharedCString shared(std::string_view text) {
  return std::make_shared<const c_strings::CString>(server::settings::to_c_string(text));
}

using TakeResult = std::expected<BackendSocketHandler, handler::TakeError>;

rt::Task<TakeResult> take(PoolHandler& handle, std::string_view user, const rt::AbortHandle& client,
                          StatementKind kind = StatementKind::master()) {
  co_return co_await handle.take(kind, shared(user), shared(PgCluster::kDatabase), client);
}

// A client's take, its outcome stored in `out` (a coroutine's parameters
// live in its frame, a lambda's captures would not outlive the spawn).
rt::Task<void> take_into(PoolHandler handle, std::string user, rt::AbortHandle client,
                         std::shared_ptr<std::optional<TakeResult>> out) {
  *out = co_await handle.take(StatementKind::master(), shared(user), shared(PgCluster::kDatabase), std::move(client));
}

// A client task that takes a backend under its own abort handle and holds
// it until it is aborted; `address` tells where its backend is.
rt::Task<void> hold(PoolHandler handle, std::string user, rt::oneshot::Receiver<rt::AbortHandle> self,
                    std::shared_ptr<std::optional<ServerAddress>> address) {
  auto me = co_await self.recv();
  if (!me) co_return;
  auto taken =
      co_await handle.take(StatementKind::master(), shared(user), shared(PgCluster::kDatabase), std::move(*me));
  if (!taken) co_return;
  *address = taken->backend().address;
  co_await rt::sleep(std::chrono::hours(1));
}

struct Holder {
  rt::JoinHandle<void> task;
  std::shared_ptr<std::optional<ServerAddress>> address = std::make_shared<std::optional<ServerAddress>>();
};

Holder spawn_holder(const PoolHandler& handle, std::string_view user) {
  Holder h;
  auto [self_tx, self_rx] = rt::oneshot::channel<rt::AbortHandle>();
  h.task = rt::spawn(hold(handle, std::string(user), std::move(self_rx), h.address));
  (void)self_tx.send(h.task.abort_handle());
  return h;
}

rt::Task<void> never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

// Polls `done` every 20 ms (a poll may query the server) until it holds or
// `limit` passes.
template <typename F>
rt::Task<bool> eventually(F done, std::chrono::nanoseconds limit = 20s) {
  return rt::testing::eventually(std::move(done), limit, 20ms);
}

// Backends of one application as `pg` sees them (in `state` when given).
std::size_t seen(const PgCluster& pg, std::string_view app, std::string_view state = "") {
  std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + std::string(app) + "'";
  if (!state.empty()) sql += " AND state = '" + std::string(state) + "'";
  return std::stoul(*pg.query_value(sql));
}
std::size_t seen(std::string_view app, std::string_view state = "") {
  return seen(PgEnvironment::cluster(), app, state);
}

std::set<std::string> pids(std::string_view app) {
  auto list = PgEnvironment::cluster().query_value(
      "SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), '') FROM pg_stat_activity WHERE application_name = '" +
      std::string(app) + "'");
  std::set<std::string> out;
  const std::string s = list.value_or("");
  for (std::size_t start = 0; start < s.size();) {
    auto end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    out.insert(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs `sql` on a taken backend up to ReadyForQuery; the server's error if any.
rt::Task<std::optional<sq::Error>> run(server::backend::Backend& backend, std::string_view sql) {
  std::array<std::uint8_t, 4096> buffer{};
  auto exchange = co_await sq::QueryExchange::send(backend.connection, buffer, sql);
  if (!exchange) co_return std::move(exchange.error());
  auto finished = co_await exchange->finish();
  if (!finished) co_return std::move(finished.error());
  co_return std::nullopt;
}

std::size_t count(const base::testing::LogCapture& logs, Level level, std::string_view target, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : logs.messages(level, target)) n += m == text ? 1 : 0;
  return n;
}

struct DumpOnFailure {
  const base::testing::LogCapture& logs;
  ~DumpOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& l : logs.lines()) std::fprintf(stderr, "  [%s] [%s] %s\n", std::string(base::log::level_name(l.level)).c_str(), l.target.c_str(), l.message.c_str());
  }
};

TEST(PoolManagerE2e, TakesWaitFirstInFirstOutAtTheMaximum) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "fifo", .initial = 1, .max = 1}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    CO_ASSERT(co_await eventually([&] { return pool->handle.has_connections(); }));

    auto first = co_await take(pool->handle, PgCluster::kTrustUser, client.abort_handle());
    CO_ASSERT(first.has_value());
    const auto id = first->backend().id;

    // Two more wait, in this order; at the maximum nothing new is opened.
    EXPECT_EQ(pool->handle.waiting_takes(), 0u);
    auto second = std::make_shared<std::optional<TakeResult>>();
    auto third = std::make_shared<std::optional<TakeResult>>();
    rt::spawn(take_into(pool->handle, std::string(PgCluster::kTrustUser), client.abort_handle(), second));
    CO_ASSERT(co_await eventually([&] { return pool->handle.waiting_takes() == 1; }));
    rt::spawn(take_into(pool->handle, std::string(PgCluster::kTrustUser), client.abort_handle(), third));
    CO_ASSERT(co_await eventually([&] { return pool->handle.waiting_takes() == 2; }));

    first->release();
    CO_ASSERT(co_await eventually([&] { return second->has_value(); }));
    EXPECT_FALSE(third->has_value());
    CO_ASSERT((*second)->has_value());
    EXPECT_EQ((**second)->backend().id, id);

    (**second)->release();
    CO_ASSERT(co_await eventually([&] { return third->has_value(); }));
    CO_ASSERT((*third)->has_value());
    EXPECT_EQ((**third)->backend().id, id);
    EXPECT_EQ(seen("fifo"), 1u);
    EXPECT_TRUE(co_await eventually([&] { return pool->handle.waiting_takes() == 0; }));
    (**third)->release();

    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, UnknownUserAndDatabaseIsAnsweredAtOnce) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "unknown", .initial = 0}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    auto r = co_await pool->handle.take(StatementKind::master(), shared("nobody"), shared("sales"),
                                        client.abort_handle());
    CO_ASSERT(!r.has_value());
    auto* none = std::get_if<pool::NoBackendForUserDb>(&r.error());
    CO_ASSERT(none);
    EXPECT_EQ(none->to_string(), R"(No backend with such user name "nobody" and database "sales")");
    // Known user, other database: no such pair either.
    auto other = co_await pool->handle.take(StatementKind::master(), shared(PgCluster::kTrustUser),
                                            shared("template1"), client.abort_handle());
    EXPECT_TRUE(!other.has_value() && std::holds_alternative<pool::NoBackendForUserDb>(other.error()));
    EXPECT_EQ(seen("unknown"), 0u);
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, TakesPileUpWhileTheManagerIsBusyAndAreAllServedAfterwards) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto primary = address_of(PgEnvironment::cluster());
    auto [control, backend] = cluster::scripted::ScriptedControl::create(primary);
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "busy", .initial = 2, .max = 12}};
    auto pool = co_await start(cluster::Cluster(std::move(backend)), server_cfg(primary, conns));
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());

    // The primary goes down and no new one is known yet: the manager waits
    // inside the switch-over and serves nothing.
    control.set_master(std::nullopt);
    control.master_down();
    CO_ASSERT(co_await eventually([&] { return logs.contains("Starting a switch over"); }));

    std::vector<std::shared_ptr<std::optional<TakeResult>>> results;
    for (int i = 0; i < 11; ++i) {
      results.push_back(std::make_shared<std::optional<TakeResult>>());
      rt::spawn(take_into(pool->handle, std::string(PgCluster::kTrustUser), client.abort_handle(), results.back()));
    }
    // Ten fill the take channel and the eleventh waits for room; one more
    // under a limit of its caller gives up without an answer.
    auto bounded = co_await rt::timeout(50ms, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    EXPECT_FALSE(bounded.has_value());
    for (const auto& r : results) EXPECT_FALSE(r->has_value());

    control.set_master(primary);
    CO_ASSERT(co_await eventually([&] {
      for (const auto& r : results) {
        if (!r->has_value()) return false;
      }
      return true;
    }));
    std::set<std::size_t> ids;
    for (const auto& r : results) {
      EXPECT_TRUE((*r)->has_value());
      if ((*r)->has_value()) ids.insert((**r)->backend().id.value());
    }
    EXPECT_EQ(ids.size(), 11u);  // each its own backend
    // The switch-over's own connections and one asked for per waiting take,
    // within the maximum.
    EXPECT_GE(seen("busy"), 11u);
    EXPECT_LE(seen("busy"), 12u);
    EXPECT_EQ(count(logs, Level::Info, kPool, "Switch over completed (new instance at " + primary.to_string() + ")"), 1u);
    results.clear();  // every backend given back

    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, GiveBackWithResetOrCancelComesBackClean) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "reset", .initial = 1, .max = 1}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());

    // Left inside a transaction: the server sees it roll back and idle.
    auto first = co_await take(pool->handle, PgCluster::kTrustUser, client.abort_handle());
    CO_ASSERT(first.has_value());
    const auto id = first->backend().id;
    EXPECT_FALSE((co_await run(first->backend(), "BEGIN; CREATE TEMP TABLE t(x int)")).has_value());
    EXPECT_EQ(seen("reset", "idle in transaction"), 1u);
    first->reset_needed = true;
    first->release();
    CO_ASSERT(co_await eventually([&] { return seen("reset", "idle in transaction") == 0; }));

    // Once back in the pool it is the one taken: a backend under reset keeps
    // its place in the count, so a take meanwhile waits for it instead of
    // opening a second connection.
    auto again = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    CO_ASSERT(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->backend().id, id);
    std::optional<TakeResult> reset_one = std::move(*again);
    auto& clean = **reset_one;
    auto missing = co_await run(clean.backend(), "SELECT * FROM t");  // rolled back with its transaction
    EXPECT_TRUE(missing.has_value() && missing->sql_error.has_value());

    // Given back with a request still running and its answer unread.
    std::array<std::uint8_t, 256> buffer{};
    auto running = co_await sq::QueryExchange::send(clean.backend().connection, buffer, "SELECT pg_sleep(60)");
    CO_ASSERT(running.has_value());
    CO_ASSERT(co_await eventually([&] { return seen("reset", "active") == 1; }));
    clean.ready_for_query_pending = 1;
    clean.release();
    CO_ASSERT(co_await eventually([&] { return seen("reset", "active") == 0; }));

    // Whatever backend comes next answers its own query, not the old one's.
    auto third = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    CO_ASSERT(third.has_value() && third->has_value());
    EXPECT_FALSE((co_await run((*third)->backend(), "SELECT 1")).has_value());
    (*third)->release();
    EXPECT_EQ(seen("reset", "active"), 0u);
    EXPECT_EQ(seen("reset", "idle in transaction"), 0u);

    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

// At a maximum of one, a take that comes while the only backend is being
// reset, or while a new backend is still on its way to the manager, waits for
// it: the server never sees a second connection.
TEST(PoolManagerE2e, MaximumHoldsUnderResetsAndFreshGiveBacks) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "strict", .initial = 1, .max = 1}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    // At once, while the initial backend may still be on its way.
    std::optional<server::backend::BackendId> id;
    for (int round = 0; round < 20; ++round) {
      auto taken = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
      CO_ASSERT(taken.has_value() && taken->has_value());
      auto& guard = **taken;
      if (!id) id = guard.backend().id;
      EXPECT_EQ(guard.backend().id, *id);
      EXPECT_FALSE((co_await run(guard.backend(), "BEGIN; SELECT 1")).has_value());
      guard.reset_needed = true;
      guard.release();
    }
    auto last = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    CO_ASSERT(last.has_value() && last->has_value());
    EXPECT_EQ((*last)->backend().id, *id);
    EXPECT_EQ(seen("strict"), 1u);
    (*last)->release();
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

// A take waiting at the maximum gets the place that a failed reset frees,
// long before the manager's periodic tick would look at it.
TEST(PoolManagerE2e, TakeWaitingAtTheMaximumIsServedWhenAResetDropsTheBackend) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(2);
  runtime.block_on([&]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "freed", .initial = 1, .max = 1}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    auto first = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    CO_ASSERT(first.has_value() && first->has_value());
    auto& holder = **first;
    CO_ASSERT(holder.backend().cancel_request.has_value());
    const auto pid = holder.backend().cancel_request->process_id;

    auto second = std::make_shared<std::optional<TakeResult>>();
    rt::spawn(take_into(pool->handle, std::string(PgCluster::kTrustUser), client.abort_handle(), second));
    CO_ASSERT(co_await eventually([&] { return pool->handle.waiting_takes() == 1; }));

    // The server ends the holder's session: the reset fails and the backend
    // is closed.
    CO_ASSERT(PgEnvironment::cluster().query_value("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
    holder.reset_needed = true;
    holder.release();
    // Well within the 15-second tick.
    CO_ASSERT(co_await eventually([&] { return second->has_value(); }, 5s));
    CO_ASSERT((*second)->has_value());
    EXPECT_FALSE((co_await run((**second)->backend(), "SELECT 1")).has_value());
    (**second)->release();
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, HasConnectionsFlagFollowsTheBackends) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "flag", .initial = 0, .max = 2}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    // No backend yet.
    EXPECT_FALSE(pool->handle.has_connections());
    EXPECT_EQ(pool->handle.server_version(), nullptr);

    // A take opens one; its arrival sets the flag without waiting for a tick
    // and publishes the server's version.
    auto taken = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    CO_ASSERT(taken.has_value() && taken->has_value());
    EXPECT_TRUE(pool->handle.has_connections());
    auto version = pool->handle.server_version();
    CO_ASSERT(version != nullptr);
    EXPECT_EQ(version->view().substr(0, 3), "15.");
    EXPECT_EQ(seen("flag"), 1u);
    (*taken)->release();

    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, SwitchOverMovesEveryServerToTheNewPrimaryAndAbortsHolders) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const PgCluster& a = PgEnvironment::cluster();
    const PgCluster& b = second_cluster();
    const auto old_primary = address_of(a);
    const auto new_primary = address_of(b);
    auto [control, backend] = cluster::scripted::ScriptedControl::create(old_primary);
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "sw1", .initial = 2},
                                     {.user = PgCluster::kScramUser, .app = "sw2", .initial = 1}};
    auto pool = co_await start(cluster::Cluster(std::move(backend)), server_cfg(old_primary, conns));
    CO_ASSERT(pool);
    CO_ASSERT(co_await eventually([&] { return seen(a, "sw1") == 2 && seen(a, "sw2") == 1; }));

    auto holder = spawn_holder(pool->handle, PgCluster::kTrustUser);
    CO_ASSERT(co_await eventually([&] { return holder.address->has_value(); }));
    EXPECT_EQ(**holder.address, old_primary);

    control.set_master(new_primary);
    control.master_down();

    // The holder of an old backend is aborted; its backend is closed on the
    // way back.
    auto joined = co_await rt::timeout(20s, holder.task.join());
    CO_ASSERT(joined.has_value());
    EXPECT_TRUE(!joined->has_value() && joined->error().is(rt::JoinErrorKind::Cancelled));
    EXPECT_TRUE(co_await eventually([&] { return seen(a, "sw1") == 0 && seen(a, "sw2") == 0; }));
    // As many as were in use (1) or the initial count, whichever is larger.
    EXPECT_TRUE(co_await eventually([&] { return seen(b, "sw1") == 2 && seen(b, "sw2") == 1; }));
    EXPECT_EQ(count(logs, Level::Warn, kPool, "Server " + old_primary.to_string() + " detected to went down"), 1u);
    EXPECT_EQ(count(logs, Level::Info, kPool, "Switch over completed (new instance at " + new_primary.to_string() + ")"),
              1u);

    auto client = rt::spawn(never_ends());
    for (auto user : {PgCluster::kTrustUser, PgCluster::kScramUser}) {
      auto taken = co_await rt::timeout(20s, take(pool->handle, user, client.abort_handle()));
      CO_ASSERT(taken.has_value() && taken->has_value());
      EXPECT_EQ((*taken)->backend().address, new_primary);
      EXPECT_FALSE((co_await run((*taken)->backend(), "SELECT 1")).has_value());
    }
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
    EXPECT_TRUE(co_await eventually([&] { return seen(b, "sw1") == 0 && seen(b, "sw2") == 0; }));
  }());
}

TEST(PoolManagerE2e, ConfigurationUpdateKeepsReestablishesRemovesAndAdds) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto primary = address_of(PgEnvironment::cluster());
    const auto other = address_of(second_cluster());
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "cu1", .initial = 1},
                                      {.user = PgCluster::kScramUser, .app = "cu2", .initial = 1},
                                      {.user = PgCluster::kMd5User, .app = "cu3", .initial = 1}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    CO_ASSERT(co_await eventually([&] { return seen("cu1") == 1 && seen("cu2") == 1 && seen("cu3") == 1; }));
    const auto kept = pids("cu1");

    // cu1 unchanged; cu2's options change (its connections are made again);
    // cu3 leaves; cu4 arrives.
    const std::vector<Conn> next = {{.user = PgCluster::kTrustUser, .app = "cu1", .initial = 1},
                                    {.user = PgCluster::kScramUser, .app = "cu2b", .initial = 1},
                                    {.user = PgCluster::kPasswordUser, .app = "cu4", .initial = 2}};
    config::tls::TlsClientConfig no_tls;
    no_tls.no_tls = true;
    pool::ConfigUpdate update{.server = server_cfg(primary, next),
                              .tls_connector = *no_tls.init(),
                              .back_off = {},
                              .connections_tls = {},
                              .load_balancer = false};
    CO_ASSERT(co_await pool->updates.send(std::move(update)));

    CO_ASSERT(co_await eventually([&] {
      return seen("cu1") == 1 && seen("cu2") == 0 && seen("cu2b") == 1 && seen("cu3") == 0 && seen("cu4") == 2;
    }));
    EXPECT_EQ(pids("cu1"), kept);
    EXPECT_EQ(count(logs, Level::Info, kPool,
                    R"(Connections to user "scram_user", db "postgres" will be re-established)"),
              1u);
    EXPECT_EQ(count(logs, Level::Info, kPool, R"(Removing connection user "md5_user", db "postgres")"), 1u);
    const auto applied = logs.messages(Level::Info, kPool);
    std::set<std::string> applied_to;
    for (const auto& m : applied) {
      if (m.starts_with("Applied new connection parameters for user ")) applied_to.insert(m);
    }
    EXPECT_EQ(applied_to, (std::set<std::string>{
                              R"(Applied new connection parameters for user "trust_user", db "postgres")",
                              R"(Applied new connection parameters for user "scram_user", db "postgres")",
                              R"(Applied new connection parameters for user "password_user", db "postgres")"}));
    EXPECT_FALSE(logs.contains("Starting a switch over"));

    auto client = rt::spawn(never_ends());
    auto gone = co_await take(pool->handle, PgCluster::kMd5User, client.abort_handle());
    EXPECT_TRUE(!gone.has_value() && std::holds_alternative<pool::NoBackendForUserDb>(gone.error()));
    auto added = co_await rt::timeout(20s, take(pool->handle, PgCluster::kPasswordUser, client.abort_handle()));
    EXPECT_TRUE(added.has_value() && added->has_value());
    added = std::unexpected(rt::Elapsed{});

    // A new fixed address asks for a switch-over: every server moves.
    pool::ConfigUpdate moved{.server = server_cfg(other, next),
                             .tls_connector = *no_tls.init(),
                             .back_off = {},
                             .connections_tls = {},
                             .load_balancer = false};
    CO_ASSERT(co_await pool->updates.send(std::move(moved)));
    // Each asks there for as many as it had in use or in the making, at least
    // its initial count.
    const bool moved_all = co_await eventually([&] {
      return seen("cu1") + seen("cu2b") + seen("cu4") == 0 && seen(second_cluster(), "cu1") >= 1 &&
             seen(second_cluster(), "cu2b") >= 1 && seen(second_cluster(), "cu4") >= 2;
    });
    CO_ASSERT(moved_all || (ADD_FAILURE() << "old primary: " << seen("cu1") << ' ' << seen("cu2b") << ' '
                                          << seen("cu4") << ", new primary: " << seen(second_cluster(), "cu1")
                                          << ' ' << seen(second_cluster(), "cu2b") << ' '
                                          << seen(second_cluster(), "cu4"),
                            false));
    EXPECT_EQ(count(logs, Level::Info, kPool, "Switch over completed (new instance at " + other.to_string() + ")"), 1u);

    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, ShutdownDropsWaitingTakesAndClosesEveryBackend) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "shutdown", .initial = 2, .max = 2}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    auto first = co_await take(pool->handle, PgCluster::kTrustUser, client.abort_handle());
    auto second = co_await take(pool->handle, PgCluster::kTrustUser, client.abort_handle());
    CO_ASSERT(first.has_value() && second.has_value());
    auto waiting = std::make_shared<std::optional<TakeResult>>();
    rt::spawn(take_into(pool->handle, std::string(PgCluster::kTrustUser), client.abort_handle(), waiting));
    CO_ASSERT(co_await eventually([&] { return pool->handle.waiting_takes() == 1; }));

    EXPECT_TRUE(co_await pool->stop());
    EXPECT_EQ(count(logs, Level::Info, kPool, "Aborting"), 1u);
    EXPECT_EQ(count(logs, Level::Info, kPool,
                    "Disabling all the servers and do not accept any requests for backends anymore"),
              1u);
    // The waiting take ends without a backend; so does every later one.
    CO_ASSERT(co_await eventually([&] { return waiting->has_value(); }));
    EXPECT_TRUE(!(*waiting)->has_value() && std::holds_alternative<PoolUnavailable>((*waiting)->error()));
    auto late = co_await take(pool->handle, PgCluster::kTrustUser, client.abort_handle());
    EXPECT_TRUE(!late.has_value() && std::holds_alternative<PoolUnavailable>(late.error()));

    // Held backends stay with their holders until released, then close.
    EXPECT_EQ(seen("shutdown"), 2u);
    first = std::unexpected(handler::TakeError(PoolUnavailable{}));
    EXPECT_TRUE(co_await eventually([&] { return seen("shutdown") == 1; }));
    second = std::unexpected(handler::TakeError(PoolUnavailable{}));
    EXPECT_TRUE(co_await eventually([&] { return seen("shutdown") == 0; }));
    client.abort();
  }());
}

TEST(PoolManagerE2e, BackendMarkedDownLeavesTheBooksSoThePoolDoesNotStarve) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "broken", .initial = 1, .max = 1}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    for (int round = 0; round < 3; ++round) {
      auto taken = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
      CO_ASSERT(taken.has_value() && taken->has_value());
      (*taken)->backend().down();  // as the relay does with a backend it found broken
    }
    // Each broken one was closed and replaced within the maximum of one.
    EXPECT_TRUE(co_await eventually([&] { return seen("broken") <= 1; }));
    auto last = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    EXPECT_TRUE(last.has_value() && last->has_value());
    EXPECT_EQ(seen("broken"), 1u);
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, AbandonedTakesNeverStarveThePool) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "abandon", .initial = 1, .max = 1}};
    auto pool = co_await start_fixed(conns);
    CO_ASSERT(pool);
    auto client = rt::spawn(never_ends());
    CO_ASSERT(co_await eventually([&] { return pool->handle.has_connections(); }));
    // Clients that give up at every point of a take: before it is read, while
    // it waits, and just as (or after) its answer arrives.
    for (int i = 0; i < 300; ++i) {
      const auto limit = std::chrono::microseconds(i % 7 == 0 ? 0 : (i * 37) % 400);
      (void)co_await rt::timeout(limit, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    }
    auto last = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    EXPECT_TRUE(last.has_value() && last->has_value());
    EXPECT_EQ(seen("abandon"), 1u);
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

}  // namespace
}  // namespace servers_pool

namespace servers_pool {
namespace {

TEST(PoolManagerE2e, LoadBalancerRoutesReadonlyTakesToReplicasAndFollowsTheReplicaList) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto primary = address_of(PgEnvironment::cluster());
    const auto replica = address_of(standby_cluster());
    auto [control, backend] = cluster::scripted::ScriptedControl::create(primary, cluster::ReplicaSet{replica});
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "lb", .initial = 1}};
    auto pool = co_await start(cluster::Cluster(std::move(backend)), server_cfg(primary, conns), true);
    CO_ASSERT(pool);
    EXPECT_TRUE(logs.contains("load balancer mode on. replica list: Some({" + replica.debug() + "})"));
    // Every tick asks each replica for one more, up to its maximum.
    CO_ASSERT(co_await eventually([&] { return seen("lb") == 1 && seen(standby_cluster(), "lb") >= 1; }));
    // ... and in the replica's idle queue.
    CO_ASSERT(co_await eventually([&] { return logs.contains("Adding backend at " + replica.to_string()); }));
    auto client = rt::spawn(never_ends());

    auto read = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle(),
                                               StatementKind::readonly()));
    CO_ASSERT(read.has_value() && read->has_value());
    EXPECT_TRUE((*read)->replica());
    EXPECT_TRUE((*read)->replica_requested());
    EXPECT_EQ((*read)->backend().address, replica);
    auto in_recovery = co_await run((*read)->backend(), "SELECT 1/(pg_is_in_recovery())::int");
    EXPECT_FALSE(in_recovery.has_value());  // divides by one only on the standby

    auto write = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle(),
                                                StatementKind::master()));
    CO_ASSERT(write.has_value() && write->has_value());
    EXPECT_FALSE((*write)->replica());
    EXPECT_EQ((*write)->backend().address, primary);
    read = std::unexpected(rt::Elapsed{});
    write = std::unexpected(rt::Elapsed{});

    // The replica leaves the list: its instance goes, and its backends with it.
    control.replicas_changed({});
    CO_ASSERT(co_await eventually([&] { return logs.contains("replicas list updated: {}"); }));
    EXPECT_TRUE(co_await eventually([&] { return seen(standby_cluster(), "lb") == 0; }));
    auto fallback = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle(),
                                                   StatementKind::readonly()));
    CO_ASSERT(fallback.has_value() && fallback->has_value());
    EXPECT_FALSE((*fallback)->replica());
    EXPECT_EQ((*fallback)->backend().address, primary);
    fallback = std::unexpected(rt::Elapsed{});

    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

TEST(PoolManagerE2e, TerminatedBackEndIsBuiltAgainFromTheConfigurationAndReportsReachIt) {
  base::testing::LogCapture logs;
  DumpOnFailure dump{logs};
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    const auto primary = address_of(PgEnvironment::cluster());
    auto [control, backend] = cluster::scripted::ScriptedControl::create(primary, cluster::ReplicaSet{primary});
    const std::vector<Conn> conns = {{.user = PgCluster::kTrustUser, .app = "reinit", .initial = 1}};
    auto pool = co_await start(cluster::Cluster(std::move(backend)), server_cfg(primary, conns));
    CO_ASSERT(pool);

    // Writable statements reach the back end.
    pool->handle.report_writable_statement(-3);
    CO_ASSERT(co_await eventually([&] { return control.writable() == std::vector<std::int64_t>{-3}; }));
    // Without load balancing a replica list changes nothing and says nothing.
    control.replicas_changed(cluster::ReplicaSet{primary});
    control.terminate();

    CO_ASSERT(co_await eventually([&] {
      return count(logs, Level::Info, kPool, "Switch over completed (new instance at " + primary.to_string() + ")") ==
             1;
    }));
    EXPECT_EQ(count(logs, Level::Error, kPool, "cluster was terminated. reinitialization..."), 1u);
    EXPECT_FALSE(logs.contains("replicas list updated"));
    auto client = rt::spawn(never_ends());
    auto taken = co_await rt::timeout(20s, take(pool->handle, PgCluster::kTrustUser, client.abort_handle()));
    EXPECT_TRUE(taken.has_value() && taken->has_value());
    taken = std::unexpected(rt::Elapsed{});
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }());
}

}  // namespace
}  // namespace servers_pool
