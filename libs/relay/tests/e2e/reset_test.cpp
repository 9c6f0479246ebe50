// What a client leaves on its backend when it goes, against a real
// PostgreSQL 15 through a pool of one backend (so that the next client gets
// the same backend, or a new one when it had to be closed): the backend
// goes back idle, outside any transaction, with nothing unread, nothing of
// the departed client committed that it had not seen committed, and no
// protocol error on either side. In Session mode the next client also finds
// none of the session state the last one left.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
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

// The server's log from byte `from` on.
std::string server_log_since(std::uintmax_t from) {
  std::ifstream in(PgEnvironment::cluster().log_file(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uintmax_t server_log_size() { return std::filesystem::file_size(PgEnvironment::cluster().log_file()); }

// What PostgreSQL logs when bytes reach a backend where it did not expect
// them.
void expect_no_protocol_error(const std::string& log) {
  EXPECT_EQ(log.find("protocol synchronization was lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("unexpected message type"), std::string::npos) << log;
  EXPECT_EQ(log.find("invalid frontend message type"), std::string::npos) << log;
}

// The process id of the backend serving `client`, by a Query whose answer
// must be exactly a row description, one row, a completion and
// ReadyForQuery Idle: anything left unread on a reused backend shows here.
std::string first_answer_pid(WireClient& client) {
  if (!client.send(WireClient::query("select pg_backend_pid()"))) return {};
  const auto answer = client.until('Z');
  std::string kinds, pid, status;
  for (const auto& [id, body] : answer) {
    kinds.push_back(id);
    if (id == 'D') pid = WireClient::first_value(body);
    if (id == 'Z') status = body;
  }
  EXPECT_EQ(kinds, "TDCZ");
  EXPECT_EQ(status, "I");
  return pid;
}

class BackendReset : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgEnvironment::cluster().exec("create table if not exists left_rows (t text)");
    PgEnvironment::cluster().exec("grant all on left_rows to " + std::string(PgCluster::kTrustUser));
  }
  static HarnessOptions pool_of_one(RelayMode mode) {
    HarnessOptions options;
    options.mode = mode;
    options.initial = 1;
    options.max = 1;
    return options;
  }
  rt::Runtime runtime{2};
};

std::string insert(const std::string& mark) { return "insert into left_rows values ('" + mark + "')"; }
std::string insert_after_sleep(const std::string& mark) {
  return "insert into left_rows select '" + mark + "' from pg_sleep(60)";
}

TEST_F(BackendReset, WhateverTheClientLeftTheNextOneFindsAnIdleBackendAndNothingCommitted) {
  base::testing::LogCapture dunvo_log(base::log::Level::Info);
  auto harness = Harness::start(runtime, pool_of_one(RelayMode::Smart));
  const PgCluster& pg = PgEnvironment::cluster();
  using W = WireClient;
  enum class Leaves { Closing, Aborted };   // the socket closed, or the session aborted while the request runs
  enum class Backend { Reused, Closed };
  struct Case {
    const char* name;
    std::string sends;
    std::string reads;  // message kinds read, each up to its first one, before the client leaves
    std::string then_sends;
    Leaves leaves;
    Backend backend;
  };
  std::string many_rows;
  for (int i = 0; i < 200; ++i) many_rows += W::copy_data("copy-row " + std::string(1000, 'r') + "\n");
  const std::vector<Case> cases = {
      {"idle", W::query("select 1"), "Z", "", Leaves::Closing, Backend::Reused},
      {"in a transaction", W::query("begin") + W::query(insert("tx")), "ZZ", "", Leaves::Closing, Backend::Reused},
      {"in a transaction, extended", W::extended("begin") + W::sync() + W::extended(insert("tx-ext")) + W::sync(),
       "ZZ", "", Leaves::Closing, Backend::Reused},
      {"a failed transaction", W::query("begin") + W::query(insert("failed")) + W::query("select 1/0"), "ZZZ", "",
       Leaves::Closing, Backend::Reused},
      {"a failed transaction, extended",
       W::extended("begin") + W::sync() + W::extended(insert("failed-ext")) + W::sync() +
           W::extended("select 1/0") + W::sync(),
       "ZZZ", "", Leaves::Closing, Backend::Reused},
      // A Sync would commit this one.
      {"a successful batch without Sync", W::extended(insert("unsynced")) + W::flush(), "C", "", Leaves::Closing,
       Backend::Closed},
      {"a failed batch without Sync",
       W::extended(insert("unsynced-failed")) + W::extended("select 1/0") + W::flush(), "E", "", Leaves::Closing,
       Backend::Closed},
      {"a running request", W::query(insert_after_sleep("running")), "", "", Leaves::Aborted, Backend::Reused},
      {"a running request, extended", W::extended(insert_after_sleep("running-ext")) + W::sync(), "", "",
       Leaves::Aborted, Backend::Reused},
      {"a running request without Sync", W::extended(insert_after_sleep("running-unsynced")) + W::flush(), "", "",
       Leaves::Aborted, Backend::Closed},
      {"a copy waiting for data", W::query("copy left_rows from stdin"), "G", "", Leaves::Closing, Backend::Reused},
      {"a copy waiting for data in a transaction",
       W::query("begin") + W::query(insert("copy-tx")) + W::query("copy left_rows from stdin"), "ZZG", "",
       Leaves::Closing, Backend::Reused},
      {"a copy with rows sent", W::query("copy left_rows from stdin"), "G", W::copy_data("copy-rows\n"),
       Leaves::Closing, Backend::Reused},
      // More than a window holds: some of it reached the backend already.
      {"a copy with many rows sent", W::query("copy left_rows from stdin"), "G", many_rows, Leaves::Closing,
       Backend::Reused},
      {"a copy started by Execute", W::extended("copy left_rows from stdin") + W::sync(), "G", many_rows,
       Leaves::Closing, Backend::Reused},
      {"a large result still streaming", W::query("select repeat('x', 1000) from generate_series(1, 300000)"), "T",
       "", Leaves::Closing, Backend::Closed},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log_from = server_log_size();
    std::string pid;
    {
      WireClient client(harness->port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.log_in(PgCluster::kTrustUser, PgCluster::kDatabase));
      pid = first_answer_pid(client);
      ASSERT_FALSE(pid.empty());
      ASSERT_TRUE(client.send(c.sends));
      for (const char kind : c.reads) ASSERT_FALSE(client.until(kind).empty()) << kind;
      if (!c.then_sends.empty()) ASSERT_TRUE(client.send(c.then_sends));
      if (c.leaves == Leaves::Aborted) {
        ASSERT_TRUE(eventually([&] {
          return pg.query_value("select state from pg_stat_activity where pid = " + pid) == "active";
        }));
        harness->abort_sessions();
      }
      client.close();
    }

    WireClient next(harness->port());
    ASSERT_TRUE(next.log_in(PgCluster::kTrustUser, PgCluster::kDatabase));
    const std::string next_pid = first_answer_pid(next);
    if (c.backend == Backend::Reused) {
      EXPECT_EQ(next_pid, pid);
    } else {
      EXPECT_NE(next_pid, pid);
    }
    next.close();
    // Nothing the client left is committed; the backend the pool keeps is
    // idle outside any transaction.
    EXPECT_EQ(pg.query_value("select count(*) from left_rows"), "0");
    EXPECT_TRUE(eventually([&] {
      return pg.query_value("select state || ' ' || coalesce(backend_xid::text, '-') from pg_stat_activity "
                            "where pid = " +
                            next_pid) == "idle -";
    }));
    expect_no_protocol_error(server_log_since(log_from));
  }
  // A backend that had to go was closed, never reported as its server's
  // failure; every reset that ran succeeded.
  EXPECT_FALSE(dunvo_log.contains("detected to went down"));
  for (const auto level : {base::log::Level::Warn, base::log::Level::Error}) {
    for (const auto& m : dunvo_log.messages(level, "servers_pool::server::reset")) ADD_FAILURE() << m;
  }
  // Backends closed while they ran a request end with it.
  (void)pg.query_value(
      "select count(pg_terminate_backend(pid)) from pg_stat_activity where query like 'insert into left_rows%'");
}

TEST_F(BackendReset, RequestsSentWithTerminateRunToTheirEndAsOnADirectConnection) {
  // PostgreSQL reads a Terminate only after the requests before it: they
  // finish (and commit) though the client never reads their answers. The
  // pool must not cancel them when the client's backend goes back.
  auto harness = Harness::start(runtime, pool_of_one(RelayMode::Smart));
  const PgCluster& pg = PgEnvironment::cluster();
  using W = WireClient;
  const std::string terminate = W::message('X', "");
  struct Case {
    const char* name;
    std::string sends;
  };
  const std::vector<Case> cases = {
      {"a query", W::query("insert into left_rows select 'terminated-q' from pg_sleep(0.3)")},
      {"an extended batch", W::extended("insert into left_rows select 'terminated-e' from pg_sleep(0.3)") + W::sync()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid;
    {
      WireClient client(harness->port());
      ASSERT_TRUE(client.log_in(PgCluster::kTrustUser, PgCluster::kDatabase));
      pid = first_answer_pid(client);
      ASSERT_FALSE(pid.empty());
      ASSERT_TRUE(client.send(c.sends + terminate));
      client.close();
    }
    EXPECT_TRUE(eventually([&] { return pg.query_value("select count(*) from left_rows") == "1"; }));
    // The same backend serves the next client, idle and outside any
    // transaction.
    WireClient next(harness->port());
    ASSERT_TRUE(next.log_in(PgCluster::kTrustUser, PgCluster::kDatabase));
    EXPECT_EQ(first_answer_pid(next), pid);
    next.close();
    pg.exec("delete from left_rows");
  }
}

TEST_F(BackendReset, SessionModeHandsTheNextClientACleanSession) {
  auto harness = Harness::start(runtime, pool_of_one(RelayMode::Session));
  const PgCluster& pg = PgEnvironment::cluster();
  struct Case {
    const char* name;
    std::vector<std::string> leaves;  // what the first client runs before it goes
    std::string probe;                // what the next one asks
    std::string clean;                // and the answer of a fresh session
  };
  const std::vector<Case> cases = {
      {"a setting", {"set work_mem = '77MB'"}, "show work_mem", "4MB"},
      {"a temporary table", {"create temp table scratch (n int)"}, "select to_regclass('pg_temp.scratch') is null",
       "t"},
      {"a prepared statement", {"prepare kept as select 1"}, "select count(*) from pg_prepared_statements", "0"},
      {"a listen", {"listen news"}, "select count(*) from pg_listening_channels()", "0"},
      {"an advisory lock", {"select pg_advisory_lock(4242)"},
       "select count(*) from pg_locks where locktype = 'advisory'", "0"},
      {"a held cursor", {"begin", "declare held cursor with hold for select 1", "commit"},
       "select count(*) from pg_cursors", "0"},
      {"read-only transactions", {"set default_transaction_read_only = on"}, "show default_transaction_read_only",
       "off"},
      {"an open transaction with a setting", {"begin", insert("session-tx"), "set search_path = nowhere"},
       "select current_setting('search_path') || ' ' || (select count(*) from left_rows)", "\"$user\", public 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log_from = server_log_size();
    std::string pid;
    {
      auto first = test_support::pg_connect(harness->conninfo());
      pid = one_value(first.get(), "select pg_backend_pid()");
      for (const auto& sql : c.leaves) {
        Result r(PQexec(first.get(), sql.c_str()));
        ASSERT_TRUE(r.status() == PGRES_COMMAND_OK || r.status() == PGRES_TUPLES_OK) << PQerrorMessage(first.get());
      }
    }
    auto next = test_support::pg_connect(harness->conninfo());
    EXPECT_EQ(one_value(next.get(), "select pg_backend_pid()"), pid);
    EXPECT_EQ(one_value(next.get(), c.probe), c.clean);
    expect_no_protocol_error(server_log_since(log_from));
  }
  // The lock went with the session: another client takes it at once.
  EXPECT_EQ(pg.query_value("select pg_try_advisory_lock(4242)"), "t");
}

}  // namespace
}  // namespace relay::test
