// Load balancing over a real hot standby: a write that the routing sends to
// the replica is refused there (25006, read_only_sql_transaction) and must run
// once on the primary without the client seeing the refusal; the primary's
// own refusal reaches the client once, and the session goes on.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "harness.hpp"
#include "pg_result.hpp"
#include "test_support/pg_environment.hpp"

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using test_support::PgCluster;
using test_support::PgEnvironment;

const auto* const pg_env = PgEnvironment::install();

std::size_t repeats_logged(const base::testing::LogCapture& logs) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "Repeating message on another backend";
  }));
}

std::string rows_of(std::string_view tag) {
  return PgEnvironment::cluster()
      .query_value("select count(*) from replica_writes where tag = '" + std::string(tag) + "'")
      .value_or("?");
}

class ReplicaE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const PgCluster& primary = PgEnvironment::cluster();
    primary.exec("create table if not exists replica_writes (tag text, n int)");
    primary.exec("grant all on replica_writes to " + std::string(PgCluster::kTrustUser));
    standby_ = PgCluster::start_standby_of(primary);
  }
  static void TearDownTestSuite() { standby_.reset(); }

  static inline std::unique_ptr<PgCluster> standby_;
  rt::Runtime runtime{2};
};

// Connects through a load-balancing harness once a marked read is served by
// the standby (its backends open after the pool starts); none (and a
// failure) when it never is.
test_support::PgConnPtr connect_when_replica_serves(Harness& harness) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto conn = test_support::pg_connect(harness.conninfo());
    Result r(PQexec(conn.get(), "/*dunvo:readonly*/ select pg_is_in_recovery()"));
    if (r.status() == PGRES_TUPLES_OK && r.value() == "t") return conn;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the standby never served a marked read: " << PQerrorMessage(conn.get());
      return nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The routing falls back to the primary while every standby backend is busy
// (a refused one is reset first): each case runs on a fresh session once the
// standby serves, until the standby got the batch (the repeat line shows it).
// Whichever server got it first, the client's answer must be the same.
template <typename Case>
void until_refused_by_standby(Harness& harness, const base::testing::LogCapture& logs, Case run_case) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    auto conn = connect_when_replica_serves(harness);
    if (!conn) return;
    const std::size_t before = repeats_logged(logs);
    run_case(conn.get(), attempt);
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t repeats = repeats_logged(logs) - before;
    EXPECT_LE(repeats, 1u) << "a refused batch goes once more, to the primary";
    if (repeats > 0) return;
  }
  ADD_FAILURE() << "the standby never got the batch in 20 sessions";
}

TEST_F(ReplicaE2E, ReplicaRefusalRunsTheBatchOnceOnThePrimaryAndThePrimaryRefusalReachesTheClient) {
  base::testing::LogCapture logs(base::log::Level::Info);
  auto harness =
      Harness::start(runtime, {.mode = RelayMode::LoadBalancer, .backend_app = "relay-lb", .replica = standby_.get()});

  // A write sent to the standby runs on the primary, once; the client sees
  // the primary's answer only.
  until_refused_by_standby(*harness, logs, [&](PGconn* c, int attempt) {
    const std::string tag = "simple-" + std::to_string(attempt);
    Result r(PQexec(c, ("/*dunvo:readonly*/ insert into replica_writes values ('" + tag +
                        "', 1) returning pg_is_in_recovery()").c_str()));
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << PQerrorMessage(c);
    EXPECT_EQ(r.value(), "f");  // the server that ran it is not in recovery
    EXPECT_EQ(rows_of(tag), "1");
    EXPECT_EQ(one_value(c, "select 40 + 2"), "42");  // the session goes on
  });

  // The extended protocol marks a batch by a first statement that is the
  // marker alone; the write after it in the same pipeline is refused by the
  // standby and runs on the primary, and the client sees every answer once.
  until_refused_by_standby(*harness, logs, [&](PGconn* c, int attempt) {
    const std::string tag = "extended-" + std::to_string(attempt);
    const std::string insert =
        "insert into replica_writes values ('" + tag + "', $1::int) returning pg_is_in_recovery()";
    const char* params[] = {"1"};
    ASSERT_EQ(PQenterPipelineMode(c), 1);
    ASSERT_EQ(PQsendQueryParams(c, "/*dunvo:readonly*/", 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
    ASSERT_EQ(PQsendQueryParams(c, insert.c_str(), 1, nullptr, params, nullptr, nullptr, 0), 1);
    ASSERT_EQ(PQpipelineSync(c), 1);
    const ExecStatusType expected[] = {PGRES_EMPTY_QUERY, PGRES_TUPLES_OK, PGRES_PIPELINE_SYNC};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      Result r(PQgetResult(c));
      ASSERT_NE(r.r, nullptr) << "answer " << i;
      ASSERT_EQ(r.status(), expected[i]) << "answer " << i << ": " << PQerrorMessage(c);
      if (expected[i] == PGRES_TUPLES_OK) {
        EXPECT_EQ(r.value(), "f");
      }
      if (expected[i] != PGRES_PIPELINE_SYNC) {
        ASSERT_EQ(PQgetResult(c), nullptr);  // end of this query's answers
      }
    }
    ASSERT_EQ(PQexitPipelineMode(c), 1) << PQerrorMessage(c);
    EXPECT_EQ(rows_of(tag), "1");
    EXPECT_EQ(one_value(c, "select 40 + 2"), "42");
  });

  // Read-only on the primary as well: the batch goes to the primary once,
  // and the primary's refusal is the answer; the session goes on.
  until_refused_by_standby(*harness, logs, [&](PGconn* c, int attempt) {
    const std::string tag = "both-" + std::to_string(attempt);
    Result r(PQexec(c, ("/*dunvo:readonly*/ begin read only; insert into replica_writes values ('" + tag +
                        "', 1)").c_str()));
    EXPECT_EQ(r.status(), PGRES_FATAL_ERROR);
    EXPECT_EQ(r.sqlstate(), "25006") << PQerrorMessage(c);
    EXPECT_EQ(PQtransactionStatus(c), PQTRANS_INERROR);
    Result rollback(PQexec(c, "rollback"));
    EXPECT_EQ(rollback.status(), PGRES_COMMAND_OK) << PQerrorMessage(c);
    EXPECT_EQ(rows_of(tag), "0");
    EXPECT_EQ(one_value(c, "select pg_is_in_recovery()"), "f");  // unmarked: the primary
  });

  // Marked statements carry no query identifier: nothing was reported.
  EXPECT_TRUE(harness->reported_writable().empty());
}

}  // namespace
}  // namespace relay::test
