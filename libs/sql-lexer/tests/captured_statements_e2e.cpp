// Statements that real clients send, captured from a real server's statement
// log: the catalogue queries behind psql's \d+, \dt+ and \df, and everything
// pgbench sends for its initialisation and built-in scripts, in the simple,
// extended and prepared protocols. Every one must normalise, and pgbench -S
// statements that differ only in `aid` must share one identifier.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msg_relay/query_hash/query_id.hpp"
#include "msg_relay/query_hash/sql.hpp"
#include "test_support/pg_environment.hpp"

namespace {

namespace fs = std::filesystem;
using msg_relay::query_hash::QueryId;
using msg_relay::query_hash::sql::normalize_query;
using test_support::PgCluster;
using test_support::PgEnvironment;

const auto* const pg_env = PgEnvironment::install(PgCluster::Options{{
    "logging_collector = on",
    "log_destination = 'jsonlog'",
    "log_directory = 'statement_log'",
    "log_statement = 'all'",
}});

constexpr std::string_view kBinDir = "/usr/lib/postgresql/15/bin/";
constexpr std::string_view kDoneMarker = "SELECT 'statement capture done'";

// Runs a client tool against the cluster as the superuser over the Unix
// socket, bounded in time; fails the test with the tool's output otherwise.
void run_client(const PgCluster& pg, std::string_view tool, const std::string& args) {
  const fs::path out = pg.base_dir() / "client.out";
  const std::string command = "timeout 300 " + std::string(kBinDir) + std::string(tool) + " -h " +
                              pg.socket_dir().string() + " -p " + std::to_string(pg.port()) + " -U postgres " +
                              args + " postgres > " + out.string() + " 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0) {
    std::ifstream in(out);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    FAIL() << command << " ended with status " << status << ":\n" << output;
  }
}

// The statement texts of the server's JSON log: "statement: …" for the simple
// protocol, "execute <name>: …" for the extended one.
std::vector<std::string> logged_statements(const PgCluster& pg) {
  std::vector<std::string> statements;
  const fs::path dir = pg.data_dir() / "statement_log";
  if (!fs::exists(dir)) return statements;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      const boost::json::value record = boost::json::parse(line, ec);
      if (ec || !record.is_object()) continue;  // a line still being written
      const auto* message = record.as_object().if_contains("message");
      if (message == nullptr || !message->is_string()) continue;
      const std::string_view text = message->as_string();
      if (text.starts_with("statement: ")) {
        statements.emplace_back(text.substr(11));
      } else if (text.starts_with("execute ")) {
        const auto colon = text.find(": ");
        if (colon != std::string_view::npos) statements.emplace_back(text.substr(colon + 2));
      }
    }
  }
  return statements;
}

// The log collector writes behind the server: wait until the marker sent
// last has arrived, so that everything before it has too.
std::vector<std::string> wait_for_statements(const PgCluster& pg) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    auto statements = logged_statements(pg);
    for (const auto& s : statements) {
      if (s == kDoneMarker) return statements;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the statement log never showed the marker; " << statements.size() << " statements so far";
      return statements;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(CapturedStatements, EveryStatementOfPsqlAndPgbenchNormalises) {
  const PgCluster& pg = PgEnvironment::cluster();
  run_client(pg, "pgbench", "-i -s 1 -q");
  ASSERT_FALSE(testing::Test::HasFailure());
  for (const char* meta : {"\\d+", "\\dt+", "\\df", "\\d+ pgbench_accounts", "\\dt+ pgbench_*", "\\df+ pg_catalog.now"}) {
    run_client(pg, "psql", std::string("-X -E -c '") + meta + "'");
  }
  for (const char* script : {"tpcb-like", "simple-update", "select-only"}) {
    for (const char* protocol : {"simple", "extended", "prepared"}) {
      run_client(pg, "pgbench", std::string("-n -t 20 -b ") + script + " -M " + protocol);
    }
  }
  run_client(pg, "psql", "-X -c \"" + std::string(kDoneMarker) + "\"");
  ASSERT_FALSE(testing::Test::HasFailure());

  const std::vector<std::string> statements = wait_for_statements(pg);
  // Catalogue queries of psql, pgbench's set-up and its three scripts.
  EXPECT_GT(statements.size(), 100u);
  std::size_t catalogue = 0;
  std::set<std::string> select_texts;
  std::set<QueryId> select_ids;
  for (const std::string& text : statements) {
    const auto normalized = normalize_query(text);
    EXPECT_TRUE(normalized.has_value()) << "cannot be normalised:\n" << text;
    if (!normalized) continue;
    if (text.find("pg_catalog.") != std::string::npos) ++catalogue;
    if (text.starts_with("SELECT abalance FROM pgbench_accounts WHERE aid = ")) {
      select_texts.insert(text);
      select_ids.insert(QueryId::from_query_text(*normalized));
    }
  }
  EXPECT_GT(catalogue, 5u) << "psql's catalogue queries are missing from the log";
  // Many `aid` values (and `$1` from the extended protocol), one identifier.
  EXPECT_GT(select_texts.size(), 10u);
  EXPECT_EQ(select_ids.size(), 1u);
}

}  // namespace
