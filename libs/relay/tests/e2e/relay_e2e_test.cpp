// The relay engine between real libpq clients and a real PostgreSQL 15:
// simple and extended queries, transactions, pipelines (also batches ended
// by a flush request), copies both ways, messages larger than the window,
// cancel requests, the client wait limit, and failures that must not run a
// batch twice.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "harness.hpp"
#include "pg_result.hpp"
#include "test_support/pg_environment.hpp"
#include "wire_client.hpp"

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using test_support::PgCluster;
using test_support::PgEnvironment;

const auto* const pg_env = PgEnvironment::install();

class RelayE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgEnvironment::cluster().exec("create table if not exists items (id int, note text)");
    PgEnvironment::cluster().exec("grant all on items to " + std::string(PgCluster::kTrustUser));
  }
  rt::Runtime runtime{2};
};

TEST_F(RelayE2E, SimpleExtendedAndTransactionsInSmartMode) {
  auto harness = Harness::start(runtime, {});
  {
    auto conn = test_support::pg_connect(harness->conninfo());
    EXPECT_EQ(one_value(conn.get(), "select 1 + 1"), "2");
    const char* params[] = {"41"};
    Result extended(PQexecParams(conn.get(), "select $1::int + 1", 1, nullptr, params, nullptr, nullptr, 0));
    ASSERT_EQ(extended.status(), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(extended.value(), "42");
    // Inside a transaction every statement sees the same backend.
    Result begin(PQexec(conn.get(), "begin"));
    const std::string pid = one_value(conn.get(), "select pg_backend_pid()");
    EXPECT_EQ(one_value(conn.get(), "select pg_backend_pid()"), pid);
    Result rollback(PQexec(conn.get(), "rollback"));
    EXPECT_EQ(rollback.status(), PGRES_COMMAND_OK);
    // Several statements in one Query.
    Result multi(PQexec(conn.get(), "select 1; select 2"));
    EXPECT_EQ(multi.value(), "2");
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(harness->outcomes().mu);
    return harness->outcomes().terminated == 1;
  }));
  std::lock_guard lock(harness->outcomes().mu);
  EXPECT_TRUE(harness->outcomes().errors.empty()) << harness->outcomes().errors.front();
}

TEST_F(RelayE2E, PipelinesAndBatchesEndedByAFlushRequest) {
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo());
  PGconn* c = conn.get();
  ASSERT_EQ(PQenterPipelineMode(c), 1);
  // Several Syncs in one go.
  for (int i = 1; i <= 3; ++i) {
    const std::string v = std::to_string(i);
    const char* params[] = {v.c_str()};
    ASSERT_EQ(PQsendQueryParams(c, "select $1::int * 10", 1, nullptr, params, nullptr, nullptr, 0), 1);
    ASSERT_EQ(PQpipelineSync(c), 1);
  }
  for (int i = 1; i <= 3; ++i) {
    Result r(PQgetResult(c));
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << PQerrorMessage(c);
    EXPECT_EQ(r.value(), std::to_string(i * 10));
    EXPECT_EQ(PQgetResult(c), nullptr);
    Result sync(PQgetResult(c));
    EXPECT_EQ(sync.status(), PGRES_PIPELINE_SYNC);
  }
  // A batch that asks for no ReadyForQuery: its answer still arrives.
  ASSERT_EQ(PQsendQueryParams(c, "select 'flushed'", 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
  ASSERT_EQ(PQsendFlushRequest(c), 1);
  ASSERT_EQ(PQflush(c), 0);
  {
    Result r(PQgetResult(c));
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << PQerrorMessage(c);
    EXPECT_EQ(r.value(), "flushed");
    EXPECT_EQ(PQgetResult(c), nullptr);
  }
  ASSERT_EQ(PQpipelineSync(c), 1);
  {
    Result sync(PQgetResult(c));
    EXPECT_EQ(sync.status(), PGRES_PIPELINE_SYNC);
  }
  ASSERT_EQ(PQexitPipelineMode(c), 1);
  // A 100 KB parameter.
  const std::string big(100 * 1024, 'b');
  const char* params[] = {big.c_str()};
  Result r(PQexecParams(c, "select length($1::text)", 1, nullptr, params, nullptr, nullptr, 0));
  ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << PQerrorMessage(c);
  EXPECT_EQ(r.value(), std::to_string(big.size()));
}

TEST_F(RelayE2E, CopiesBothWaysAlsoStartedByExecute) {
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo());
  PGconn* c = conn.get();
  PgEnvironment::cluster().exec("create table copied (n int, t text)");
  PgEnvironment::cluster().exec("grant all on copied to " + std::string(PgCluster::kTrustUser));
  // By Execute: the backend ignores the Sync sent with it until the copy ends.
  {
    Result start(PQexecParams(c, "copy copied from stdin", 0, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(start.status(), PGRES_COPY_IN) << PQerrorMessage(c);
    for (int i = 0; i < 1000; ++i) {
      const std::string row = std::to_string(i) + "\trow " + std::to_string(i) + "\n";
      ASSERT_EQ(PQputCopyData(c, row.data(), static_cast<int>(row.size())), 1);
    }
    ASSERT_EQ(PQputCopyEnd(c, nullptr), 1);
    Result done(PQgetResult(c));
    EXPECT_EQ(done.status(), PGRES_COMMAND_OK) << PQerrorMessage(c);
    EXPECT_EQ(PQgetResult(c), nullptr);
  }
  // By Query, a few MB.
  {
    Result start(PQexec(c, "copy copied from stdin"));
    ASSERT_EQ(start.status(), PGRES_COPY_IN) << PQerrorMessage(c);
    const std::string row = "7\t" + std::string(1000, 'x') + "\n";
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(PQputCopyData(c, row.data(), static_cast<int>(row.size())), 1);
    ASSERT_EQ(PQputCopyEnd(c, nullptr), 1);
    Result done(PQgetResult(c));
    EXPECT_EQ(done.status(), PGRES_COMMAND_OK) << PQerrorMessage(c);
  }
  EXPECT_EQ(one_value(c, "select count(*) from copied"), "6000");
  // And out again.
  {
    Result start(PQexec(c, "copy copied to stdout"));
    ASSERT_EQ(start.status(), PGRES_COPY_OUT) << PQerrorMessage(c);
    std::size_t rows = 0, bytes = 0;
    for (;;) {
      char* buf = nullptr;
      const int n = PQgetCopyData(c, &buf, 0);
      if (n < 0) break;
      ++rows;
      bytes += static_cast<std::size_t>(n);
      PQfreemem(buf);
    }
    Result done(PQgetResult(c));
    EXPECT_EQ(done.status(), PGRES_COMMAND_OK);
    EXPECT_EQ(rows, 6000u);
    EXPECT_GT(bytes, 5'000'000u);
  }
  EXPECT_EQ(one_value(c, "select 'still here'"), "still here");
}

TEST_F(RelayE2E, MessagesLargerThanTheWindow) {
  HarnessOptions options;
  options.mode = RelayMode::LoadBalancer;
  auto harness = Harness::start(runtime, options);
  auto conn = test_support::pg_connect(harness->conninfo());
  PGconn* c = conn.get();
  // A 200 KB Query, classified like any other.
  const std::string literal(200 * 1024, 'q');
  EXPECT_EQ(one_value(c, "select length('" + literal + "')"), std::to_string(literal.size()));
  // A 1 MB DataRow.
  EXPECT_EQ(one_value(c, "select length(repeat('x', 1048576))"), "1048576");
  {
    Result r(PQexec(c, "select repeat('x', 1048576)"));
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << PQerrorMessage(c);
    EXPECT_EQ(r.value().size(), 1048576u);
  }
  // A 100 KB error reaches the client and the session goes on.
  {
    Result r(PQexec(c, "do $$ begin raise exception '%', repeat('e', 102400); end $$"));
    EXPECT_EQ(r.status(), PGRES_FATAL_ERROR);
    const char* text = PQresultErrorField(r.r, PG_DIAG_MESSAGE_PRIMARY);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).size(), 102400u);
  }
  EXPECT_EQ(one_value(c, "select 'after the error'"), "after the error");
}

// A batch whose copy outgrows what a session keeps between batches, small
// ones around it, and pipelined large and small ones: every answer arrives.
TEST_F(RelayE2E, BatchesLargerThanTheKeptCopyBuffer) {
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo());
  PGconn* c = conn.get();
  const std::string literal(5 * kSpareCopyLimit, 'k');
  const std::string big = "select length('" + literal + "')";
  const std::string expected = std::to_string(literal.size());
  EXPECT_EQ(one_value(c, "select 'small first'"), "small first");
  EXPECT_EQ(one_value(c, big), expected);
  EXPECT_EQ(one_value(c, "select 'small after'"), "small after");
  EXPECT_EQ(one_value(c, big), expected);
  {
    Result r(PQexec(c, (big + "; select 'small in the same batch'").c_str()));
    EXPECT_EQ(r.value(), "small in the same batch");
  }
  EXPECT_EQ(one_value(c, "select 'small last'"), "small last");
  conn.reset();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(harness->outcomes().mu);
    return harness->outcomes().terminated == 1;
  }));
  std::lock_guard lock(harness->outcomes().mu);
  EXPECT_TRUE(harness->outcomes().errors.empty()) << harness->outcomes().errors.front();
}

TEST_F(RelayE2E, ACancelRequestStopsARunningQuery) {
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo("application_name=to-cancel"));
  PGconn* c = conn.get();
  ASSERT_EQ(PQsendQuery(c, "select pg_sleep(30)"), 1);
  const PgCluster& pg = PgEnvironment::cluster();
  ASSERT_TRUE(eventually([&] {
    return pg.query_value("select count(*) from pg_stat_activity where query = 'select pg_sleep(30)' and state = "
                          "'active'") == "1";
  }));
  const auto start = std::chrono::steady_clock::now();
  PGcancel* cancel = PQgetCancel(c);
  char errbuf[256];
  ASSERT_EQ(PQcancel(cancel, errbuf, sizeof errbuf), 1) << errbuf;
  PQfreeCancel(cancel);
  Result r(PQgetResult(c));
  EXPECT_EQ(r.sqlstate(), "57014");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  while (PGresult* rest = PQgetResult(c)) PQclear(rest);
  EXPECT_EQ(one_value(c, "select 'goes on'"), "goes on");
}

TEST_F(RelayE2E, NoBackendWithinTheWaitLimitIsAFatalErrorForTheClient) {
  HarnessOptions options;
  options.initial = 1;
  options.max = 1;
  options.client_wait_limit = 1s;
  auto harness = Harness::start(runtime, options);
  auto holder = test_support::pg_connect(harness->conninfo());
  Result begin(PQexec(holder.get(), "begin"));
  ASSERT_EQ(begin.status(), PGRES_COMMAND_OK);
  auto waiter = test_support::pg_connect(harness->conninfo());
  PQsetErrorVerbosity(waiter.get(), PQERRORS_VERBOSE);
  Result r(PQexec(waiter.get(), "select 1"));
  EXPECT_EQ(r.status(), PGRES_FATAL_ERROR);
  // The connection is closed right after the error, so libpq keeps only its
  // text.
  const std::string text = PQerrorMessage(waiter.get());
  EXPECT_NE(text.find("FATAL:  58000: Unable to obtain a backend"), std::string::npos) << text;
  EXPECT_NE(text.find("DETAIL:  Timeout expired while trying to obtain a backend"), std::string::npos) << text;
  std::lock_guard lock(harness->outcomes().mu);
  ASSERT_EQ(harness->outcomes().errors.size(), 1u);
  EXPECT_EQ(harness->outcomes().errors[0].substr(0, 23), "No backend is available");
}

TEST_F(RelayE2E, AReadOnlyRefusalFromThePrimaryReachesTheClientOnce) {
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo());
  PGconn* c = conn.get();
  Result begin(PQexec(c, "begin read only"));
  Result refused(PQexec(c, "insert into items values (25006, 'refused')"));
  EXPECT_EQ(refused.sqlstate(), "25006");
  Result rollback(PQexec(c, "rollback"));
  EXPECT_EQ(one_value(c, "select count(*) from items where id = 25006"), "0");
}

TEST_F(RelayE2E, ABatchTheBackendMayHaveCommittedIsNotRunTwice) {
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo());
  PGconn* c = conn.get();
  ASSERT_EQ(PQenterPipelineMode(c), 1);
  ASSERT_EQ(PQsendQueryParams(c, "insert into items values (4242, 'once')", 0, nullptr, nullptr, nullptr, nullptr, 0),
            1);
  ASSERT_EQ(PQpipelineSync(c), 1);
  ASSERT_EQ(PQsendQueryParams(c, "select pg_terminate_backend(pg_backend_pid())", 0, nullptr, nullptr, nullptr,
                              nullptr, 0),
            1);
  ASSERT_EQ(PQpipelineSync(c), 1);
  // Whatever the client sees, the insert ran exactly once.
  for (int i = 0; i < 8; ++i) {
    PGresult* r = PQgetResult(c);
    if (r) PQclear(r);
    if (PQstatus(c) == CONNECTION_BAD) break;
  }
  EXPECT_EQ(PgEnvironment::cluster().query_value("select count(*) from items where id = 4242"), "1");
}

// Backends reached over TLS serve clients on every worker: more clients than
// backends, each taking one per query on its own worker, get every answer
// (several TLS records long) whole and their own.
TEST_F(RelayE2E, TlsBackendsServeClientsOnEveryWorker) {
  HarnessOptions options;
  options.tls_backends = true;
  options.initial = 2;
  options.max = 2;
  auto harness = Harness::start(runtime, options);
  static constexpr int kClients = 4;
  static constexpr int kQueries = 40;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      auto conn = test_support::pg_connect(harness->conninfo());
      if (PQstatus(conn.get()) != CONNECTION_OK) {
        failures[t] = PQerrorMessage(conn.get());
        return;
      }
      for (int i = 0; i < kQueries && failures[t].empty(); ++i) {
        const std::string tag = std::to_string(t * 1000 + i) + ",";
        const char* params[] = {tag.c_str()};
        Result r(PQexecParams(conn.get(), "select repeat($1::text, 9000)", 1, nullptr, params, nullptr, nullptr, 0));
        std::string expected;
        for (int k = 0; k < 9000; ++k) expected += tag;
        if (r.status() != PGRES_TUPLES_OK) {
          failures[t] = PQerrorMessage(conn.get());
        } else if (r.value() != expected) {
          failures[t] = "query " + std::to_string(i) + ": another answer";
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int t = 0; t < kClients; ++t) EXPECT_EQ(failures[t], "") << "client " << t;
  // The pool's backends did speak TLS.
  EXPECT_EQ(PgEnvironment::cluster().query_value(
                "select count(*) filter (where not s.ssl) = 0 and count(*) > 0 from pg_stat_activity a"
                " join pg_stat_ssl s using (pid) where a.application_name = 'relay-harness'"),
            "t");
  harness->stop();
  std::lock_guard lock(harness->outcomes().mu);
  EXPECT_TRUE(harness->outcomes().errors.empty()) << harness->outcomes().errors.front();
}

TEST_F(RelayE2E, TerminateRightAwayGivesTheBackendBackClean) {
  base::testing::LogCapture log(base::log::Level::Info);
  auto harness = Harness::start(runtime, {});
  { auto conn = test_support::pg_connect(harness->conninfo()); }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(harness->outcomes().mu);
    return harness->outcomes().terminated == 1;
  }));
  // The backend is idle in the pool, not being reset or cancelled.
  auto again = test_support::pg_connect(harness->conninfo());
  EXPECT_EQ(one_value(again.get(), "select 'next'"), "next");
  // Nothing was cancelled or rolled back on its account.
  EXPECT_TRUE(log.messages(base::log::Level::Info, "servers_pool::server::cancel").empty());
  EXPECT_TRUE(log.messages(base::log::Level::Info, "servers_pool::server::reset").empty());
}

// The client asked to cancel a statement that no backend has seen yet: it
// gets PostgreSQL's answer to a cancelled statement, and the session goes on.
TEST_F(RelayE2E, ACancelRequestWhileWaitingForABackendCancelsTheStatement) {
  HarnessOptions options;
  options.initial = 1;
  options.max = 1;
  auto harness = Harness::start(runtime, options);
  auto holder = test_support::pg_connect(harness->conninfo());
  Result begin(PQexec(holder.get(), "begin"));
  ASSERT_EQ(begin.status(), PGRES_COMMAND_OK);
  auto waiter = test_support::pg_connect(harness->conninfo());
  ASSERT_EQ(PQsendQuery(waiter.get(), "select 1"), 1);
  ASSERT_TRUE(eventually([&] { return harness->waiting_takes() == 1; }));
  PGcancel* cancel = PQgetCancel(waiter.get());
  char errbuf[256];
  ASSERT_EQ(PQcancel(cancel, errbuf, sizeof errbuf), 1) << errbuf;
  PQfreeCancel(cancel);
  {
    Result r(PQgetResult(waiter.get()));
    EXPECT_EQ(r.status(), PGRES_FATAL_ERROR);  // libpq's word for an ERROR result
    EXPECT_EQ(r.sqlstate(), "57014");
    EXPECT_STREQ(PQresultErrorField(r.r, PG_DIAG_SEVERITY), "ERROR");
    EXPECT_STREQ(PQresultErrorField(r.r, PG_DIAG_MESSAGE_PRIMARY), "canceling statement due to user request");
  }
  EXPECT_EQ(PQgetResult(waiter.get()), nullptr);
  EXPECT_EQ(PQstatus(waiter.get()), CONNECTION_OK);
  EXPECT_EQ(PQtransactionStatus(waiter.get()), PQTRANS_IDLE);
  Result commit(PQexec(holder.get(), "commit"));
  EXPECT_EQ(one_value(waiter.get(), "select 'goes on'"), "goes on");
  std::lock_guard lock(harness->outcomes().mu);
  EXPECT_TRUE(harness->outcomes().errors.empty()) << harness->outcomes().errors.front();
}


// A plain protocol client on a blocking socket (every wait bounded by a
// receive limit), for byte-exact sends.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(connect_loopback(port)), connected_(fd_ >= 0) {}
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writes `bytes` in pieces of `piece` bytes, one send each.
  bool send(const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      if (::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    }
    return true;
  }
  // Reads messages up to and including ReadyForQuery; every message as id
  // and body. Empty on a failure or the end of the stream.
  std::vector<std::pair<char, std::string>> until_ready() {
    std::vector<std::pair<char, std::string>> out;
    for (;;) {
      char header[5];
      if (!read_exact(header, 5)) return {};
      const std::uint32_t len = (std::uint32_t(std::uint8_t(header[1])) << 24) |
                                (std::uint32_t(std::uint8_t(header[2])) << 16) |
                                (std::uint32_t(std::uint8_t(header[3])) << 8) | std::uint8_t(header[4]);
      if (len < 4 || len > (1u << 20)) return {};
      std::string body(len - 4, '\0');
      if (!read_exact(body.data(), body.size())) return {};
      out.emplace_back(header[0], std::move(body));
      if (header[0] == 'Z') return out;
    }
  }

  static std::string message(char id, const std::string& body) {
    std::string out(1, id);
    const auto len = static_cast<std::uint32_t>(body.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
    return out + body;
  }
  static std::string startup(std::string_view user, std::string_view database) {
    std::string body("\x00\x03\x00\x00", 4);
    body += "user";
    body.push_back('\0');
    body += user;
    body.push_back('\0');
    body += "database";
    body.push_back('\0');
    body += database;
    body.push_back('\0');
    body.push_back('\0');
    std::string out;
    const auto len = static_cast<std::uint32_t>(body.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
    return out + body;
  }

 private:
  bool read_exact(char* into, std::size_t n) { return recv_exact(fd_, into, n); }

  int fd_ = -1;
  bool connected_ = false;
};

// An idle session reads the start of its next batch itself: a batch that
// arrives a byte at a time, or longer than that first read, or several
// messages at once, passes whole; a client that goes away while idle ends
// its session with its backend given back (one backend in the pool serves
// the next client).
TEST_F(RelayE2E, BatchesArrivingInPiecesAndAClientGoneWhileIdle) {
  HarnessOptions options;
  options.initial = 1;
  options.max = 1;
  auto harness = Harness::start(runtime, options);
  {
    RawClient client(harness->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(RawClient::startup(PgCluster::kTrustUser, PgCluster::kDatabase), 64));
    ASSERT_FALSE(client.until_ready().empty());
    const std::string long_text(300, 'x');
    struct Case {
      const char* name;
      std::string batch;
      std::size_t piece;
      std::vector<std::string> values;
    };
    const Case cases[] = {
        {"a byte at a time", RawClient::message('Q', std::string("select 'split'") + '\0'), 1, {"split"}},
        {"header in two pieces", RawClient::message('Q', std::string("select 'two'") + '\0'), 3, {"two"}},
        {"longer than the first read",
         RawClient::message('Q', "select '" + long_text + "'" + '\0'), 1000, {long_text}},
        {"two queries in one send",
         RawClient::message('Q', std::string("select 'a'") + '\0') +
             RawClient::message('Q', std::string("select 'b'") + '\0'),
         1000, {"a", "b"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(client.send(c.batch, c.piece));
      std::vector<std::string> rows;
      for (std::size_t answers = 0; answers < c.values.size(); ++answers) {
        auto messages = client.until_ready();
        ASSERT_FALSE(messages.empty());
        for (const auto& [id, body] : messages) {
          ASSERT_NE(id, 'E') << body;
          // DataRow: one column, its length, its text.
          if (id == 'D') rows.push_back(body.substr(6));
        }
      }
      EXPECT_EQ(rows, c.values);
    }
    client.close();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(harness->outcomes().mu);
    return harness->outcomes().errors.size() == 1;
  }));
  auto next = test_support::pg_connect(harness->conninfo());
  EXPECT_EQ(one_value(next.get(), "select 'next'"), "next");
}

// A session ended by a shutdown while its client is idle (the relay waits
// for the client with no backend) is no failure of the session.
TEST_F(RelayE2E, AShutdownWhileTheClientIsIdleIsNoFailure) {
  base::testing::LogCapture log(base::log::Level::Debug);
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo());
  EXPECT_EQ(one_value(conn.get(), "select 'idle next'"), "idle next");
  // The second wait for the client: the one after the query.
  ASSERT_TRUE(eventually([&] {
    std::size_t waits = 0;
    for (const auto& m : log.messages(base::log::Level::Debug, "relay")) waits += m.starts_with("Waiting for client");
    return waits == 2;
  }));
  harness->abort_clients();
  // The client sees its connection end once the session's task has ended.
  const int fd = PQsocket(conn.get());
  ASSERT_TRUE(eventually([&] {
    pollfd closed{fd, POLLIN, 0};
    return ::poll(&closed, 1, 0) == 1;
  }));
  std::lock_guard lock(harness->outcomes().mu);
  EXPECT_TRUE(harness->outcomes().errors.empty()) << harness->outcomes().errors.front();
  EXPECT_EQ(harness->outcomes().terminated, 0U);
}

TEST_F(RelayE2E, AShutdownInTheMiddleOfACopyClosesTheBackendWithoutReset) {
  base::testing::LogCapture log(base::log::Level::Info);
  auto harness = Harness::start(runtime, {});
  auto conn = test_support::pg_connect(harness->conninfo("application_name=copying"));
  PgEnvironment::cluster().exec("create table if not exists halfway (t text)");
  PgEnvironment::cluster().exec("grant all on halfway to " + std::string(PgCluster::kTrustUser));
  Result start(PQexec(conn.get(), "copy halfway from stdin"));
  ASSERT_EQ(start.status(), PGRES_COPY_IN) << PQerrorMessage(conn.get());
  // Half a line: the backend holds a message that never ends.
  const std::string part = "unfinished";
  ASSERT_EQ(PQputCopyData(conn.get(), part.data(), static_cast<int>(part.size())), 1);
  ASSERT_EQ(PQflush(conn.get()), 0);
  const PgCluster& pg = PgEnvironment::cluster();
  ASSERT_TRUE(eventually([&] {
    return pg.query_value("select count(*) from pg_stat_activity where query = 'copy halfway from stdin'") == "1";
  }));
  harness->abort_clients();
  // The backend is closed, not rolled back, and its server is not reported
  // down.
  ASSERT_TRUE(eventually([&] {
    return pg.query_value("select count(*) from pg_stat_activity where query = 'copy halfway from stdin'") == "0";
  }));
  EXPECT_TRUE(log.messages(base::log::Level::Info, "servers_pool::server::reset").empty());
  EXPECT_FALSE(log.contains("detected to went down"));
  EXPECT_EQ(pg.query_value("select count(*) from halfway"), "0");
}

// A backend the test plays on a loopback port, for byte-exact timing of an
// answer: it takes the pool's login and then sends what the test says.
// Every wait is bounded by `kStandInLimit`.
constexpr auto kStandInLimit = 30s;

class StandInBackend {
 public:
  static constexpr std::int32_t kPid = 4242;
  static constexpr std::int32_t kKey = 777;

  StandInBackend() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~StandInBackend() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The pool's connection, for sends from the runtime's worker.
  int fd() const { return conn_; }

  // Accepts the pool's connection and logs it in (trust; kPid and kKey).
  bool accept_login() {
    conn_ = accept_one();
    if (conn_ < 0) return false;
    char len_bytes[4];
    if (!recv_exact(conn_, len_bytes, 4)) return false;
    std::string startup(be32(len_bytes) - 4, '\0');
    if (!recv_exact(conn_, startup.data(), startup.size())) return false;
    std::string key_data;
    append_be32(key_data, kPid);
    append_be32(key_data, kKey);
    return send(RawClient::message('R', std::string(4, '\0')) + RawClient::message('K', key_data) + ready());
  }
  // The next message from the pool's connection: its id, or 0.
  char next_message() {
    char header[5];
    if (!recv_exact(conn_, header, 5)) return 0;
    std::string body(be32(header + 1) - 4, '\0');
    return recv_exact(conn_, body.data(), body.size()) ? header[0] : 0;
  }
  bool send(const std::string& bytes) const {
    return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // A CancelRequest on a connection of its own: its process id and key.
  std::optional<std::pair<std::int32_t, std::int32_t>> accept_cancel() {
    const int fd = accept_one();
    if (fd < 0) return std::nullopt;
    char request[16];
    const bool read = recv_exact(fd, request, sizeof request);
    ::close(fd);
    if (!read || be32(request) != 16 || be32(request + 4) != 80877102) return std::nullopt;
    return std::pair{static_cast<std::int32_t>(be32(request + 8)), static_cast<std::int32_t>(be32(request + 12))};
  }

  static std::string ready() { return RawClient::message('Z', "I"); }

  // Ends the pool's connection: closed, or reset (the peer's reads then
  // fail with ECONNRESET).
  void drop_connection(bool reset) {
    if (reset) {
      linger abort{1, 0};
      ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(std::exchange(conn_, -1));
  }

 private:
  int accept_one() {
    pollfd pending{listener_, POLLIN, 0};
    if (::poll(&pending, 1, static_cast<int>(std::chrono::milliseconds(kStandInLimit).count())) != 1) return -1;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return -1;
    timeval limit{static_cast<time_t>(std::chrono::seconds(kStandInLimit).count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  static std::uint32_t be32(const char* p) {
    return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
           (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint8_t(p[3]);
  }
  static void append_be32(std::string& out, std::int32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> shift));
  }

  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

// Sends the rest of an answer and then gives chunks back, in one turn of the
// runtime's only worker: the reactor learns of the bytes at its next poll,
// after the wake-ups of the relays waiting for a chunk were queued.
rt::Task<void> end_answer_then_free(int backend_fd, std::string rest, std::vector<async_fixed_arena::Chunk> chunks) {
  if (::send(backend_fd, rest.data(), rest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rest.size())) {
    throw std::runtime_error("cannot send the rest of the answer");
  }
  chunks.clear();
  co_return;
}

// One worker: a test can order events within its turns.
class RelayAgainstStandIn : public ::testing::Test {
 protected:
  // One session's backend: the one the test plays.
  HarnessOptions options_for(const StandInBackend& server) {
    HarnessOptions options;
    options.initial = 0;
    options.max = 1;
    options.backend_port = server.port();
    options.heart_beat_interval = std::chrono::hours(1);
    return options;
  }
  static void log_in(RawClient& client) {
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(RawClient::startup(PgCluster::kTrustUser, PgCluster::kDatabase), 1000));
    ASSERT_FALSE(client.until_ready().empty());
  }
  static std::string query(const char* text) { return RawClient::message('Q', std::string(text) + '\0'); }

  rt::Runtime runtime{1};
};

// The backend's connection ends while the session waits for the answer: the
// session ends with what the answer's first read met, and the batch is not
// sent again (the primary may have run it).
TEST_F(RelayAgainstStandIn, ABackendGoneBeforeItsAnswerEndsTheSessionWithTheReadsCause) {
  struct Case {
    const char* name;
    bool reset;
    const char* cause;
  };
  for (const Case& c : {Case{"closed", false, "early eof"}, Case{"reset", true, "Connection reset by peer"}}) {
    SCOPED_TRACE(c.name);
    StandInBackend server;
    auto harness = Harness::start(runtime, options_for(server));
    RawClient client(harness->port());
    log_in(client);
    ASSERT_TRUE(client.send(query("select 1"), 1000));
    ASSERT_TRUE(server.accept_login());
    ASSERT_EQ(server.next_message(), 'Q');
    server.drop_connection(c.reset);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(harness->outcomes().mu);
      return !harness->outcomes().errors.empty();
    }));
    std::lock_guard lock(harness->outcomes().mu);
    EXPECT_NE(harness->outcomes().errors[0].find(c.cause), std::string::npos) << harness->outcomes().errors[0];
  }
}

// Two sessions share one backend on one worker. The first reads the end of
// its answer after the reactor learned of those bytes, but before it handled
// that report; the second takes the backend in the same turn, sends its
// query and waits for the answer: the old report then completes that wait
// with nothing to read. The second client's cancel request must still reach
// the backend.
TEST_F(RelayAgainstStandIn, ACancelIsWatchedUntilTheAnswerReallyBegins) {
  StandInBackend server;
  HarnessOptions options = options_for(server);
  // The batch is read (into a chunk) before a backend is taken.
  options.mode = RelayMode::LoadBalancer;
  options.chunks = 2;
  auto harness = Harness::start(runtime, options);

  RawClient first(harness->port());
  log_in(first);
  RawClient second(harness->port());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.send(RawClient::startup(PgCluster::kTrustUser, PgCluster::kDatabase), 1000));
  // The second client's BackendKeyData, whose bytes its cancel request repeats.
  std::string second_key_data;
  for (const auto& [id, body] : second.until_ready()) {
    if (id == 'K') second_key_data = body;
  }
  ASSERT_EQ(second_key_data.size(), 8U);

  ASSERT_TRUE(first.send(query("select 1"), 1000));
  ASSERT_TRUE(server.accept_login());
  ASSERT_EQ(server.next_message(), 'Q');
  // From here on the relays wait for a chunk whenever they need one.
  std::vector<async_fixed_arena::Chunk> held;
  ASSERT_TRUE(eventually([&] {
    if (auto chunk = harness->arena().try_acquire()) held.push_back(std::move(*chunk));
    return held.size() == 2;
  }));
  // The answer begins: the first session sees it and waits for a chunk.
  ASSERT_TRUE(server.send(RawClient::message('C', std::string("SELECT 0") + '\0')));
  ASSERT_TRUE(eventually([&] { return harness->arena().waiters() == 1; }));
  // The second session's batch waits for a chunk as well.
  ASSERT_TRUE(second.send(query("select 2"), 1000));
  ASSERT_TRUE(eventually([&] { return harness->arena().waiters() == 2; }));
  runtime.block_on(end_answer_then_free(server.fd(), StandInBackend::ready(), std::move(held)));

  // The second session has the backend and waits for its answer.
  ASSERT_EQ(server.next_message(), 'Q');
  {
    RawClient canceller(harness->port());
    ASSERT_TRUE(canceller.connected());
    const std::string request = std::string("\x00\x00\x00\x10\x04\xd2\x16\x2e", 8) + second_key_data;
    ASSERT_TRUE(canceller.send(request, request.size()));
  }
  const auto cancel = server.accept_cancel();
  ASSERT_TRUE(cancel.has_value()) << "the cancel request did not reach the backend";
  EXPECT_EQ(*cancel, std::pair(StandInBackend::kPid, StandInBackend::kKey));

  // The query ends as cancelled; both clients have their answers.
  const std::string cancelled = std::string("SERROR") + '\0' + "C57014" + '\0' + "Mcanceling statement" + '\0' + '\0';
  ASSERT_TRUE(server.send(RawClient::message('E', cancelled) + StandInBackend::ready()));
  const auto answer = second.until_ready();
  ASSERT_EQ(answer.size(), 2U);
  EXPECT_EQ(answer[0].first, 'E');
  const auto first_answer = first.until_ready();
  ASSERT_EQ(first_answer.size(), 2U);
  EXPECT_EQ(first_answer[0].first, 'C');
}

}  // namespace
}  // namespace relay::test
