// Servers over socket-pair backends: which instance serves a take, how the
// replica set changes, how many connections a request starts, and what
// happens to a backend given back.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/log_capture.hpp"
#include "pool_fixture.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/heart_beat.hpp"
#include "servers_pool/server/reset.hpp"
#include "servers_pool/server/server.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using pool_fixture::BackendFactory;
using pool_fixture::tcp;
using server::BackendType;
using server::Server;

rt::Task<void> server_never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

// A server with its channels, made on the runtime.
struct TestServer {
  BackendFactory factory = BackendFactory::make();
  stats::Statistics statistics;
  rt::mpsc::Receiver<pool::Put> puts;
  std::optional<Server> server;

  TestServer(server::server_address::ServerAddress master, std::optional<server::ReplicaSet> replicas,
             pool_fixture::Counts counts, config::global::ServerGlobalConfig global = pool_fixture::default_global(),
             back_off::BackOffConfig back_off = {}) {
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    puts = std::move(put_rx);
    auto backends = statistics.backends();
    server.emplace(std::move(master), replicas, pool_fixture::make_settings(counts, global, back_off),
                   std::move(backends), std::move(put_tx), factory.reporter);
    rt::spawn(stats::Statistics::run(std::move(statistics)));
  }

  // An idle backend of the instance at `address`.
  pool_fixture::PeerSocket add_idle(const boost::asio::any_io_executor& ex,
                                    const server::server_address::ServerAddress& address) {
    auto pair = factory.make_backend(ex, address, server->id());
    server->return_back(pool::Put{std::move(pair.backend), false, false});
    return std::move(pair.peer);
  }
};

TEST(Server, TakesRotateOverReplicasAndFallBackToTheMaster) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  runtime.block_on([](base::testing::LogCapture& logs) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto master = tcp("127.0.0.1:5432");
    const auto r1 = tcp("10.0.0.1:5432");
    const auto r2 = tcp("10.0.0.2:5432");
    TestServer t(master, server::ReplicaSet{r1, r2}, {});
    auto& server = *t.server;
    std::vector<pool_fixture::PeerSocket> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(t.add_idle(ex, r1));
      peers.push_back(t.add_idle(ex, r2));
    }
    peers.push_back(t.add_idle(ex, r2));
    peers.push_back(t.add_idle(ex, master));
    auto client = rt::spawn(server_never_ends());

    std::vector<server::server_address::ServerAddress> served;
    std::vector<server::TakenBackend> held;
    for (int i = 0; i < 4; ++i) {
      auto taken = server.try_pop(true, client.abort_handle());
      EXPECT_TRUE(taken.has_value());
      if (!taken) co_return;
      EXPECT_EQ(taken->backend_type, BackendType::Replica);
      EXPECT_TRUE(taken->for_replica);
      served.push_back(taken->backend.address);
      held.push_back(std::move(*taken));
    }
    // Alternating between the two replicas.
    EXPECT_NE(served[0], served[1]);
    EXPECT_EQ(served[0], served[2]);
    EXPECT_EQ(served[1], served[3]);

    // With one replica down every other try is skipped, and the other still
    // serves the take within the same call.
    auto& down_one = server.replicas.find(r1).value();
    down_one.down = true;
    for (int i = 0; i < 2; ++i) {
      auto taken = server.try_pop(true, client.abort_handle());
      EXPECT_TRUE(taken.has_value());
      if (!taken) co_return;
      EXPECT_EQ(taken->backend.address, r2);
      held.push_back(std::move(*taken));
    }
    EXPECT_FALSE(logs.messages(base::log::Level::Debug, "servers_pool::server").empty());

    // r2 is empty now and r1 is down: the master serves, as Master.
    auto taken = server.try_pop(true, client.abort_handle());
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;
    EXPECT_EQ(taken->backend_type, BackendType::Master);
    EXPECT_EQ(taken->backend.address, master);
    held.push_back(std::move(*taken));

    // Nothing idle on the master, and then the master down as well.
    auto none = server.try_pop(false, client.abort_handle());
    EXPECT_FALSE(none.has_value());
    server.master.down = true;
    down_one.down = false;
    auto skipped = server.try_pop(false, client.abort_handle());
    EXPECT_FALSE(skipped.has_value());
    const auto debug = logs.messages(base::log::Level::Debug, "servers_pool::server");
    EXPECT_EQ(debug.back(), "master is down, skip");

    // The given-away gauge's source: every backend of r2 is out.
    EXPECT_EQ(server.replicas.find(r2).value().shared()->given_away_count(), 4u);
    EXPECT_EQ(server.replicas.find(r2).value().shared()->idle_count(), 0u);
    EXPECT_EQ(fmt::format("{}", BackendType::Replica), "Replica");
    client.abort();
    std::move(server).terminate();
  }(logs));
}

TEST(Server, ReplicaUpdatesKeepInstancesByAddress) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto r1 = tcp("10.0.0.1:5432");
    const auto r2 = tcp("10.0.0.2:5432");
    TestServer none(tcp("127.0.0.1:5432"), std::nullopt, {});
    TestServer empty(tcp("127.0.0.1:5432"), server::ReplicaSet{}, {});
    EXPECT_TRUE(none.server->replicas.empty());
    EXPECT_TRUE(empty.server->replicas.empty());
    // Routed to replicas without any: the master serves.
    auto master_peer = none.add_idle(ex, tcp("127.0.0.1:5432"));
    auto client = rt::spawn(server_never_ends());
    auto taken = none.server->try_pop(true, client.abort_handle());
    EXPECT_TRUE(taken.has_value() && taken->backend_type == BackendType::Master);

    TestServer t(tcp("127.0.0.1:5432"), server::ReplicaSet{r1, r2}, {});
    auto& server = *t.server;
    auto p1 = t.add_idle(ex, r1);
    auto p2 = t.add_idle(ex, r2);
    const auto* state1 = server.replicas.find(r1).value().shared().get();

    server.update_replicas(server::ReplicaSet{r1, r2});
    EXPECT_EQ(server.replicas.size(), 2u);
    EXPECT_EQ(server.replicas.find(r1).value().shared().get(), state1);
    EXPECT_EQ(server.replicas.find(r1).value().shared()->idle_count(), 1u);

    // r2 leaves: only its instance is closed.
    server.update_replicas(server::ReplicaSet{r1});
    EXPECT_EQ(server.replicas.size(), 1u);
    std::array<std::uint8_t, 1> byte{};
    auto [ec, n] = co_await boost::asio::async_read(p2, boost::asio::buffer(byte),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_EQ(server.replicas.find(r1).value().shared()->idle_count(), 1u);

    server.update_replicas(std::nullopt);
    EXPECT_TRUE(server.replicas.empty());
    client.abort();
  }());
}

TEST(ServerInstance, NamesFromAddresses) {
  using server::instance::ServerInstance;
  EXPECT_EQ(ServerInstance::instance_name(tcp("10.0.0.5:5432")), "10_0_0_5:5432");
  EXPECT_EQ(ServerInstance::instance_name(tcp("[::1]:5432")), "[::1]:5432");
  EXPECT_EQ(ServerInstance::instance_name(tcp("db.example.com:5432")), "db_example_com:5432");
  EXPECT_EQ(ServerInstance::instance_name(server::server_address::ServerAddress::Unix{"/run/pg/.s.PGSQL.5432"}),
            "/run/pg/_s_PGSQL_5432");
}

TEST(ServerInstance, ConnectionsToOpen) {
  struct Case {
    std::size_t current, requested, min, max, expected;
  };
  for (const Case& c : {
           Case{0, 1, 2, 10, 2},   // raised to the minimum
           Case{9, 5, 2, 10, 1},   // lowered to the maximum
           Case{10, 1, 2, 10, 0},  // at the maximum
           Case{3, 0, 5, 5, 2},    // below the minimum without a request
           Case{0, 4, 8, 5, 5},    // the maximum wins over the minimum
           Case{5, SIZE_MAX, 0, 7, 2},  // saturating
       }) {
    EXPECT_EQ(server::instance::connections_to_open(c.current, c.requested, c.min, c.max), c.expected)
        << c.current << " + " << c.requested << " in [" << c.min << ", " << c.max << "]";
  }
}

// Attempts against a port that refuses stay in their back-off wait, so the
// counts of a request can be read off the instances.
TEST(Server, RequestsAreSpreadAndClampedByTheCounts) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    back_off::BackOffConfig slow{.max_wait_at = 5, .min_wait = std::chrono::hours(1), .max_wait = std::chrono::hours(1)};
    {
      TestServer t(tcp("127.0.0.1:1"), std::nullopt, {.initial = 0, .min = 2, .max = 10}, pool_fixture::default_global(), slow);
      auto& server = *t.server;
      EXPECT_EQ(co_await server.enqueue_connections(1, 0), 2u);
      EXPECT_EQ(server.master.connections_count(), 2u);
      EXPECT_EQ(co_await server.enqueue_connections(7, 0), 7u);
      EXPECT_EQ(co_await server.enqueue_connections(5, 0), 1u);
      EXPECT_EQ(co_await server.enqueue_connections(1, 0), 0u);
      EXPECT_EQ(server.master.active_connections(), 10u);
      EXPECT_FALSE(server.has_connections());  // attempts do not count
      server.disable();
      EXPECT_EQ(server.master.connections_count(), 0u);
      EXPECT_EQ(co_await server.enqueue_connections(1, 0), 0u);
      co_await server.enqueue_initial_connections();
      EXPECT_EQ(server.master.connections_count(), 0u);
    }
    {
      const server::ReplicaSet three{tcp("127.0.0.2:1"), tcp("127.0.0.3:1"), tcp("127.0.0.4:1")};
      TestServer t(tcp("127.0.0.1:1"), three, {.initial = 0, .min = 0, .max = 10}, pool_fixture::default_global(), slow);
      auto& server = *t.server;
      EXPECT_EQ(co_await server.enqueue_connections(1, 0), 4u);  // each replica 1, the master 1
      for (auto it = server.replicas.begin(); it != server.replicas.end(); ++it) {
        EXPECT_EQ(it.value().connections_count(), 1u);
      }
      EXPECT_EQ(co_await server.enqueue_connections(0, 7), 6u);  // each replica 2, the master none
      for (auto it = server.replicas.begin(); it != server.replicas.end(); ++it) {
        EXPECT_EQ(it.value().connections_count(), 3u);
      }
      EXPECT_EQ(server.master.connections_count(), 1u);
      std::move(server).terminate();
    }
    {
      TestServer t(tcp("127.0.0.1:1"), std::nullopt, {.initial = 5, .min = 0, .max = 10}, pool_fixture::default_global(), slow);
      co_await t.server->enqueue_initial_connections();
      EXPECT_EQ(t.server->master.connections_count(), 5u);
      co_await t.server->enqueue_initial_connections();
      EXPECT_EQ(t.server->master.connections_count(), 5u);
      std::move(*t.server).terminate();
    }
  }());
}

TEST(Server, GiveBackWithoutFlagsGoesToTheBackOfTheIdleQueue) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  runtime.block_on([](base::testing::LogCapture& logs) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto master = tcp("127.0.0.1:5432");
    TestServer t(master, std::nullopt, {});
    auto& server = *t.server;
    auto p1 = t.add_idle(ex, master);
    auto p2 = t.add_idle(ex, master);
    auto client = rt::spawn(server_never_ends());
    auto taken = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;
    const auto id = taken->backend.id;
    EXPECT_EQ(server.master.shared()->given_away_count(), 1u);

    const auto before = std::chrono::steady_clock::now();
    server.return_back(pool::Put{std::move(taken->backend), false, false});
    EXPECT_EQ(server.master.shared()->given_away_count(), 0u);
    EXPECT_EQ(server.master.shared()->idle_count(), 2u);
    // Its expiration lies between 48 s and 72 s ahead (60 s ± 20 %).
    auto again = server.try_pop(false, client.abort_handle());  // the other one first
    auto last = server.try_pop(false, client.abort_handle());
    EXPECT_TRUE(again.has_value() && last.has_value());
    if (!again || !last) co_return;
    EXPECT_NE(again->backend.id, id);
    EXPECT_EQ(last->backend.id, id);
    EXPECT_GE(last->backend.expiration, before + 48s);
    EXPECT_LE(last->backend.expiration, std::chrono::steady_clock::now() + 72s);
    const auto debug = logs.messages(base::log::Level::Debug, "servers_pool::server::instance");
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(),
                            [](const std::string& m) { return m.starts_with("Returning a backend at"); }));
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) {
      return m.find("to the pool (expiration = Instant { tv_sec: ") != std::string::npos;
    }));

    // A backend made for an address this server no longer has is closed.
    auto stray = t.factory.make_backend(ex, tcp("10.9.9.9:5432"), server.id());
    server.return_back(pool::Put{std::move(stray.backend), false, false});
    EXPECT_TRUE(logs.contains("Dropping connection made before the server switch"));
    EXPECT_EQ(server.master.shared()->idle_count(), 0u);
    client.abort();
  }(logs));
}

// The test's end of a reset: reads the `expected` bytes the reset sends,
// answers `answer`.
rt::Task<std::string> serve_rollback(pool_fixture::PeerSocket& peer, std::size_t expected, std::string answer) {
  std::string query(expected, '\0');
  auto [ec, n] = co_await boost::asio::async_read(peer, boost::asio::buffer(query),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::string();
  co_await boost::asio::async_write(peer, boost::asio::buffer(answer), boost::asio::use_awaitable);
  co_return query;
}

std::string server_message(char kind, std::string body) {
  const auto len = static_cast<std::uint32_t>(body.size() + 4);
  std::string out(1, kind);
  out += static_cast<char>(len >> 24);
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  return out + body;
}

TEST(Reset, AnswersDecideTheBackend) {
  const std::string rollback = server_message('Q', std::string("ROLLBACK\0", 9));
  const std::string discard = server_message('Q', std::string("DISCARD ALL\0", 12));
  const std::string copy_fail = server_message('f', std::string("client connection closed\0", 25));
  const std::string complete = server_message('C', std::string("ROLLBACK\0", 9));
  const std::string discarded = server_message('C', std::string("DISCARD ALL\0", 12));
  const std::string idle = server_message('Z', "I");
  const std::string notice = server_message('N', std::string("SWARNING\0C25P01\0Mthere is no transaction in progress\0\0", 55));
  const std::string param = server_message('S', std::string("a\0b\0", 4));
  const std::string cancelled =
      server_message('E', std::string("SERROR\0C57014\0Mcanceling statement due to user request\0\0", 56));
  const std::string copy_failed =
      server_message('E', std::string("SERROR\0C57014\0MCOPY from stdin failed\0\0", 40));
  // NotificationResponse: process id, channel, payload of 7,999 bytes.
  const std::string long_notification =
      server_message('A', std::string("\0\0\x12\x67jobs\0", 9) + std::string(7999, 'p') + '\0');
  const std::string long_notice =
      server_message('N', std::string("SNOTICE\0C00000\0M", 16) + std::string(3000, 'n') + std::string("\0\0", 2));
  const std::string long_row = server_message('D', std::string("\0\1\0\0\x07\xd0", 6) + std::string(2000, 'r'));
  const std::string long_error =
      server_message('E', std::string("SERROR\0C23505\0M", 15) + std::string(4000, 'k') + std::string("\0\0", 2));
  const server::reset::Plan plain{};
  const server::reset::Plan owes_two{.cancel = false, .ready_pending = 2};
  const server::reset::Plan copying{.cancel = true, .ready_pending = 1, .copy_in = pool::CopyIn::Query};
  const server::reset::Plan copying_extended{.cancel = true, .copy_in = pool::CopyIn::Execute};
  const server::reset::Plan session{.discard = true};
  const server::reset::Plan session_only{.rollback = false, .discard = true};
  struct Case {
    const char* name;
    server::reset::Plan plan;
    std::string sent;    // what the reset must send
    std::string answer;  // what the server answers
    bool pooled;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"idle", plain, rollback, notice + param + complete + idle, true, "Reset complete for backend at"},
      {"still in a transaction", plain, rollback, complete + server_message('Z', "T"), false,
       "Received unexpected ready status Transaction from"},
      {"failed", plain, rollback, complete + server_message('Z', "E"), false,
       "Received unexpected ready status Failed from"},
      {"empty status", plain, rollback, complete + server_message('Z', ""), false,
       "Invalid length for ready-for-query: 0"},
      {"unknown status", plain, rollback, complete + server_message('Z', "X"), false,
       "Received unknown ready status X from"},
      {"unknown message", plain, rollback, complete + std::string("\x01\0\0\0\4", 5), false,
       "Received invalid packet from"},
      {"no completion", plain, rollback, idle, false, "Received ready-for-query before command-complete!"},
      {"another completion", plain, rollback, server_message('C', std::string("SELECT 1\0", 9)) + idle, false,
       "Received an unexpected completion SELECT 1"},
      // What the client's requests still had coming is read past, by count:
      // a completion tagged ROLLBACK among it is the client's, not ours.
      {"owed answers", owes_two, rollback,
       cancelled + idle + complete + server_message('Z', "T") + complete + idle, true,
       "Reset complete for backend at"},
      {"owed answers, then ours failed", owes_two, rollback,
       cancelled + idle + complete + idle + complete + server_message('Z', "E"), false,
       "Received unexpected ready status Failed from"},
      {"a copy waiting for data", copying, copy_fail + rollback, copy_failed + idle + complete + idle, true,
       "Reset complete for backend at"},
      // Its failure ends the copy; only a Sync ends the sequence.
      {"a copy Execute started", copying_extended, copy_fail + server_message('S', "") + rollback,
       copy_failed + idle + complete + idle, true, "Reset complete for backend at"},
      {"session state", session, rollback + discard, notice + complete + idle + param + discarded + idle, true,
       "Reset complete for backend at"},
      {"session state, the discard refused", session, rollback + discard,
       complete + idle + server_message('E', std::string("SERROR\0C25001\0Mno\0\0", 20)) + idle, false,
       "Received ready-for-query before command-complete!"},
      {"session state of an idle backend", session_only, discard, discarded + idle, true,
       "Reset complete for backend at"},
      // Longer than the reset's buffer: a notification (its payload up to
      // 8,000 bytes) where PostgreSQL sends one (before the ReadyForQuery
      // that ends a transaction), a long notice, and the client's own late
      // row and error, are read past by their length.
      {"a long notification", plain, rollback, complete + long_notification + idle, true,
       "Reset complete for backend at"},
      {"long notifications in a session", session, rollback + discard,
       long_notification + complete + long_notification + idle + discarded + idle, true,
       "Reset complete for backend at"},
      {"a long notice", plain, rollback, long_notice + complete + idle, true, "Reset complete for backend at"},
      {"a long owed row and error", owes_two, rollback,
       long_row + idle + long_error + idle + complete + idle, true, "Reset complete for backend at"},
      // What the reset judges must still fit.
      {"a long completion", plain, rollback, server_message('C', std::string(2000, 'x') + '\0') + idle, false,
       "Received invalid packet from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime(1);
    base::testing::LogCapture logs;
    const bool pooled = runtime.block_on([](const Case& c) -> rt::Task<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto factory = BackendFactory::make();
      auto [put_tx, puts] = rt::mpsc::unbounded<pool::Put>();
      auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
      // Nothing serves cancels at that address: a reset that tries one fails.
      auto task = rt::spawn(server::reset::reset_task(std::move(pair.backend), put_tx, c.plan));
      const auto query = co_await serve_rollback(pair.peer, c.sent.size(), c.answer);
      EXPECT_EQ(query, c.sent);
      (void)co_await task.join();
      auto put = puts.try_recv();
      if (put) {
        EXPECT_TRUE(!put->reset && !put->cancel && !put->discard && put->copy_in == pool::CopyIn::None && put->ready_pending == 0);
      }
      co_return put.has_value();
    }(c));
    EXPECT_EQ(pooled, c.pooled) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    // Each answer decides at once; the reset's time limit is not what ended it.
    EXPECT_FALSE(logs.contains("No answer to `ROLLBACK`")) << c.log;
  }
}

// A server that ends the backend during its reset (an administrator's
// pg_terminate_backend, a restart) is no fault of the pooler's: the backend
// is closed with an INFO line that says so, carrying the FATAL's SQLSTATE
// and message where one came, and no ERROR. Whether the server read the
// reset's bytes before it closed decides whether this side sees the end of
// the stream or a reset of it; both are the server's close. A stream cut
// inside a message is still an invalid packet.
TEST(Reset, AServerThatClosesTheBackendIsDroppedWithItsReason) {
  const std::string rollback = server_message('Q', std::string("ROLLBACK\0", 9));
  const std::string complete = server_message('C', std::string("ROLLBACK\0", 9));
  const std::string message = "terminating connection due to administrator command";
  const std::string terminated =
      server_message('E', std::string("SFATAL\0VFATAL\0C57P01\0M", 22) + message + std::string("\0\0", 2));
  const std::string cancelled =
      server_message('E', std::string("SERROR\0C57014\0Mcanceling statement due to user request\0\0", 56));
  const std::string closed = ": the server closed it during its reset";
  const std::string with_fatal = closed + " (FATAL 57P01 \"" + message + "\")";
  const server::reset::Plan plain{};
  const server::reset::Plan owes_one{.cancel = false, .ready_pending = 1};
  struct Case {
    const char* name;
    server::reset::Plan plan;
    bool reads;          // the server reads the reset's bytes before it answers
    std::string answer;  // what it sends before it closes
    base::log::Level level;
    std::string log_end;  // how the reset's log line ends
  };
  const std::vector<Case> cases = {
      {"a FATAL, then the end", plain, true, terminated, base::log::Level::Info, with_fatal},
      // The request the client left runs; the server never reads ROLLBACK.
      {"a FATAL while a request runs, the reset unread", owes_one, false, terminated, base::log::Level::Info,
       with_fatal},
      {"an ERROR of the request, then a FATAL", owes_one, false, cancelled + terminated, base::log::Level::Info,
       with_fatal},
      {"a FATAL after our completion", plain, true, complete + terminated, base::log::Level::Info, with_fatal},
      {"the end alone", plain, true, "", base::log::Level::Info, closed},
      {"the end alone, the reset unread", plain, false, "", base::log::Level::Info, closed},
      {"the end inside a message", plain, true, complete + std::string("Z\0\0", 3), base::log::Level::Error,
       "Reading packet length error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime(1);
    base::testing::LogCapture logs;
    const bool pooled = runtime.block_on([](const Case& c, const std::string& sent) -> rt::Task<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto factory = BackendFactory::make();
      auto [put_tx, puts] = rt::mpsc::unbounded<pool::Put>();
      auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
      auto task = rt::spawn(server::reset::reset_task(std::move(pair.backend), put_tx, c.plan));
      constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
      if (c.reads) {
        std::string query(sent.size(), '\0');
        auto [ec, n] = co_await boost::asio::async_read(pair.peer, boost::asio::buffer(query), token);
        EXPECT_FALSE(ec);
        EXPECT_EQ(query, sent);
      } else {
        // The reset's bytes have come and stay unread.
        auto [ec] = co_await pair.peer.async_wait(pool_fixture::PeerSocket::wait_read, token);
        EXPECT_FALSE(ec);
      }
      co_await boost::asio::async_write(pair.peer, boost::asio::buffer(c.answer), boost::asio::use_awaitable);
      pair.peer.close();
      (void)co_await task.join();
      co_return puts.try_recv().has_value();
    }(c, rollback));
    EXPECT_FALSE(pooled);
    const auto lines = logs.messages(c.level, "servers_pool::server::reset");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& m) {
                              return m.ends_with(c.log_end) &&
                                     m.starts_with(c.level == base::log::Level::Info
                                                       ? "Dropping backend at 127.0.0.1:5432 (pid 4711,"
                                                       : "Received invalid packet from backend at 127.0.0.1:5432");
                            }))
        << testing::PrintToString(lines);
    if (c.level == base::log::Level::Info) {
      EXPECT_EQ(logs.messages(base::log::Level::Error, "servers_pool::server::reset"), std::vector<std::string>{});
    }
  }
}

// One backend that does not answer says nothing of its server: it is
// closed, and no take of that server is turned away for it.
TEST(Reset, SilentServerIsDroppedWithoutADownReport) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto [put_tx, puts] = rt::mpsc::unbounded<pool::Put>();
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    co_await server::reset::reset_task(std::move(pair.backend), put_tx, server::reset::Plan{}, 100ms);
    EXPECT_FALSE(puts.try_recv().has_value());
    EXPECT_FALSE(factory.reports.try_recv().has_value());
    std::array<std::uint8_t, 64> sink{};
    auto [ec, n] = co_await boost::asio::async_read(pair.peer, boost::asio::buffer(sink),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_EQ(ec, boost::asio::error::eof);  // ROLLBACK, then the close
    EXPECT_EQ(n, 14u);
  }());
  EXPECT_TRUE(logs.contains("No answer to `ROLLBACK` from backend at 127.0.0.1:5432"));
}

// An expired backend is dropped without a reset; one whose copy waits for
// data has the copy ended first (closed in the middle of it, the server
// would log a broken protocol) and is dropped when it comes back.
TEST(Reset, ExpiredBackendIsDroppedAfterACopyIsEnded) {
  struct Case {
    const char* name;
    pool::CopyIn copy_in;
    std::string sent;    // what the reset sends
    std::string answer;  // and the server's answer
  };
  const std::vector<Case> cases = {
      {"no copy", pool::CopyIn::None, "", ""},
      {"a copy waiting for data", pool::CopyIn::Query,
       server_message('f', std::string("client connection closed\0", 25)) +
           server_message('Q', std::string("ROLLBACK\0", 9)),
       server_message('E', std::string("SERROR\0C57014\0MCOPY from stdin failed\0\0", 40)) + server_message('Z', "I") +
           server_message('C', std::string("ROLLBACK\0", 9)) + server_message('Z', "I")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime(1);
    base::testing::LogCapture logs;
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      const auto master = tcp("127.0.0.1:5432");
      TestServer t(master, std::nullopt, {});
      auto pair = t.factory.make_backend(ex, master, t.server->id(), 4711, -1s);
      t.server->return_back(pool::Put{.backend = std::move(pair.backend),
                                      .reset = true,
                                      .cancel = c.copy_in != pool::CopyIn::None,
                                      .ready_pending = c.copy_in != pool::CopyIn::None ? 1u : 0u,
                                      .copy_in = c.copy_in});
      if (!c.sent.empty()) {
        EXPECT_EQ(co_await serve_rollback(pair.peer, c.sent.size(), c.answer), c.sent);
        auto back = co_await rt::timeout(30s, t.puts.recv());
        if (!back || !*back) {
          ADD_FAILURE() << "the reset sent nothing back";
          co_return;
        }
        t.server->return_back(std::move(**back));
      }
      std::array<std::uint8_t, 64> sink{};
      auto [ec, n] = co_await boost::asio::async_read(pair.peer, boost::asio::buffer(sink),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      EXPECT_EQ(ec, boost::asio::error::eof);
      EXPECT_EQ(n, 0u);  // nothing (more) was sent
      EXPECT_EQ(t.server->master.connections_count(), 0u);
    }(c));
    EXPECT_TRUE(logs.contains("Dropping too old backend at 127.0.0.1:5432"));
  }
}

TEST(HeartBeat, SilentServerFailsTheCheckWithinItsLimit) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    auto checked = co_await server::heart_beat::heart_beat(pair.backend, 100ms);
    EXPECT_FALSE(checked.has_value());
    if (checked) co_return;
    EXPECT_EQ(checked.error().kind, server::heart_beat::ErrorKind::TimedOut);
    EXPECT_EQ(checked.error().message, "No response to query SELECT true within 100ms");
  }());
}

}  // namespace
}  // namespace servers_pool
