// Real clients through the relay: pgbench in every query mode, in Smart and
// Session mode, with a new connection per transaction, and psql copying
// tens of megabytes both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.hpp"
#include "test_support/pg_environment.hpp"

namespace relay::test {
namespace {

using test_support::PgCluster;
using test_support::PgEnvironment;

// Runs during static initialisation, before the first test starts.
const auto* const pg_env = PgEnvironment::install();

// Shares one set of pgbench tables among its tests, while each test gets a runtime of its own that
// outlives the harness it starts.
class PgbenchE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgCluster& pg = PgEnvironment::cluster();
    // Initialised directly on the cluster as superuser, not through the relay. The clients log in
    // as the trust user, who doesn't own these tables, hence the grant.
    const auto init = run_program({"pgbench", "-i", "-q", "-s", "1", pg.superuser_conninfo()});
    ASSERT_EQ(init.status, 0) << init.output;
    pg.exec("grant all on all tables in schema public to " + std::string(PgCluster::kTrustUser));
  }

  // The highest count of the harness's backends pg_stat_activity shows now.
  static int backends_now() {
    return std::stoi(PgEnvironment::cluster()
                         .query_value("select count(*) from pg_stat_activity where application_name = 'relay-harness'")
                         .value_or("0"));
  }

  rt::Runtime runtime{2};
};

// The protocol is the word pgbench takes after -M.
struct BenchRun {
  RelayMode mode;
  const char* protocol;
};

// Six runs of ten seconds, each with a fresh harness and pool, so no run inherits backends or
// prepared statements from the one before.
TEST_F(PgbenchE2E, EveryQueryModeInSmartAndSessionMode) {
  const BenchRun runs[] = {{RelayMode::Smart, "simple"},   {RelayMode::Smart, "extended"},
                      {RelayMode::Smart, "prepared"}, {RelayMode::Session, "simple"},
                      {RelayMode::Session, "extended"}, {RelayMode::Session, "prepared"}};
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(relay_mode::name(run.mode)) + " " + run.protocol);
    HarnessOptions options;
    options.mode = run.mode;
    options.max = 8;
    auto harness = Harness::start(runtime, options);
    // Eight clients match the pool's maximum of eight, so even in Session mode each can have a
    // backend. -n skips the vacuum before the run.
    const auto bench = run_program({"pgbench", "-c", "8", "-j", "2", "-T", "10", "-M", std::string(run.protocol), "-n",
                                    harness->conninfo()});
    EXPECT_EQ(bench.status, 0) << bench.output;
    EXPECT_NE(bench.output.find("number of failed transactions: 0"), std::string::npos) << bench.output;
    // Counted before the stop, while the pool still has its backends open.
    EXPECT_LE(backends_now(), 8);
    harness->stop();
    // Read after the stop, which waits for the sessions to record how they ended. The message with
    // front() is evaluated only when the check fails, when the list has an entry.
    std::lock_guard lock(harness->outcomes().mu);
    EXPECT_TRUE(harness->outcomes().errors.empty()) << harness->outcomes().errors.front();
  }
}

// With -C every transaction logs in anew and prepares its statements again, over at most four
// backends that serve many such logins. The harness is stopped by its destructor.
TEST_F(PgbenchE2E, PreparedStatementsWithANewConnectionPerTransaction) {
  HarnessOptions options;
  options.max = 4;
  auto harness = Harness::start(runtime, options);
  const auto bench =
      run_program({"pgbench", "-c", "4", "-j", "2", "-T", "5", "-M", "prepared", "-C", "-n", harness->conninfo()});
  EXPECT_EQ(bench.status, 0) << bench.output;
  EXPECT_NE(bench.output.find("number of failed transactions: 0"), std::string::npos) << bench.output;
  EXPECT_LE(backends_now(), 4);
}

TEST_F(PgbenchE2E, PsqlCopiesFiftyMegabytesInAndOut) {
  PgCluster& pg = PgEnvironment::cluster();
  pg.exec("create table bulk (n int, t text)");
  pg.exec("grant all on bulk to " + std::string(PgCluster::kTrustUser));
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("relay-copy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in_file = dir / "in.tsv";
  const auto out_file = dir / "out.tsv";
  {
    // The inner scope closes the file, so all of it is written before psql reads it.
    std::ofstream out(in_file);
    const std::string text(990, 'c');
    // Each row is its number, a tab, 990 letters and a newline; 50,000 of them come to 49,838,890
    // bytes.
    for (int i = 0; i < 50'000; ++i) out << i << '\t' << text << '\n';
  }
  auto harness = Harness::start(runtime, {});
  // \copy reads the file in psql itself, so the data crosses the relay. -X leaves out the user's
  // psqlrc.
  const auto copy_in = run_program({"psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", harness->conninfo(), "-c",
                                    "\\copy bulk from '" + in_file.string() + "'"});
  EXPECT_EQ(copy_in.status, 0) << copy_in.output;
  // Asked directly of the cluster, so the count doesn't depend on the relay.
  EXPECT_EQ(pg.query_value("select count(*) from bulk"), "50000");
  const auto copy_out = run_program({"psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", harness->conninfo(), "-c",
                                     "\\copy bulk to '" + out_file.string() + "'"});
  EXPECT_EQ(copy_out.status, 0) << copy_out.output;
  // Equal sizes are a fair check because the rows hold nothing that copying out would escape.
  EXPECT_EQ(std::filesystem::file_size(out_file), std::filesystem::file_size(in_file));
  std::filesystem::remove_all(dir);
}

// A client that hangs on the relay fails its test with what it printed, long
// before the test runner's own limit.
TEST(RunProgram, AProgramStillRunningAtItsLimitIsKilled) {
  // exec replaces the shell with sleep, so the kill hits the process that holds the pipe.
  const auto ran = run_program({"sh", "-c", "echo started; exec sleep 600"}, std::chrono::seconds(1));
  EXPECT_EQ(ran.status, -1);
  EXPECT_NE(ran.output.find("started"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("still running after 1 s"), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace relay::test
