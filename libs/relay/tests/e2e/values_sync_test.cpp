// A backend taken for a client is brought to the values the client was told
// before anything of the client's reaches it (the relay engine between libpq
// and a real PostgreSQL 15; the harness hands every client the same told
// values). A value PostgreSQL refuses ends the session with PostgreSQL's
// error as a FATAL, and nothing of the client's runs.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "c_strings/as_c_string.hpp"
#include "harness.hpp"
#include "pg_result.hpp"
#include "test_support/pg_environment.hpp"

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using test_support::PgCluster;
using test_support::PgEnvironment;
namespace rp = servers_pool::server::reported_parameters;

const auto* const pg_env = PgEnvironment::install();

rp::SharedReportedParameters told(std::vector<std::pair<std::string, std::string>> values) {
  auto set = std::make_shared<rp::ReportedParameters>();
  for (const auto& [name, value] : values) {
    set->parameters.push_back({c_strings::into_c_string(name), c_strings::into_c_string(value)});
  }
  return set;
}

class ValuesSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgEnvironment::cluster().exec("create table if not exists synced (id int)");
    PgEnvironment::cluster().exec("grant all on synced to " + std::string(PgCluster::kTrustUser));
  }
  rt::Runtime runtime{2};
};

TEST_F(ValuesSync, EveryStatementRunsUnderTheToldValues) {
  HarnessOptions options;
  options.initial = 2;
  options.max = 2;
  options.told = told({{"DateStyle", "German, DMY"},
                       {"standard_conforming_strings", "off"},
                       {"TimeZone", "Asia/Tokyo"},
                       {"server_encoding", "not the server's own: never set"}});
  auto harness = Harness::start(runtime, options);
  // Clients one after another and side by side, on both backends.
  for (int round = 0; round < 3; ++round) {
    auto a = test_support::pg_connect(harness->conninfo());
    auto b = test_support::pg_connect(harness->conninfo());
    Result begin(PQexec(b.get(), "begin"));
    ASSERT_EQ(begin.status(), PGRES_COMMAND_OK) << PQerrorMessage(b.get());
    for (PGconn* c : {a.get(), b.get()}) {
      EXPECT_EQ(one_value(c, "select current_setting('DateStyle') || ' ' || "
                             "current_setting('standard_conforming_strings') || ' ' || current_setting('TimeZone')"),
                "German, DMY off Asia/Tokyo");
    }
    Result commit(PQexec(b.get(), "commit"));
  }
  std::lock_guard lock(harness->outcomes().mu);
  EXPECT_TRUE(harness->outcomes().errors.empty()) << harness->outcomes().errors[0];
}

// The server reports a value set in its own spelling: the client is told
// that, as its own session would tell it, and counts it as told from then on.
TEST_F(ValuesSync, AValueTheServerReportsOtherwiseReachesTheClient) {
  HarnessOptions options;
  options.initial = 1;
  options.max = 1;
  options.told = told({{"DateStyle", "german"}});
  auto harness = Harness::start(runtime, options);
  auto conn = test_support::pg_connect(harness->conninfo());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one_value(conn.get(), "select current_setting('DateStyle')"), "German, DMY");
    const char* told_now = PQparameterStatus(conn.get(), "DateStyle");
    EXPECT_EQ(told_now ? std::string(told_now) : "(not told)", "German, DMY");
  }
}

TEST_F(ValuesSync, AValueTheServerRefusesEndsTheSessionAndRunsNothing) {
  HarnessOptions options;
  options.initial = 1;
  options.max = 1;
  options.told = told({{"standard_conforming_strings", "off"}, {"DateStyle", "bogus"}});
  auto harness = Harness::start(runtime, options);
  auto conn = test_support::pg_connect(harness->conninfo());
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  Result r(PQexec(conn.get(), "insert into synced values (1)"));
  EXPECT_EQ(r.status(), PGRES_FATAL_ERROR);
  const std::string text = PQerrorMessage(conn.get());
  EXPECT_NE(text.find("FATAL:  22023: invalid value for parameter \"DateStyle\": \"bogus\""), std::string::npos)
      << text;
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
  EXPECT_EQ(PgEnvironment::cluster().query_value("select count(*) from synced"), "0");
  // Nothing of the set_config batch stays: it ran as one transaction.
  EXPECT_EQ(PgEnvironment::cluster().query_value(
                "select count(*) from pg_stat_activity where application_name = 'relay-harness' and "
                "state = 'idle in transaction'"),
            "0");
  std::lock_guard lock(harness->outcomes().mu);
  ASSERT_EQ(harness->outcomes().errors.size(), 1u);
  EXPECT_EQ(harness->outcomes().errors[0].rfind("The server refused the values the client was told", 0), 0u)
      << harness->outcomes().errors[0];
}

}  // namespace
}  // namespace relay::test
