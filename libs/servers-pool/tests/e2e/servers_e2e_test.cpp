// Servers against a real PostgreSQL 15: opening connections within the
// counts, reset of a backend left inside a transaction, cancel of a running
// request, the heart-beat noticing a terminated backend, lifetime expiry,
// a server that stops and comes back, and a switch-over. The test plays the
// pool manager: it takes the give-back messages and hands them to the server.
// pg_stat_activity tells what the server really sees.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "connection/asio.hpp"
#include "protocol/load_packet.hpp"
#include "db_connection/async_simple_query.hpp"
#include "db_connection/single_value.hpp"
#include "rt/runtime.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "servers_pool/cluster/config.hpp"
#include "servers_pool/server/cancel.hpp"
#include "servers_pool/server/server.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/server_time_zone.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using server::Server;
using server::server_address::ServerAddress;
using test_support::PgCluster;
using test_support::PgEnvironment;
namespace sq = protocol::async_simple_query;

const auto* const pg_env = PgEnvironment::install();

ServerAddress address_of(const PgCluster& pg) {
  return *ServerAddress::parse_tcp("127.0.0.1:" + std::to_string(pg.port()));
}

struct Options {
  std::string application;  // names this test's backends in pg_stat_activity
  const PgCluster* cluster = nullptr;  // the fixture's when null
  std::uint64_t initial = 0, min = 0, max = 10;
  std::chrono::nanoseconds heart_beat_interval = 1s;
  std::chrono::nanoseconds lifetime = 600s;
  back_off::BackOffConfig back_off{};
};

rt::Task<void> never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

// A server of the trust user on the fixture, with the channels the pool
// manager would hold.
struct Pool {
  stats::Statistics statistics;
  rt::mpsc::Receiver<pool::Put> puts;
  rt::mpsc::Receiver<cluster::up_down_reporter::ServerState> reports;
  std::optional<Server> server;
  std::string application;
  const PgCluster* pg_cluster;

  explicit Pool(const Options& o)
      : application(o.application), pg_cluster(o.cluster ? o.cluster : &PgEnvironment::cluster()) {
    const auto& pg = *pg_cluster;
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    puts = std::move(put_rx);
    auto [reporter, report_rx] = cluster::up_down_reporter::UpDownReporter::channel();
    reports = std::move(report_rx);

    config::global::ServerGlobalConfig global{.cluster = cluster::config::ClusterConfig(address_of(pg))};
    global.heart_beat_interval = o.heart_beat_interval;
    global.lifetime = o.lifetime;
    config::connection::ServerConnectionCfg cfg;
    cfg.username = std::string(PgCluster::kTrustUser);
    cfg.database = std::string(PgCluster::kDatabase);
    cfg.backends = {o.initial, o.min, o.max};
    cfg.options["application_name"] = o.application;
    config::tls::TlsClientConfig tls;
    tls.no_tls = true;
    server::settings::ServerSettings settings(std::move(global), std::move(cfg), o.back_off, *tls.init());
    server.emplace(address_of(pg), std::nullopt, std::move(settings), statistics.backends(), std::move(put_tx),
                   std::move(reporter));
    rt::spawn(stats::Statistics::run(std::move(statistics)));
  }

  // Hands `n` give-backs to the server as the pool manager would; false when
  // they did not all come within the limit.
  rt::Task<bool> take_in(std::size_t n, std::chrono::nanoseconds limit = 30s) {
    const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(limit);
    for (std::size_t i = 0; i < n; ++i) {
      auto put = co_await rt::timeout_at(deadline, puts.recv());
      if (!put || !*put) co_return false;
      (**put).backend.fresh = 0;  // published, as the manager would have
      server->return_back(std::move(**put));
    }
    co_return true;
  }

  // The next report of the server down (up reports are skipped).
  rt::Task<bool> down_reported(std::chrono::nanoseconds limit = 30s) {
    const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(limit);
    for (;;) {
      auto report = co_await rt::timeout_at(deadline, reports.recv());
      if (!report || !*report) co_return false;
      if ((*report)->down) co_return true;
    }
  }

  // Backends of this test as the server sees them, by state.
  std::size_t seen(std::string_view state = "") const {
    std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application + "'";
    if (!state.empty()) sql += " AND state = '" + std::string(state) + "'";
    return std::stoul(*pg_cluster->query_value(sql));
  }
  std::set<std::string> pids() const {
    auto list = pg_cluster->query_value(
        "SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), '') FROM pg_stat_activity WHERE "
        "application_name = '" +
        application + "'");
    std::set<std::string> out;
    std::string s = list.value_or("");
    for (std::size_t start = 0; start < s.size();) {
      auto end = s.find(',', start);
      if (end == std::string::npos) end = s.size();
      out.insert(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

// Polls `done` every 20 ms (a poll may query the server) until it holds or
// `limit` passes.
template <typename F>
rt::Task<bool> eventually(F done, std::chrono::nanoseconds limit = 20s) {
  return rt::testing::eventually(std::move(done), limit, 20ms);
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

// The first value of `sql` on a taken backend, "NULL", or the error.
rt::Task<std::string> value_of(server::backend::Backend& backend, std::string_view sql) {
  std::array<std::uint8_t, 4096> buffer{};
  auto v = co_await sq::single_value::single_value_query(
      backend.connection, buffer, sql, [](protocol::data_row::Value value) -> std::string {
        return value ? std::string(reinterpret_cast<const char*>(value->data()), value->size()) : "NULL";
      });
  co_return v ? *v : "error: " + v.error().message;
}

std::string time_zone_of(const server::backend::Backend& backend) {
  const c_strings::CString* zone = backend.reported ? backend.reported->find("TimeZone") : nullptr;
  return zone ? std::string(zone->view()) : "none";
}
bool time_zone_fresh(const server::backend::Backend& backend) {
  return (backend.fresh & server::reported_parameters::name_bit(*server::reported_parameters::index_of("TimeZone"))) !=
         0;
}

TEST(ServersE2e, OpensUpToInitialAndNoMoreThanMax) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "opening", .initial = 3, .min = 2, .max = 5});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    EXPECT_TRUE(co_await pool.take_in(3));
    EXPECT_EQ(server.master.shared()->idle_count(), 3u);
    EXPECT_EQ(pool.seen("idle"), 3u);
    EXPECT_TRUE(server.has_connections());

    EXPECT_EQ(co_await server.enqueue_connections(10, 0), 2u);
    EXPECT_TRUE(co_await pool.take_in(2));
    EXPECT_EQ(co_await server.enqueue_connections(1, 0), 0u);
    EXPECT_EQ(server.master.connections_count(), 5u);
    EXPECT_EQ(pool.seen(), 5u);

    std::move(server).terminate();
    EXPECT_TRUE(co_await eventually([&] { return pool.seen() == 0; }));
  }());
}

TEST(ServersE2e, BackendLeftInsideBeginIsResetAndComesBackIdle) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "reset", .initial = 1, .max = 2});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    EXPECT_TRUE(co_await pool.take_in(1));
    auto client = rt::spawn(never_ends());
    auto taken = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;
    const auto id = taken->backend.id;
    EXPECT_FALSE((co_await run(taken->backend, "BEGIN; CREATE TEMP TABLE t(x int)")).has_value());
    EXPECT_EQ(pool.seen("idle in transaction"), 1u);

    server.return_back(pool::Put{std::move(taken->backend), true, false});
    EXPECT_TRUE(co_await pool.take_in(1));  // the reset task's give-back
    EXPECT_EQ(server.master.shared()->idle_count(), 1u);
    EXPECT_EQ(pool.seen("idle"), 1u);

    // The same backend, out of its transaction: the temporary table is gone.
    auto again = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(again.has_value());
    if (!again) co_return;
    EXPECT_EQ(again->backend.id, id);
    auto missing = co_await run(again->backend, "SELECT * FROM t");
    EXPECT_TRUE(missing.has_value() && missing->sql_error.has_value());
    client.abort();
  }());
}

// Given back with a request still running: it is cancelled, the error and
// ReadyForQuery it still owes are read past, and the very same backend
// comes back to the pool, answering the next query. (A backend inside an
// extended-protocol sequence never comes to the reset: its session closes
// it.)
TEST(ServersE2e, ResetReadsPastWhatACancelledRequestOwes) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "stuck", .initial = 1, .max = 1});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    CO_ASSERT(co_await pool.take_in(1));
    auto client = rt::spawn(never_ends());
    auto taken = server.try_pop(false, client.abort_handle());
    CO_ASSERT(taken.has_value());
    const auto id = taken->backend.id;

    std::array<std::uint8_t, 4096> buffer{};
    auto running = co_await sq::QueryExchange::send(taken->backend.connection, buffer, "SELECT pg_sleep(60)");
    CO_ASSERT(running.has_value());
    CO_ASSERT(co_await eventually([&] { return pool.seen("active") == 1; }));
    server.return_back(pool::Put{.backend = std::move(taken->backend), .cancel = true, .ready_pending = 1});
    CO_ASSERT(co_await pool.take_in(1));
    auto again = server.try_pop(false, client.abort_handle());
    CO_ASSERT(again.has_value());
    EXPECT_EQ(again->backend.id, id);
    EXPECT_FALSE((co_await run(again->backend, "SELECT 1")).has_value());
    EXPECT_EQ(pool.seen(), 1u);
    client.abort();
  }());
}

TEST(ServersE2e, LongSleepIsCancelled) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "cancel", .initial = 2, .max = 2});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    EXPECT_TRUE(co_await pool.take_in(2));
    auto client = rt::spawn(never_ends());
    auto taken = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;

    std::array<std::uint8_t, 4096> buffer{};
    auto exchange = co_await sq::QueryExchange::send(taken->backend.connection, buffer, "SELECT pg_sleep(60)");
    EXPECT_TRUE(exchange.has_value());
    if (!exchange) co_return;
    EXPECT_TRUE(co_await eventually([&] { return pool.seen("active") == 1; }));
    EXPECT_TRUE(co_await server::cancel::cancel_request(taken->backend, 10s, false));
    auto answer = co_await exchange->finish();
    EXPECT_FALSE(answer.has_value());
    if (answer) co_return;
    EXPECT_TRUE(answer.error().sql_error.has_value());
    if (answer.error().sql_error) {
      EXPECT_EQ(answer.error().sql_error->sqlstate_code.code(), "57014");
    }

    // Given back while a request still runs: it is cancelled and the backend
    // never returns to the pool with the request's answer unread.
    auto second = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(second.has_value());
    if (!second) co_return;
    auto running = co_await sq::QueryExchange::send(second->backend.connection, buffer, "SELECT pg_sleep(60)");
    EXPECT_TRUE(running.has_value());
    EXPECT_TRUE(co_await eventually([&] { return pool.seen("active") == 1; }));
    server.return_back(pool::Put{.backend = std::move(second->backend), .cancel = true, .ready_pending = 1});
    EXPECT_TRUE(co_await eventually([&] { return pool.seen("active") == 0; }));
    EXPECT_EQ(server.master.shared()->given_away_count(), 1u);
    client.abort();
  }());
}

// Backends PostgreSQL terminated while they sat idle are never handed out:
// a take drops them (no reset, no down report: one terminated backend says
// nothing of its server) and takes a live one, or none. A backend with only
// a notification waiting is handed out as before, the notification intact.
TEST(ServersE2e, TakeSkipsBackendsEndedWhileIdle) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    // No heart-beat check within the test: the take alone must see the ends.
    Pool pool({.application = "ended_idle", .initial = 3, .max = 3, .heart_beat_interval = std::chrono::hours(1)});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    CO_ASSERT(co_await pool.take_in(3));
    auto client = rt::spawn(never_ends());
    // Ended also when a check below gives up early.
    struct AbortAtEnd {
      rt::JoinHandle<void>& task;
      ~AbortAtEnd() { task.abort(); }
    } abort_at_end{client};

    // The survivor, told apart by its process id.
    auto kept = server.try_pop(false, client.abort_handle());
    CO_ASSERT(kept.has_value());
    const auto kept_id = kept->backend.id;
    const auto kept_pid = kept->backend.cancel_request->process_id;
    server.return_back(pool::Put{std::move(kept->backend), false, false});
    // Idle well past the time after which a take looks at each backend
    // itself, whatever the workers' reactors have handled yet (this
    // coroutine blocks its worker while it asks the server).
    CO_ASSERT(co_await eventually([&] {
      return PgEnvironment::cluster().query_value(
                 "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + pool.application +
                 "' AND state = 'idle' AND clock_timestamp() - state_change > interval '100 ms'") == "3";
    }));
    PgEnvironment::cluster().exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
                                  pool.application + "' AND pid <> " + std::to_string(kept_pid));
    CO_ASSERT(co_await eventually([&] { return pool.seen() == 1; }));

    // The two dead ones come first in the queue; the take hands out the live one.
    auto taken = server.try_pop(false, client.abort_handle());
    CO_ASSERT(taken.has_value());
    EXPECT_EQ(taken->backend.id, kept_id);
    EXPECT_FALSE((co_await run(taken->backend, "SELECT 1")).has_value());
    EXPECT_EQ(server.master.connections_count(), 1u);
    EXPECT_EQ(server.master.shared()->given_away_count(), 1u);
    // Nothing more idle: the handle comes back, nothing dead is handed out.
    EXPECT_FALSE(server.try_pop(false, client.abort_handle()).has_value());
    // No down report, and nothing given back through the manager.
    for (auto report = pool.reports.try_recv(); report; report = pool.reports.try_recv()) {
      EXPECT_FALSE(report->down);
    }
    EXPECT_FALSE(pool.puts.try_recv().has_value());

    // A notification waiting on an idle backend: handed out as before.
    EXPECT_FALSE((co_await run(taken->backend, "LISTEN ended_idle_channel")).has_value());
    PgEnvironment::cluster().exec("NOTIFY ended_idle_channel");
    CO_ASSERT(co_await eventually([&] { return taken->backend.connection.input_pending(); }));
    server.return_back(pool::Put{std::move(taken->backend), false, false});
    auto notified = server.try_pop(false, client.abort_handle());
    CO_ASSERT(notified.has_value());
    EXPECT_EQ(notified->backend.id, kept_id);
    std::array<std::uint8_t, 1024> buffer{};
    auto message = co_await protocol::async_load::load_packet<protocol::packet_kind::backend::BackendPacket>(
        notified->backend.connection, std::span<std::uint8_t>(buffer));
    CO_ASSERT(message.has_value());
    EXPECT_EQ(message->kind, protocol::packet_kind::backend::BackendPacket::NotificationResponse);
  }());
}

TEST(ServersE2e, HeartBeatNoticesATerminatedBackend) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "heartbeat", .initial = 2, .max = 2, .heart_beat_interval = 100ms});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    EXPECT_TRUE(co_await pool.take_in(2));
    const auto pids = pool.pids();
    EXPECT_EQ(pids.size(), 2u);
    PgEnvironment::cluster().exec("SELECT pg_terminate_backend(" + *pids.begin() + ")");
    EXPECT_TRUE(co_await pool.down_reported());
    EXPECT_TRUE(co_await eventually([&] { return server.master.connections_count() == 1; }));
    EXPECT_EQ(pool.pids(), std::set<std::string>{*pids.rbegin()});
    // The live one keeps passing its checks.
    co_await rt::sleep(300ms);
    EXPECT_EQ(server.master.shared()->idle_count() + server.master.shared()->checking(), 1u);
  }());
}

// A configuration reload that changes a setting clients are told reaches
// every session in a ParameterStatus before the ReadyForQuery of the next
// statement it reads: for an idle pooled backend the heart-beat's. The check
// passes and the backend goes to the pool manager with what it heard, the
// same connection.
TEST(ServersE2e, HeartBeatHearsAReloadAndTheBackendsStay) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    test_support::ServerTimeZone zone{120s};
    Pool pool({.application = "reload", .initial = 2, .max = 2, .heart_beat_interval = 100ms});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    CO_ASSERT(co_await pool.take_in(2));
    const auto pids = pool.pids();
    CO_ASSERT(pids.size() == 2u);

    CO_ASSERT(zone.set("Europe/Berlin"));
    std::set<std::size_t> heard;
    while (heard.size() < 2) {
      auto put = co_await rt::timeout(30s, pool.puts.recv());
      CO_ASSERT(put && *put);
      auto& backend = (**put).backend;
      EXPECT_EQ(time_zone_of(backend), "Europe/Berlin");
      EXPECT_TRUE(time_zone_fresh(backend));
      EXPECT_FALSE(backend.is_down());
      EXPECT_TRUE(heard.insert(backend.id.value()).second) << "told twice";
      backend.fresh = 0;
      server.return_back(std::move(**put));
    }
    EXPECT_EQ(pool.pids(), pids);
    for (auto report = pool.reports.try_recv(); report; report = pool.reports.try_recv()) {
      EXPECT_FALSE(report->down);
    }
    // They keep passing their checks, back in the pool.
    const auto now = PgEnvironment::cluster().query_value("SELECT clock_timestamp()::text");
    CO_ASSERT(now.has_value());
    CO_ASSERT(co_await eventually([&] {
      return PgEnvironment::cluster().query_value(
                 "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'reload' AND query = 'SELECT true' "
                 "AND state = 'idle' AND state_change > '" +
                 *now + "'::timestamptz") == "2";
    }));
    EXPECT_EQ(pool.pids(), pids);
  }());
}

// A promotion reaches a standby's sessions the same way: in_hot_standby
// turns off in the report of the next statement each reads.
TEST(ServersE2e, HeartBeatHearsAPromotionAndTheBackendsStay) {
  auto standby = PgCluster::start_standby_of(PgEnvironment::cluster());
  rt::Runtime runtime(4);
  runtime.block_on([](PgCluster* standby) -> rt::Task<void> {
    Pool pool({.application = "promoted", .cluster = standby, .initial = 2, .max = 2,
               .heart_beat_interval = 100ms});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    CO_ASSERT(co_await pool.take_in(2));
    const auto pids = pool.pids();
    CO_ASSERT(pids.size() == 2u);

    standby->promote();
    std::set<std::size_t> heard;
    while (heard.size() < 2) {
      auto put = co_await rt::timeout(30s, pool.puts.recv());
      CO_ASSERT(put && *put);
      auto& backend = (**put).backend;
      CO_ASSERT(backend.reported != nullptr);
      EXPECT_FALSE(backend.reported->hot_standby());
      EXPECT_NE(backend.fresh & server::reported_parameters::name_bit(
                                    *server::reported_parameters::index_of("in_hot_standby")),
                0);
      EXPECT_TRUE(heard.insert(backend.id.value()).second) << "told twice";
      backend.fresh = 0;
      server.return_back(std::move(**put));
    }
    EXPECT_EQ(pool.pids(), pids);
    for (auto report = pool.reports.try_recv(); report; report = pool.reports.try_recv()) {
      EXPECT_FALSE(report->down);
    }
  }(standby.get()));
}

// A reset that discards the session hears what the server reports in it:
// after DISCARD ALL the session holds what a login gets, the reload's value
// included, whatever the client had SET. A reset that only rolls back hears
// nothing: what it reports may be a value a client SET.
TEST(ServersE2e, ResetHearsTheServersValuesOnlyWhenItDiscardsTheSession) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    test_support::ServerTimeZone zone{120s};
    Pool pool({.application = "reset_hears", .initial = 1, .max = 1, .heart_beat_interval = std::chrono::hours(1)});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    CO_ASSERT(co_await pool.take_in(1));
    auto client = rt::spawn(never_ends());
    struct AbortAtEnd {
      rt::JoinHandle<void>& task;
      ~AbortAtEnd() { task.abort(); }
    } abort_at_end{client};

    auto taken = server.try_pop(false, client.abort_handle());
    CO_ASSERT(taken.has_value());
    const std::string login_zone = time_zone_of(taken->backend);
    EXPECT_FALSE((co_await run(taken->backend, "SET timezone = 'Asia/Tokyo'")).has_value());
    EXPECT_FALSE((co_await run(taken->backend, "BEGIN; SET LOCAL timezone = 'America/Lima'")).has_value());
    // The ROLLBACK reports the client's Asia/Tokyo: not heard.
    server.return_back(pool::Put{.backend = std::move(taken->backend), .reset = true});
    auto put = co_await rt::timeout(30s, pool.puts.recv());
    CO_ASSERT(put && *put);
    EXPECT_EQ((**put).backend.fresh, 0u);
    EXPECT_EQ(time_zone_of((**put).backend), login_zone);
    server.return_back(std::move(**put));

    CO_ASSERT(zone.set("Europe/Berlin"));
    taken = server.try_pop(false, client.abort_handle());
    CO_ASSERT(taken.has_value());
    // Once the backend has taken the reload in, the client's own value still
    // holds; the server's is what a reset would bring back.
    const auto deadline = rt::Clock::now() + 60s;
    std::string reset_value;
    while ((reset_value = co_await value_of(taken->backend,
                                            "SELECT reset_val FROM pg_settings WHERE name = 'TimeZone'")) !=
               "Europe/Berlin" &&
           rt::Clock::now() < deadline) {
      co_await rt::sleep(20ms);
    }
    CO_ASSERT(reset_value == "Europe/Berlin");
    EXPECT_EQ(co_await value_of(taken->backend, "SHOW timezone"), "Asia/Tokyo");
    server.return_back(pool::Put{.backend = std::move(taken->backend), .discard = true});
    put = co_await rt::timeout(30s, pool.puts.recv());
    CO_ASSERT(put && *put);
    EXPECT_TRUE(time_zone_fresh((**put).backend));
    EXPECT_EQ(time_zone_of((**put).backend), "Europe/Berlin");
    server.return_back(std::move(**put));
    auto again = server.try_pop(false, client.abort_handle());
    CO_ASSERT(again.has_value());
    EXPECT_EQ(co_await value_of(again->backend, "SHOW timezone"), "Europe/Berlin");
  }());
}

TEST(ServersE2e, LifetimeExpiryReplacesBackends) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "lifetime", .initial = 2, .min = 2, .max = 4, .heart_beat_interval = 100ms,
               .lifetime = 1s});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    EXPECT_TRUE(co_await pool.take_in(2));
    const auto first = pool.pids();

    // Idle ones are dropped by the heart-beat once they are too old.
    EXPECT_TRUE(co_await eventually([&] { return server.master.connections_count() == 0; }));
    EXPECT_TRUE(co_await eventually([&] { return pool.seen() == 0; }));
    // The periodic request for the minimum brings new ones.
    EXPECT_EQ(co_await server.enqueue_connections(0, 0), 2u);
    EXPECT_TRUE(co_await pool.take_in(2));
    const auto second = pool.pids();
    EXPECT_EQ(second.size(), 2u);
    for (const auto& pid : second) EXPECT_EQ(first.count(pid), 0u);

    // One held by a client past its lifetime is dropped when it comes back.
    auto client = rt::spawn(never_ends());
    auto taken = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;
    co_await rt::sleep_until(taken->backend.deadline);
    server.return_back(pool::Put{std::move(taken->backend), false, false});
    EXPECT_EQ(server.master.shared()->given_away_count(), 0u);
    EXPECT_TRUE(co_await eventually([&] { return pool.seen() <= 1; }));
    client.abort();
  }());
}

TEST(ServersE2e, SwitchOverToTheSameAddressReopensEverything) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "switch", .initial = 2, .max = 4});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    EXPECT_TRUE(co_await pool.take_in(2));
    const auto before = pool.pids();
    auto client = rt::spawn(never_ends());
    auto taken = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(taken.has_value());

    auto [reporter, reports] = cluster::up_down_reporter::UpDownReporter::channel();
    co_await server.switch_over(address_of(PgEnvironment::cluster()), reporter);
    // The holder was aborted; the idle one closed; max(active 1, initial 2) asked for.
    auto joined = co_await client.join();
    EXPECT_FALSE(joined.has_value());
    EXPECT_TRUE(server.up_down_reporter.same_channel(reporter));
    EXPECT_TRUE(co_await pool.take_in(2));
    if (taken) server.return_back(pool::Put{std::move(taken->backend), false, false});
    EXPECT_TRUE(co_await eventually([&] { return pool.seen() == 3; }));
    EXPECT_EQ(server.master.shared()->idle_count(), 3u);
    std::size_t kept = 0;
    for (const auto& pid : pool.pids()) kept += before.count(pid);
    EXPECT_EQ(kept, 1u);  // only the backend the client held
  }());
}

// Runs last: the cluster goes away and comes back.
TEST(ServersE2e, ServerStoppedAndStartedAgain) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> rt::Task<void> {
    Pool pool({.application = "restart",
               .initial = 1,
               .min = 1,
               .max = 2,
               .heart_beat_interval = 100ms,
               .back_off = {.max_wait_at = 2, .min_wait = 100ms, .max_wait = 200ms}});
    auto& server = *pool.server;
    co_await server.enqueue_initial_connections();
    EXPECT_TRUE(co_await pool.take_in(1));

    PgEnvironment::cluster().stop_server();
    // The heart-beat finds the idle backend dead and reports the server down.
    EXPECT_TRUE(co_await pool.down_reported());
    EXPECT_TRUE(co_await eventually([&] { return server.master.connections_count() == 0; }));

    // An attempt now is refused and retried until the server is back.
    EXPECT_EQ(co_await server.enqueue_connections(0, 0), 1u);
    EXPECT_TRUE(co_await pool.down_reported());
    PgEnvironment::cluster().start_again();
    EXPECT_TRUE(co_await pool.take_in(1));
    EXPECT_EQ(server.master.shared()->idle_count(), 1u);
    EXPECT_EQ(pool.seen("idle"), 1u);
  }());
}

}  // namespace
}  // namespace servers_pool
