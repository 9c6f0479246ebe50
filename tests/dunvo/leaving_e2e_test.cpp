// Clients that leave, through the real dunvo program, with a pool of one
// backend: a client that only says goodbye is let go at once while another
// client's transaction holds that backend (raw bytes, start-up parameters,
// psycopg2's close()), and one with start-up parameters logs in meanwhile
// in the modes that do not apply them; what a client writes together
// with its Terminate is answered before the close, as PostgreSQL answers it,
// also once the backend is free. A backend that PostgreSQL ends while its
// reset waits for a copy such a client left is logged as closed by the
// server, not as a fault. A client that LISTENs and leaves leaves its
// backend listening: notifications to it as long as PostgreSQL sends them
// neither fail the heart-beat nor the reset, and the backend stays.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_client.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"
#include "test_support/wire_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::PgEnvironment;
using test_support::free_loopback_port;
using test_support::run_shell;

const auto* const pg_env = PgEnvironment::install();

// Only a bound on a hang (the runs share a loaded machine); a fifth of the
// client wait limit configured below, so that a client left waiting in the
// pool's queue shows as a failure.
constexpr auto kLimit = std::chrono::milliseconds(120s);

using namespace test_support::wire;

// A raw client whose every wait is bounded by kLimit.
class RawSession : public test_support::RawSession {
 public:
  explicit RawSession(std::uint16_t port) : test_support::RawSession(port, kLimit) {}
};

// How many of the pooler's ends of connections to `port` wait for the
// pooler to close them after their client closed (CLOSE_WAIT, in the
// kernel's table of IPv4 sockets).
unsigned waiting_to_close(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  unsigned count = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x", &local_port, &state) == 2 && local_port == port &&
        state == 0x08) {
      ++count;
    }
  }
  return count;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One dunvo in the given relay mode, with a pool of one backend and a
// client wait limit of 10 minutes.
class LeavingBase : public testing::Test {
 protected:
  ~LeavingBase() override {
    test_support::stop_dunvo(process_, kLimit);
  }

  // `server_extra`: more lines of the server section.
  void start(const std::string& mode, const std::string& server_extra = "") {
    port_ = free_loopback_port();
    control_ = free_loopback_port();
    process_ = test_support::start_dunvo(
        dir_, test_support::DunvoConfig{.port = port_,
                                        .control_port = control_,
                                        .mode = mode,
                                        .top = "client_wait_limit: 10 min\n",
                                        .chunks = 16,
                                        .server_port = PgEnvironment::cluster().port(),
                                        .server = server_extra,
                                        .connections = test_support::trust_pair("{initial: 1, min: 1, max: 1}")}
                  .text());
    ASSERT_TRUE(test_support::wait_serving(*process_, conninfo(), kLimit)) << process_->err();
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable";
  }

  // Runs a Python program with the system's interpreter (where the Debian
  // package of psycopg2 lives): exit status and output.
  std::pair<int, std::string> python(const std::string& program) {
    return test_support::run_python(program, {conninfo()});
  }

  // Asks dunvo-ctrl `subcommand` until its answer satisfies `done` or the
  // limit passes; the last answer.
  template <typename Done>
  std::string ctrl_until(const std::string& subcommand, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string out;
    for (;;) {
      auto tool = DunvoProcess::start({.args = {"127.0.0.1:" + std::to_string(control_), subcommand},
                                       .program = test_support::dunvo_binary().parent_path() / "dunvo-ctrl"});
      const bool ok = tool->wait_or_kill(kLimit).success();
      out = tool->out() + tool->err();
      if ((ok && done(out)) || std::chrono::steady_clock::now() >= deadline) return out;
      if (process_->wait_exit(50ms)) return out;
    }
  }

  // Polls PostgreSQL directly until `sql` gives `want` or the limit passes;
  // the last value.
  std::optional<std::string> pg_until(const std::string& sql, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      auto value = PgEnvironment::cluster().query_value(sql);
      if (value == want || std::chrono::steady_clock::now() >= deadline) return value;
      if (process_->wait_exit(20ms)) return value;
    }
  }

  test_support::ScratchDir dir_{"leaving"};
  std::uint16_t port_ = 0;
  std::uint16_t control_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

class Leaving : public LeavingBase, public testing::WithParamInterface<const char*> {
 protected:
  Leaving() { start(GetParam()); }
};

TEST_P(Leaving, AClientThatOnlySaysGoodbyeIsLetGoWhileEveryBackendIsBusy) {
  // The one backend is held by an open transaction.
  RawSession holder(port_);
  ASSERT_TRUE(holder.login()) << process_->err();
  ASSERT_TRUE(holder.send(query("BEGIN")));
  ASSERT_EQ(holder.until_ready(), "CZT") << process_->err();

  {
    SCOPED_TRACE("raw bytes");
    RawSession leaving(port_);
    ASSERT_TRUE(leaving.login()) << process_->err();
    ASSERT_TRUE(leaving.send(kTerminate));
    EXPECT_TRUE(leaving.closed_by_peer()) << process_->err();
  }
  const std::vector<std::pair<std::string, std::string>> values{{"application_name", "leaving"},
                                                                 {"DateStyle", "ISO, YMD"}};
  // Session mode puts these in force on the backend it takes at login, and
  // ends the login only then: the client's login waits for the backend, as
  // a direct login waits for the server to put them in force. The other
  // modes apply none of them: the login completes while the backend is busy.
  const bool session = std::string(GetParam()) == "Session";
  const auto log_in_as_the_mode_does = [&](RawSession& leaving) {
    ASSERT_TRUE(leaving.send(startup_packet(values)));
    ASSERT_TRUE(leaving.skip_to('R')) << process_->err();
    if (!session) {
      EXPECT_TRUE(leaving.until_ready().ends_with("KZI")) << process_->err();
    }
  };
  {
    // A client that gives up waiting leaves the queue at once.
    SCOPED_TRACE("start-up parameters, Terminate after the login");
    RawSession leaving(port_);
    log_in_as_the_mode_does(leaving);
    ASSERT_TRUE(leaving.send(kTerminate));
    // In Session mode nothing of the login's end came before the close.
    if (session) {
      EXPECT_EQ(leaving.until_ready(), "") << process_->err();
    }
    EXPECT_TRUE(leaving.closed_by_peer()) << process_->err();
  }
  {
    SCOPED_TRACE("start-up parameters, Terminate with the start-up");
    RawSession leaving(port_);
    ASSERT_TRUE(leaving.send(startup_packet(values) + kTerminate));
    EXPECT_TRUE(leaving.closed_by_peer()) << process_->err();
  }
  {
    // Checked with the statistics below: it is gone from them.
    SCOPED_TRACE("start-up parameters, closed after the login");
    RawSession leaving(port_);
    log_in_as_the_mode_does(leaving);
  }
  {
    // libpq's PQfinish closes the socket at once: the pooler's end of it
    // must close too, not wait in the queue for a backend.
    SCOPED_TRACE("psycopg2 close()");
    const auto [rc, out] = python(R"py(import sys, psycopg2
c = psycopg2.connect(sys.argv[1])
c.close()
)py");
    ASSERT_EQ(rc, 0) << out;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (waiting_to_close(port_) != 0 && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(process_->wait_exit(20ms)) << process_->err();
    }
    EXPECT_EQ(waiting_to_close(port_), 0u) << process_->err();
  }

  // The transaction was open all along and still is.
  ASSERT_TRUE(holder.send(query("SELECT 1")));
  EXPECT_EQ(holder.until_ready(), "TDCZT") << process_->err();

  // The clients that left are gone from the statistics; the one backend is
  // the holder's, active.
  const auto clients = ctrl_until("clients", [](const std::string& out) { return count_of(out, "\n        ") == 1; });
  EXPECT_EQ(count_of(clients, "\n        "), 1u) << clients;
  const auto servers = ctrl_until("servers", [](const std::string& out) { return count_of(out, "Active(") == 1; });
  EXPECT_EQ(count_of(servers, "Active("), 1u) << servers;
  EXPECT_EQ(count_of(servers, "Waiting("), 0u) << servers;
}

TEST_P(Leaving, AQueryWrittenWithTheTerminateRunsOnceTheBackendIsFree) {
  const std::string table = std::string("leaving_") + GetParam();
  const auto& pg = PgEnvironment::cluster();
  pg.exec("drop table if exists " + table);
  pg.exec("create table " + table + " (id int)");
  pg.exec("grant all on " + table + " to trust_user");

  RawSession holder(port_);
  ASSERT_TRUE(holder.login()) << process_->err();
  ASSERT_TRUE(holder.send(query("BEGIN")));
  ASSERT_EQ(holder.until_ready(), "CZT") << process_->err();

  RawSession leaving(port_);
  ASSERT_TRUE(leaving.login()) << process_->err();
  ASSERT_TRUE(leaving.send(query("INSERT INTO " + table + " VALUES (1)") + kTerminate));

  // The holder ends its transaction and leaves (a Session's backend is its
  // client's until then); the insert runs on the freed backend.
  ASSERT_TRUE(holder.send(query("COMMIT")));
  ASSERT_EQ(holder.until_ready(), "CZI") << process_->err();
  ASSERT_TRUE(holder.send(kTerminate));
  EXPECT_EQ(pg_until("select count(*) from " + table, "1"), "1") << process_->err();
  EXPECT_EQ(leaving.until_ready(), "CZI") << process_->err();
  EXPECT_TRUE(leaving.closed_by_peer()) << process_->err();
  pg.exec("drop table if exists " + table);
}

// A client that writes its last requests and its Terminate at once gets
// their answers before the close, as from PostgreSQL itself (which answers
// them before it reads the Terminate): a COMMIT's client learns that it
// committed. A transaction left open is rolled back, as any client's that
// leaves, and the backend serves the next client.
TEST_P(Leaving, WhatCameBeforeTheTerminateIsAnsweredBeforeTheClose) {
  const std::string table = std::string("answered_") + GetParam();
  const auto& pg = PgEnvironment::cluster();
  pg.exec("drop table if exists " + table);
  pg.exec("create table " + table + " (id int)");
  pg.exec("grant all on " + table + " to trust_user");
  const std::string insert = "INSERT INTO " + table + " VALUES ";
  struct Case {
    const char* name;
    std::string batch;    // written at once, Terminate last
    std::string answers;  // each ReadyForQuery's messages, then its status
    std::string rows;     // committed rows of the table afterwards
  };
  const std::vector<Case> cases{
      {"a query", query("SELECT 1"), "TDCZI", "0"},
      {"a transaction in three queries", query("BEGIN") + query(insert + "(1)") + query("COMMIT"), "CZTCZTCZI",
       "1"},
      {"a transaction in one query", query("BEGIN; " + insert + "(2); COMMIT"), "CCCZI", "2"},
      {"an extended sequence", parse(insert + "(3)") + bind() + execute() + kSync, "12CZI", "3"},
      {"an answer longer than a chunk", query("SELECT repeat('x', 200000)"), "TDCZI", "3"},
      // The Terminate is met while the rest of the batch is passed on.
      {"a query longer than a chunk", query("SELECT length('" + std::string(200000, 'x') + "')"), "TDCZI", "3"},
      {"an open transaction, rolled back", query("BEGIN") + query(insert + "(4)"), "CZTCZT", "3"},
      {"a failed transaction, rolled back", query("BEGIN") + query("SELECT 1/0"), "CZTEZE", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSession leaving(port_);
    ASSERT_TRUE(leaving.login()) << process_->err();
    ASSERT_TRUE(leaving.send(c.batch + kTerminate));
    std::string answers;
    for (std::string one; !(one = leaving.until_ready()).empty();) answers += one;
    EXPECT_EQ(answers, c.answers) << process_->err();
    EXPECT_TRUE(leaving.closed_by_peer()) << process_->err();
    EXPECT_EQ(PgEnvironment::cluster().query_value("select count(*) from " + table), c.rows);
  }
  // The one backend went back each time, whatever its client left open.
  RawSession next(port_);
  ASSERT_TRUE(next.login()) << process_->err();
  ASSERT_TRUE(next.send(query("SELECT count(*) FROM " + table)));
  EXPECT_EQ(next.until_ready(), "TDCZI") << process_->err();
  EXPECT_EQ(next.take_value(), "3");
  pg.exec("drop table if exists " + table);
}

// A client LISTENs and leaves; a notification to its channel, with a payload
// of up to 8,000 bytes, reaches the idle backend from a session of
// PostgreSQL's own, and the reset of a backend whose client left it in a
// transaction (delivered as the ROLLBACK ends it). Either exchange passes
// it over, and the next client is served by the same backend.
TEST_P(Leaving, LongNotificationsMetByTheResetKeepTheBackend) {
  const auto& pg = PgEnvironment::cluster();
  std::optional<std::string> pid;
  for (const std::size_t size : {1100, 2000, 7999}) {
    SCOPED_TRACE(size);
    RawSession client(port_);
    ASSERT_TRUE(client.login()) << process_->err();
    ASSERT_TRUE(client.send(query("LISTEN big_news")));
    ASSERT_EQ(client.until_ready(), "CZI") << process_->err();
    ASSERT_TRUE(client.send(query("BEGIN")));
    ASSERT_EQ(client.until_ready(), "CZT") << process_->err();
    ASSERT_TRUE(client.send(query("SELECT pg_backend_pid()")));
    ASSERT_EQ(client.until_ready(), "TDCZT") << process_->err();
    const auto served = client.take_value();
    if (!pid) pid = served;
    EXPECT_EQ(served, pid) << process_->err();
    // Held back by PostgreSQL while the listener's transaction is open.
    pg.exec("select pg_notify('big_news', repeat('n', " + std::to_string(size) + "))");
    ASSERT_TRUE(client.send(kTerminate));
    EXPECT_TRUE(client.closed_by_peer()) << process_->err();
  }
  RawSession next(port_);
  ASSERT_TRUE(next.login()) << process_->err();
  ASSERT_TRUE(next.send(query("SELECT pg_backend_pid()")));
  // Smart mode's backend still listens: what else is there goes to this
  // client before its answer.
  const auto answer = next.until_ready();
  EXPECT_TRUE(answer.ends_with("TDCZI")) << answer << process_->err();
  EXPECT_EQ(next.take_value(), pid) << process_->err();
  const std::string err = process_->err();
  EXPECT_EQ(err.find("Received invalid packet"), std::string::npos) << err;
  EXPECT_EQ(err.find("not alive anymore"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Modes, Leaving, testing::Values("Smart", "Session", "LoadBalancer"));

// A client LISTENs and leaves its backend listening (Smart mode); a
// notification with a payload of up to 8,000 bytes reaches that idle
// backend, and the heart-beat's "SELECT true" meets it. The heart-beat
// passes it over: the backend is alive, kept, and serves the next client.
TEST_F(LeavingBase, LongNotificationsToAnIdleBackendKeepIt) {
  start("Smart", "  heart_beat_interval: 100 ms\n");
  const auto& pg = PgEnvironment::cluster();
  std::string pid;
  {
    RawSession client(port_);
    ASSERT_TRUE(client.login()) << process_->err();
    ASSERT_TRUE(client.send(query("LISTEN big_news")));
    ASSERT_EQ(client.until_ready(), "CZI") << process_->err();
    ASSERT_TRUE(client.send(query("SELECT pg_backend_pid()")));
    ASSERT_EQ(client.until_ready(), "TDCZI") << process_->err();
    pid = client.take_value().value_or("");
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(client.send(kTerminate));
    ASSERT_TRUE(client.closed_by_peer()) << process_->err();
  }
  for (const std::size_t size : {1100, 2000, 7999}) {
    SCOPED_TRACE(size);
    pg.exec("select pg_notify('big_news', repeat('n', " + std::to_string(size) + "))");
    const auto sent = pg.query_value("select clock_timestamp()").value_or("");
    // A heart-beat that began after the notification was out has met it
    // (PostgreSQL sends it to an idle listener at once, or else before the
    // ReadyForQuery of the next statement): done, or the backend is gone.
    const std::string checked = "select case when query_start > '" + sent +
                                "' and state = 'idle' then 'checked' else 'waiting' end from pg_stat_activity where "
                                "pid = " + pid;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::optional<std::string> state;
    while ((state = pg.query_value(checked)) == "waiting" && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(process_->wait_exit(20ms)) << process_->err();
    }
    ASSERT_EQ(state, "checked") << process_->err();
  }
  RawSession next(port_);
  ASSERT_TRUE(next.login()) << process_->err();
  ASSERT_TRUE(next.send(query("SELECT pg_backend_pid()")));
  const auto answer = next.until_ready();
  EXPECT_TRUE(answer.ends_with("TDCZI")) << answer << process_->err();
  EXPECT_EQ(next.take_value(), pid) << process_->err();
  const std::string err = process_->err();
  EXPECT_EQ(err.find("not alive anymore"), std::string::npos) << err;
  EXPECT_EQ(err.find("Received invalid packet"), std::string::npos) << err;
}

// PostgreSQL ends a backend (pg_terminate_backend) while its reset waits
// for a copy that its client started and left together with its Terminate
// (the copy still inserts the row it was sent: a trigger holds it there).
// The reset has a limit of its own (10 s): an attempt that a slow run lets
// reach it says nothing and is made again.
TEST_F(LeavingBase, ABackendEndedDuringItsResetIsLoggedAsClosedByTheServer) {
  start("Smart");
  const auto& pg = PgEnvironment::cluster();
  pg.exec(
      "create or replace function dunvo_slow_insert() returns trigger language plpgsql as "
      "$$ begin perform pg_sleep(600); return new; end $$");
  bool decided = false;
  for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
    const std::string tag = "ended_during_reset_" + std::to_string(attempt);
    pg.exec("drop table if exists " + tag);
    pg.exec("create table " + tag + " (id int)");
    pg.exec("create trigger slow before insert on " + tag + " for each row execute function dunvo_slow_insert()");
    pg.exec("grant all on " + tag + " to trust_user");
    RawSession leaving(port_);
    ASSERT_TRUE(leaving.login()) << process_->err();
    ASSERT_TRUE(leaving.send(query("COPY " + tag + " FROM STDIN") + copy_data("1\n") + kTerminate));
    // The copy's start is answered; then the session is over and the
    // backend on its way to the reset.
    EXPECT_EQ(leaving.until_ready(), "G") << process_->err();
    ASSERT_TRUE(leaving.closed_by_peer()) << process_->err();
    const std::string find_pid = "select pid from pg_stat_activity where query like 'COPY " + tag +
                                 " %' and state = 'active' and pid <> pg_backend_pid()";
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::optional<std::string> pid;
    while (!(pid = pg.query_value(find_pid)) && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(process_->wait_exit(20ms)) << process_->err();
    }
    ASSERT_TRUE(pid.has_value()) << process_->err();
    pg.exec("select pg_terminate_backend(" + *pid + ")");

    const std::string backend = "(pid " + *pid + ", ";
    const std::string closed =
        "[INFO] [servers_pool::server::reset] Dropping backend at 127.0.0.1:" + std::to_string(pg.port()) + " " +
        backend;
    const std::string reason =
        "): the server closed it during its reset (FATAL 57P01 \"terminating connection due to administrator "
        "command\")";
    const std::string limit = "No answer to `ROLLBACK` from backend at 127.0.0.1:" + std::to_string(pg.port()) +
                              " " + backend;
    const std::string invalid = "Received invalid packet from backend at 127.0.0.1:" +
                                std::to_string(pg.port()) + " " + backend;
    std::string err;
    const auto logged = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      err = process_->err();
      if (err.find(closed) != std::string::npos || err.find(limit) != std::string::npos ||
          err.find(invalid) != std::string::npos || std::chrono::steady_clock::now() >= logged) {
        break;
      }
      ASSERT_FALSE(process_->wait_exit(20ms)) << err;
    }
    // The reset's limit came first: this attempt decides nothing.
    if (err.find(limit) != std::string::npos) continue;
    decided = true;
    const auto at = err.find(closed);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(reason)) << line;
    EXPECT_EQ(err.find(invalid), std::string::npos) << err;
    EXPECT_EQ(err.find("[ERROR] [servers_pool::server::reset]"), std::string::npos) << err;
  }
  EXPECT_TRUE(decided) << "every attempt reached the reset's limit first\n" << process_->err();
  for (int attempt = 0; attempt < 5; ++attempt) {
    pg.exec("drop table if exists ended_during_reset_" + std::to_string(attempt));
  }
  pg.exec("drop function if exists dunvo_slow_insert()");
}

}  // namespace
