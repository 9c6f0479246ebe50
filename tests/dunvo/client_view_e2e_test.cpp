// What a client sees of the real dunvo program, judged by what it sees of
// PostgreSQL directly: the parameters reported at login, the start-up
// parameters put in force in Session mode (and refused as PostgreSQL refuses
// them), and the reason given when the pooler shuts down.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_client.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/server_time_zone.hpp"
#include "test_support/shell.hpp"
#include "test_support/wire_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::free_loopback_port;
using test_support::PgCluster;
using test_support::PgEnvironment;
using test_support::run_shell;

// Every statement the fixture runs is in its log: a client's own SET shows.
const auto* const pg_env = PgEnvironment::install({.settings = {"log_statement = 'all'"}, .hba_lines = {}});

// Generous: the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(120s);

std::string file_from(const fs::path& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test_support::Conn;
using test_support::run_python;

// The value of a one-row query, or the error: its SQLSTATE and text.
struct Answer {
  std::string value;
  std::string sqlstate;
  std::string error;
};
Answer ask(const Conn& c, const std::string& sql) {
  PGresult* r = PQexec(c.c, sql.c_str());
  Answer a;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    a.value = PQgetvalue(r, 0, 0);
  } else {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    a.sqlstate = state ? state : "";
    a.error = PQerrorMessage(c.c);
  }
  PQclear(r);
  return a;
}

class ClientView : public testing::Test {
 protected:
  // `backends` is the pair's counts; `server_lines` go into the `server`
  // section as they are; `more_connections`: further lines of the
  // connections list; `extra`: further top-level keys of the configuration.
  void start(const std::string& mode, const std::string& backends = "{initial: 1, min: 1, max: 20}",
             const std::string& server_lines = "", const std::string& more_connections = "",
             const std::string& extra = "") {
    port_ = free_loopback_port();
    process_ = test_support::start_dunvo(
        dir_, test_support::DunvoConfig{.port = port_,
                                        .mode = mode,
                                        .top = extra,
                                        .server_port = PgEnvironment::cluster().port(),
                                        .server = server_lines,
                                        .connections = test_support::trust_pair(backends) + more_connections}
                  .text());
    // Serving once a client gets through.
    ASSERT_TRUE(test_support::wait_serving(*process_, [&] { return test_support::libpq_fails(through()); }, kLimit))
        << process_->err();
  }

  std::vector<std::pair<std::string, std::string>> through() const {
    return {{"host", "127.0.0.1"},  {"port", std::to_string(port_)}, {"user", "trust_user"},
            {"dbname", "postgres"}, {"sslmode", "disable"},          {"gssencmode", "disable"}};
  }
  static std::vector<std::pair<std::string, std::string>> direct() {
    const auto& pg = PgEnvironment::cluster();
    return {{"host", "127.0.0.1"},  {"port", std::to_string(pg.port())},
            {"user", "trust_user"}, {"dbname", "postgres"},
            {"sslmode", "disable"}, {"gssencmode", "disable"}};
  }
  std::string through_conninfo() const {
    std::string s;
    for (const auto& [k, v] : through()) s += k + "=" + v + " ";
    return s;
  }

  void stop_ok() {
    process_->signal(SIGINT);
    auto status = process_->wait_or_kill(kLimit);
    EXPECT_EQ(status.code, 0) << status.describe() << process_->err();
  }

  test_support::ScratchDir dir_{"client-view"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

// ---------------------------------------------------------------------------
// The parameters reported at login.

TEST_F(ClientView, StartupReportsWhatPostgresReportsAndPsycopg2SendsNoDateStyle) {
  start("Smart");
  Conn ours{through()};
  Conn theirs{direct()};
  ASSERT_TRUE(ours.ok()) << ours.error();
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  for (const char* name : {"server_version", "server_encoding", "client_encoding", "DateStyle", "IntervalStyle",
                           "TimeZone", "integer_datetimes", "standard_conforming_strings", "application_name",
                           "default_transaction_read_only", "in_hot_standby", "session_authorization"}) {
    SCOPED_TRACE(name);
    const char* direct_value = PQparameterStatus(theirs.c, name);
    ASSERT_NE(direct_value, nullptr);
    const char* our_value = PQparameterStatus(ours.c, name);
    ASSERT_NE(our_value, nullptr);
    EXPECT_STREQ(our_value, direct_value);
  }

  // psycopg2 finds DateStyle ISO and leaves it alone: no SET of its own
  // reaches the server, while its query does.
  const auto log = PgEnvironment::cluster().log_file();
  const auto before = fs::file_size(log);
  const auto [rc, out] = run_python(
      "import psycopg2,sys\n"
      "c=psycopg2.connect(sys.argv[1]); cur=c.cursor()\n"
      "cur.execute(\"select 'datestyle probe'\"); "
      "print(cur.fetchone()[0]); c.close()\n",
      {through_conninfo()});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "datestyle probe\n");
  std::string logged;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while ((logged = file_from(log, before)).find("datestyle probe") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(logged.find("datestyle probe"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SET DATESTYLE"), std::string::npos) << logged;
  stop_ok();
}

// ---------------------------------------------------------------------------
// A configuration reload that changes what clients are told.

using test_support::ServerTimeZone;

// The process ids of the trust user's sessions (the pool's backends while no
// direct client of that user is connected), in order, comma-separated.
std::string backend_pids() {
  return PgEnvironment::cluster()
      .query_value("SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), '') FROM pg_stat_activity WHERE "
                   "usename = 'trust_user'")
      .value_or("");
}

// Whether each session of `pids` finishes a heart-beat's check after the
// server's time `since`; false as soon as one of them is gone, or when the
// limit passes.
bool each_checked_after(const std::string& pids, const std::string& since) {
  const auto& pg = PgEnvironment::cluster();
  const auto count = std::to_string(std::count(pids.begin(), pids.end(), ',') + 1);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pg.query_value("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + pids + ")") != count) return false;
    if (pg.query_value("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + pids +
                       ") AND query = 'SELECT true' AND state = 'idle' AND state_change > '" + since +
                       "'::timestamptz") == count) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// PostgreSQL tells every session of a reload's new TimeZone in a
// ParameterStatus before the ReadyForQuery of the next statement it reads:
// for an idle pooled backend, the heart-beat's. Every backend stays (as every
// idle session does directly), and new clients are told the new value.
TEST_F(ClientView, AReloadKeepsTheBackendsAndNewClientsAreToldItsValue) {
  ServerTimeZone zone{kLimit};
  start("Smart", "{initial: 4, min: 4, max: 4}", "  heart_beat_interval: 100ms\n");
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::string pids;
  for (;;) {
    pids = backend_pids();
    if (std::count(pids.begin(), pids.end(), ',') == 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << pids;
    std::this_thread::sleep_for(20ms);
  }

  auto since = zone.set("Europe/Berlin");
  ASSERT_TRUE(since.has_value());
  // The first check of each after the reload carries the report (the next
  // one, when it began just before the reload reached its backend); a check
  // after those shows the backend lived through it.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(each_checked_after(pids, *since)) << round << ": " << backend_pids() << "\n" << process_->err();
    since = PgEnvironment::cluster().query_value("SELECT clock_timestamp()::text");
    ASSERT_TRUE(since.has_value());
  }
  EXPECT_EQ(backend_pids(), pids);

  Conn ours{through()};
  ASSERT_TRUE(ours.ok()) << ours.error();
  const char* told = PQparameterStatus(ours.c, "TimeZone");
  EXPECT_STREQ(told ? told : "", "Europe/Berlin");
  EXPECT_EQ(ask(ours, "SHOW timezone").value, "Europe/Berlin");
  EXPECT_EQ(backend_pids(), pids);
  Conn theirs{direct()};
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  const char* direct_told = PQparameterStatus(theirs.c, "TimeZone");
  EXPECT_STREQ(told ? told : "", direct_told ? direct_told : "");
  stop_ok();
}

// In Session mode a backend goes back through a reset that discards the
// session (DISCARD ALL), which reports the values a login gets now. A
// client's own SET is never what another client is told.
TEST_F(ClientView, SessionResetTellsNewClientsTheReloadedValue) {
  ServerTimeZone zone{kLimit};
  start("Session", "{initial: 1, min: 1, max: 1}", "  heart_beat_interval: 1h\n");
  std::string login_zone;
  {
    Conn theirs{direct()};
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    const char* v = PQparameterStatus(theirs.c, "TimeZone");
    ASSERT_NE(v, nullptr);
    login_zone = v;
  }
  ASSERT_NE(login_zone, "Asia/Tokyo");
  ASSERT_NE(login_zone, "Europe/Berlin");

  auto a = std::make_unique<Conn>(through());
  ASSERT_TRUE(a->ok()) << a->error();
  PQclear(PQexec(a->c, "SET timezone = 'Asia/Tokyo'"));
  EXPECT_EQ(ask(*a, "SHOW timezone").value, "Asia/Tokyo");
  {
    Conn d{through()};
    ASSERT_TRUE(d.ok()) << d.error();
    const char* v = PQparameterStatus(d.c, "TimeZone");
    EXPECT_STREQ(v ? v : "", login_zone.c_str());
  }

  ASSERT_TRUE(zone.set("Europe/Berlin").has_value());
  // Once the held backend has taken the reload in, the client's own value
  // still holds, and the server's is what a reset brings back.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (ask(*a, "SELECT reset_val FROM pg_settings WHERE name = 'TimeZone'").value != "Europe/Berlin") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ask(*a, "SHOW timezone").value, "Asia/Tokyo");
  a.reset();

  // The next client gets the backend after its reset.
  Conn b{through()};
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(ask(b, "SHOW timezone").value, "Europe/Berlin");
  Conn c{through()};
  ASSERT_TRUE(c.ok()) << c.error();
  const char* told = PQparameterStatus(c.c, "TimeZone");
  EXPECT_STREQ(told ? told : "", "Europe/Berlin");
  stop_ok();
}

// ---------------------------------------------------------------------------
// Session mode: the client's start-up parameters.

TEST_F(ClientView, SessionModePutsStartupParametersInForce) {
  start("Session");
  // A value with a quote, a semicolon and blanks is a value, never SQL.
  const std::string odd = "x'; select pg_sleep(100); --";
  auto params = through();
  params.emplace_back("options", R"(-c statement_timeout=3s --search_path=foo -c dunvo.note=a\'\;\ b)");
  params.emplace_back("application_name", odd);
  Conn c{params};
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(ask(c, "show statement_timeout").value, "3s");
  EXPECT_EQ(ask(c, "show search_path").value, "foo");
  EXPECT_EQ(ask(c, "show dunvo.note").value, "a'; b");
  EXPECT_EQ(ask(c, "show application_name").value, odd);
  // The change was reported as it is at a PostgreSQL login.
  const char* reported = PQparameterStatus(c.c, "application_name");
  EXPECT_STREQ(reported ? reported : "", odd.c_str());

  // psycopg2 the same way.
  const auto [rc, out] = run_python(
      "import psycopg2,sys\n"
      "c=psycopg2.connect(sys.argv[1], options='-c statement_timeout=3s -c "
      "search_path=foo', application_name='py')\n"
      "cur=c.cursor()\n"
      "for s in ('statement_timeout','search_path','application_name'):\n"
      "  cur.execute('show '+s); print(cur.fetchone()[0])\n"
      "c.close()\n",
      {through_conninfo()});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "3s\nfoo\npy\n");
  stop_ok();
}

// One session of a raw client: the start-up pairs exactly as given (any
// bytes, any order, which libpq does not allow), then each query by the
// simple protocol. What it saw: the first FATAL ("SQLSTATE message"), at
// login or later, after which nothing more is asked; the last value
// reported for each parameter; each answer, "=value" or "!SQLSTATE".
struct RawSeen {
  std::string fatal;
  std::map<std::string, std::string> reported;
  std::vector<std::string> answers;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Bytes outside printable ASCII as \xNN, for a failure's message.
std::string shown_bytes(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    }
  }
  return out;
}

RawSeen raw_session(std::uint16_t port, const Pairs& pairs, const std::vector<std::string>& queries) {
  RawSeen seen;
  // A hang shows as a failed read, not as a stuck test.
  const int fd = test_support::wire::dial_loopback(port);
  if (fd < 0) {
    seen.fatal = "connect failed";
    return seen;
  }
  const auto send_all = [fd](const std::string& bytes) { (void)test_support::wire::send_all(fd, bytes); };
  std::string buffer;
  // The next message, or kind 0 when the stream ended or stalled.
  const auto next = [&]() -> std::pair<char, std::string> {
    const auto fill = [&](std::size_t n) {
      while (buffer.size() < n) {
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      return true;
    };
    if (!fill(5)) return {0, {}};
    const std::uint32_t len = test_support::wire::read_be32(buffer, 1);
    if (len < 4 || !fill(1 + len)) return {0, {}};
    std::pair<char, std::string> m{buffer[0], buffer.substr(5, len - 4)};
    buffer.erase(0, 1 + len);
    return m;
  };
  using test_support::wire::field;
  // Until ReadyForQuery: false once the session is over (a FATAL, the end).
  const auto until_ready = [&](std::string* answer) {
    for (;;) {
      auto [kind, body] = next();
      switch (kind) {
        case 0:
          if (seen.fatal.empty()) seen.fatal = "closed";
          return false;
        case 'S': {
          const std::size_t nul = body.find('\0');
          seen.reported[body.substr(0, nul)] = body.substr(nul + 1, body.find('\0', nul + 1) - nul - 1);
          break;
        }
        case 'D': {
          const std::int32_t n = std::int32_t((std::uint32_t(std::uint8_t(body[2])) << 24) |
                                              (std::uint32_t(std::uint8_t(body[3])) << 16) |
                                              (std::uint32_t(std::uint8_t(body[4])) << 8) | std::uint8_t(body[5]));
          if (answer != nullptr) *answer = "=" + (n < 0 ? std::string("NULL") : body.substr(6, std::size_t(n)));
          break;
        }
        case 'E':
          if (field(body, 'S') == "FATAL") {
            seen.fatal = field(body, 'C') + " " + field(body, 'M');
            return false;
          }
          if (answer != nullptr) *answer = "!" + field(body, 'C');
          break;
        case 'Z':
          return true;
        default:
          break;
      }
    }
  };
  std::string startup = std::string("\x00\x03\x00\x00", 4);
  for (const auto& [name, value] : pairs) startup += name + '\0' + value + '\0';
  startup += '\0';
  send_all(test_support::wire::packet(startup));
  if (until_ready(nullptr)) {
    for (const auto& q : queries) {
      send_all(test_support::wire::frame('Q', q + '\0'));
      std::string answer;
      if (!until_ready(&answer)) break;
      seen.answers.push_back(answer);
    }
  }
  ::close(fd);
  return seen;
}

// Each start-up value PostgreSQL refuses at login is refused through dunvo
// with the FATAL PostgreSQL gives directly: the same SQLSTATE and text, to a
// raw client and (for what libpq can send) to libpq.
TEST_F(ClientView, SessionModeRefusesWhatPostgresRefusesAtLogin) {
  start("Session");
  const auto& pg = PgEnvironment::cluster();
  for (const Pairs& values : std::vector<Pairs>{{{"options", "-c statement_timeout=abc"}},
                                                {{"options", "-c no_such_parameter=1"}},
                                                {{"options", "-c statement_timeout"}},
                                                {{"DateStyle", "bogus"}},
                                                {{"client_encoding", "bogus"}},
                                                {{"no_such_parameter", "1"}}}) {
    SCOPED_TRACE(values.front().first + "=" + values.front().second);
    Pairs pairs{{"user", "trust_user"}, {"database", "postgres"}};
    pairs.insert(pairs.end(), values.begin(), values.end());
    const RawSeen theirs = raw_session(pg.port(), pairs, {"select 1"});
    // "22023 invalid value for parameter ..." and the like.
    ASSERT_NE(theirs.fatal.find(' '), std::string::npos) << theirs.fatal;
    const RawSeen ours = raw_session(port_, pairs, {"select 1"});
    EXPECT_EQ(ours.fatal, theirs.fatal) << process_->err();
    EXPECT_TRUE(ours.answers.empty());

    const auto& [name, value] = values.front();
    if (name != "options" && name != "client_encoding") continue;
    auto params = through();
    params.emplace_back(name, value);
    Conn ours_libpq{params};
    ASSERT_FALSE(ours_libpq.ok());
    const std::string text = theirs.fatal.substr(theirs.fatal.find(' ') + 1);
    EXPECT_NE(ours_libpq.error().find("FATAL:  " + text), std::string::npos) << ours_libpq.error() << " / " << text;
  }
  // The pool is none the worse for it.
  Conn after{through()};
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(ask(after, "show statement_timeout").value, "0");
  stop_ok();
}

// Start-up values with bytes outside ASCII, also invalid in the database's
// encoding, given by a raw client as PostgreSQL takes them at login: the
// same acceptance or refusal, the same SHOW values and the same reports.
// application_name has every byte outside printable ASCII made '?', and
// the other values are stored as sent, whatever client_encoding says;
// client_encoding only changes how they are shown.
TEST_F(ClientView, SessionModeTakesStartupValuesAsPostgresDoesAtLogin) {
  auto& pg = PgEnvironment::cluster();
  if (pg.query_value("select count(*) from pg_database where datname = 'latin1_db'") == "0") {
    pg.exec("create database latin1_db encoding 'LATIN1' locale 'C' template template0");
  }
  start("Session", "{initial: 1, min: 1, max: 20}", "",
        "    - {username: trust_user, database: latin1_db, backends: {initial: 1, min: 1, max: 4}}\n");
  struct Case {
    std::string name;
    Pairs pairs;
    std::vector<std::string> queries;
    // Where PostgreSQL's own answers cannot be given through dunvo (a value
    // that is no text in the database's encoding): PostgreSQL's, and what
    // comes through dunvo instead.
    struct Differ {
      std::vector<std::string> theirs;
      std::vector<std::string> ours;
    };
    std::optional<Differ> differ = std::nullopt;
  };
  const std::string db = "database";
  const std::vector<Case> cases{
      {"application_name in Latin-1",
       {{db, "postgres"}, {"application_name", "caf\xe9"}},
       {"show application_name", "show client_encoding"}},
      {"application_name in UTF-8 with control bytes, through options, in capitals",
       {{db, "postgres"}, {"options", "-c APPLICATION_NAME=caf\xc3\xa9\x01~\x7f"}},
       {"show application_name"}},
      {"a Latin-1 client: application_name and values stored as sent, shown in Latin-1",
       {{db, "postgres"},
        {"client_encoding", "LATIN1"},
        {"application_name", "caf\xe9"},
        {"search_path", "caf\xc3\xa9"},
        {"options", "-c x.y=\xd0\x96"}},
       {"show application_name", "show search_path", "show x.y", "show client_encoding"}},
      // A client_encoding is in force only once the login is done: the
      // refusal of a later value is in the server's encoding, also where
      // the client's could not show it.
      {"a refusal after client_encoding keeps its words",
       {{db, "postgres"}, {"client_encoding", "LATIN1"}, {"TimeZone", "Europe/Caf\xc3\xa9"}},
       {"select 1"}},
      {"a refusal after client_encoding keeps its SQLSTATE",
       {{db, "postgres"}, {"client_encoding", "LATIN1"}, {"TimeZone", "\xd0\x96"}},
       {"select 1"}},
      {"client_encoding is checked at its place",
       {{db, "postgres"}, {"client_encoding", "bogus"}, {"TimeZone", "bogus"}},
       {"select 1"}},
      {"a LATIN1 database stores every byte",
       {{db, "latin1_db"}, {"application_name", "caf\xe9"}, {"search_path", "caf\xe9"}, {"x.y", "caf\xc3\xa9"}},
       {"show application_name", "show search_path", "show x.y"}},
      {"a LATIN1 database with a UTF-8 client",
       {{db, "latin1_db"}, {"client_encoding", "UTF8"}, {"search_path", "caf\xe9"}, {"x.y", "caf\xc3\xa9"}},
       {"show search_path", "show x.y"}},
      // PostgreSQL keeps such bytes as they are; no statement can give them
      // to a UTF-8 database, so each ill-formed sequence becomes U+FFFD.
      {"values that are no UTF-8 in a UTF-8 database",
       {{db, "postgres"}, {"search_path", "caf\xe9"}, {"options", "-c x.y=\xe9t\xe9"}},
       {"show search_path", "show x.y"},
       Case::Differ{{"=caf\xe9", "=\xe9t\xe9"}, {"=caf\xef\xbf\xbd", "=\xef\xbf\xbdt\xef\xbf\xbd"}}},
  };
  const auto answers_text = [](const std::vector<std::string>& answers) {
    std::string out;
    for (const auto& s : answers) out += shown_bytes(s) + " ";
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Pairs pairs{{"user", "trust_user"}};
    pairs.insert(pairs.end(), k.pairs.begin(), k.pairs.end());
    RawSeen theirs = raw_session(pg.port(), pairs, k.queries);
    RawSeen ours = raw_session(port_, pairs, k.queries);
    EXPECT_EQ(ours.fatal, theirs.fatal) << process_->err();
    if (!theirs.fatal.empty()) continue;
    if (k.differ) {
      // PostgreSQL took these values: so does dunvo.
      EXPECT_EQ(theirs.answers, k.differ->theirs) << answers_text(theirs.answers);
      EXPECT_EQ(ours.answers, k.differ->ours) << answers_text(ours.answers);
    } else {
      EXPECT_EQ(ours.answers, theirs.answers) << answers_text(ours.answers) << "/ " << answers_text(theirs.answers);
    }
    EXPECT_EQ(ours.reported["application_name"], theirs.reported["application_name"]);
  }
  stop_ok();
}

// ---------------------------------------------------------------------------
// Shutdown.

// What a libpq client hears from its server: each notice and error result,
// as its severity, SQLSTATE and first line of text.
struct Heard {
  std::vector<std::string> lines;
};
void hear_notice(void* arg, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  static_cast<Heard*>(arg)->lines.push_back(std::string(severity ? severity : "") + " " + (state ? state : "") + " " +
                                            (text ? text : ""));
}
void hear_result(Heard& heard, PGresult* r) {
  if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
    std::string text = PQresultErrorMessage(r);
    text = text.substr(0, text.find('\n'));
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    heard.lines.push_back("result " + std::string(state ? state : "") + " " + text);
  }
  PQclear(r);
}

// Five libpq clients inside transactions, one of them waiting on a
// statement; `stop` ends their sessions once the statement runs. What each
// client heard until its connection ended.
std::vector<std::vector<std::string>> clients_told(const std::vector<std::pair<std::string, std::string>>& params,
                                                   const std::function<void()>& stop) {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Heard> heard(5);
  for (std::size_t i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<Conn>(params));
    PQsetNoticeReceiver(conns[i]->c, hear_notice, &heard[i]);
    PQclear(PQexec(conns[i]->c, "begin"));
    PQclear(PQexec(conns[i]->c, "select 1"));
  }
  PQsendQuery(conns[0]->c, "select pg_sleep(100)");
  // The statement is under way before the stop.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (PgEnvironment::cluster()
                 .query_value("select count(*) from pg_stat_activity where "
                              "query = 'select pg_sleep(100)'")
                 .value_or("0") == "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  stop();
  for (std::size_t i = 0; i < 5; ++i) {
    PGconn* c = conns[i]->c;
    // Until the server has spoken (or closed): then whatever it said.
    pollfd p{.fd = PQsocket(c), .events = POLLIN, .revents = 0};
    (void)::poll(&p, 1, static_cast<int>(kLimit.count()));
    if (i == 0) {
      while (PGresult* r = PQgetResult(c)) hear_result(heard[i], r);
    } else {
      (void)PQconsumeInput(c);
      hear_result(heard[i], PQexec(c, "select 1"));
    }
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& h : heard) out.push_back(h.lines);
  return out;
}

// Clients inside transactions learn why their connection ends, as from a
// PostgreSQL whose administrator ends their sessions.
TEST_F(ClientView, ShutdownTellsClientsInsideTransactionsWhy) {
  const auto from_postgres = clients_told(direct(), [] {
    PgEnvironment::cluster().exec(
        "select pg_terminate_backend(pid) from pg_stat_activity where usename "
        "= 'trust_user'");
  });
  // libpq hears the FATAL of an idle session as a notice; a running
  // statement's result carries its text.
  for (const auto& lines : from_postgres) {
    bool told = false;
    for (const auto& l : lines)
      told = told || l.find("terminating connection due to administrator command") != std::string::npos;
    EXPECT_TRUE(told) << testing::PrintToString(lines);
  }

  start("Smart");
  const auto from_dunvo = clients_told(through(), [this] { process_->signal(SIGINT); });
  EXPECT_EQ(from_dunvo, from_postgres) << process_->err();
  auto status = process_->wait_or_kill(kLimit);
  EXPECT_EQ(status.code, 0) << status.describe() << process_->err();
}

// ---------------------------------------------------------------------------
// Bytes sent behind an SSLRequest or a GSSENCRequest, before the answer.

using test_support::wire::be32;

// What a client that writes an encryption request and its start-up in one
// write hears: the answer byte, then (over TLS after 'S') the fields of the
// ErrorResponse that follows, without those that name the server's own
// source code (F, L, R); and whether the server then closed.
struct Refusal {
  char answer = 0;
  std::map<char, std::string> fields;
  bool closed = false;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
void PrintTo(const Refusal& h, std::ostream* os) {
  *os << "answer '" << h.answer << "', " << testing::PrintToString(h.fields) << (h.closed ? ", closed" : ", open");
}

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A connected socket to `address` (AF_INET 127.0.0.1:port or a Unix path)
// whose every read gives up after the test's limit.
int dial(const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kLimit).count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, address, length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Refusal heard_after(int fd, std::uint32_t request_code) {
  Refusal h;
  const std::string sent = be32(8) + be32(request_code) + test_support::wire::startup_packet();
  if (fd < 0 || ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) return h;
  if (::recv(fd, &h.answer, 1, 0) != 1) return h;
  // Everything up to the end of the stream, over TLS once the answer set it
  // up (the certificate is not what this looks at).
  std::string rest;
  std::array<char, 4096> chunk;
  if (h.answer == 'S') {
    std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, SslDeleter> tls(SSL_new(context.get()));
    SSL_set_fd(tls.get(), fd);
    if (SSL_connect(tls.get()) != 1) return h;
    int n = 0;
    while ((n = SSL_read(tls.get(), chunk.data(), chunk.size())) > 0) rest.append(chunk.data(), n);
    // The end, with the TLS alert that closes a session or without it; a
    // read that gave up after the limit is no end.
    const int why = SSL_get_error(tls.get(), n);
    h.closed = why != SSL_ERROR_WANT_READ && !(why == SSL_ERROR_SYSCALL && errno == EAGAIN);
  } else {
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) rest.append(chunk.data(), n);
    h.closed = n == 0 || errno != EAGAIN;
  }
  if (rest.size() < 5 || rest[0] != 'E') {
    if (!rest.empty()) h.fields['?'] = rest;
    return h;
  }
  for (std::size_t i = 5; i < rest.size() && rest[i] != '\0';) {
    const char type = rest[i++];
    const std::size_t end = rest.find('\0', i);
    if (end == std::string::npos) break;
    if (type != 'F' && type != 'L' && type != 'R') h.fields[type] = rest.substr(i, end - i);
    i = end + 1;
  }
  return h;
}

Refusal heard_over_tcp(std::uint16_t port, std::uint32_t request_code) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = dial(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  Refusal h = heard_after(fd, request_code);
  if (fd >= 0) ::close(fd);
  return h;
}

// PostgreSQL offers neither TLS nor GSSAPI encryption on its Unix socket:
// there it declines both requests.
Refusal heard_from_postgres_declining(std::uint32_t request_code) {
  const auto& pg = PgEnvironment::cluster();
  const std::string path = (pg.socket_dir() / (".s.PGSQL." + std::to_string(pg.port()))).string();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const int fd = dial(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  Refusal h = heard_after(fd, request_code);
  if (fd >= 0) ::close(fd);
  return h;
}

constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;

// PostgreSQL answers the request, then refuses what came behind it with a
// FATAL and closes; through the pooler the same, with TLS offered (then
// after the TLS handshake, as PostgreSQL with TLS on tells it) or not.
TEST_F(ClientView, BytesSentBehindAnEncryptionRequestAreRefusedAsByPostgres) {
  const Refusal declined_ssl = heard_from_postgres_declining(kSslRequest);
  const Refusal declined_gss = heard_from_postgres_declining(kGssEncRequest);
  const Refusal accepted_ssl = heard_over_tcp(PgEnvironment::cluster().port(), kSslRequest);
  ASSERT_EQ(declined_ssl.answer, 'N');
  ASSERT_EQ(declined_gss.answer, 'N');
  ASSERT_EQ(accepted_ssl.answer, 'S');
  for (const Refusal* h : {&declined_ssl, &declined_gss, &accepted_ssl}) {
    EXPECT_EQ(h->fields.at('C'), "08P01");
    EXPECT_TRUE(h->closed);
  }
  EXPECT_EQ(declined_ssl.fields.at('M'), "received unencrypted data after SSL request");
  EXPECT_EQ(declined_gss.fields.at('M'), "received unencrypted data after GSSAPI encryption request");

  start("Smart");
  EXPECT_EQ(heard_over_tcp(port_, kSslRequest), declined_ssl) << process_->err();
  EXPECT_EQ(heard_over_tcp(port_, kGssEncRequest), declined_gss) << process_->err();
  stop_ok();

  const auto& pg = PgEnvironment::cluster();
  fs::copy_file(pg.server_cert_file(), dir_ / "server.crt");
  fs::copy_file(pg.server_key_file(), dir_ / "server.key");
  start("Smart", "{initial: 1, min: 1, max: 20}", "", "", "tls:\n  PEM: {cert_path: " + (dir_ / "server.crt").string() +
                     ", key_path: " + (dir_ / "server.key").string() + "}\n");
  EXPECT_EQ(heard_over_tcp(port_, kSslRequest), accepted_ssl) << process_->err();
  EXPECT_EQ(heard_over_tcp(port_, kGssEncRequest), declined_gss) << process_->err();
  stop_ok();
}

}  // namespace
