// What each client of the real dunvo program is told at login, judged by what
// PostgreSQL tells the same user on the same database directly: one pooler
// in front of databases and roles with settings of their own (a database
// with standard_conforming_strings off, its own DateStyle and TimeZone; a
// LATIN1 database; a role with its own settings). Clients act on those
// values: psycopg2 escapes by standard_conforming_strings and encodes by
// client_encoding, so a value of another pair injects SQL or stores text
// wrong. A client's own SET, and a configuration reload under load or while
// idle, must leave every pair told what a fresh session of it has, and
// learning that must never disturb the pool.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_client.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/server_time_zone.hpp"
#include "test_support/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::free_loopback_port;
using test_support::PgEnvironment;
using test_support::run_shell;

constexpr const char* kRole = "values_role";
// A role that may hold as many connections as its pool's `max`, no more.
constexpr const char* kLimitedRole = "values_limited";
constexpr int kLimitedMax = 5;
const auto* const pg_env = PgEnvironment::install(
    {.settings = {},
     .hba_lines = {std::string("host all ") + kRole + " 127.0.0.1/32 trust",
                   std::string("host all ") + kLimitedRole + " 127.0.0.1/32 trust"}});

// Only a bound on a hang (the runs share a loaded machine).
constexpr auto kLimit = std::chrono::milliseconds(120s);

// The names PostgreSQL reports at login whose values depend on the database,
// the role or the server's configuration.
constexpr const char* kCompared[] = {"server_encoding", "client_encoding", "DateStyle", "IntervalStyle",
                                     "TimeZone", "standard_conforming_strings", "integer_datetimes",
                                     "in_hot_standby", "default_transaction_read_only"};

// A user/database pair served by the pooler.
struct UserDb {
  std::string user;
  std::string database;
};
const UserDb kPlain{"trust_user", "postgres"};
// standard_conforming_strings off, DateStyle 'SQL, DMY', TimeZone Asia/Tokyo.
const UserDb kOwnSettings{"trust_user", "values_own"};
const UserDb kLatin1{"trust_user", "values_latin1"};
// The role's own DateStyle and TimeZone.
const UserDb kOwnRole{kRole, "postgres"};
// Its CONNECTION LIMIT is `kLimitedMax`; served only where a test adds it.
const UserDb kLimited{kLimitedRole, "postgres"};

// The databases, the role and the table the tests use; made once. Empty
// when they stand, else why they do not.
std::string make_objects() {
  static const std::string failed = []() -> std::string {
    const auto& pg = PgEnvironment::cluster();
    try {
      pg.exec("CREATE DATABASE values_own");
      pg.exec("ALTER DATABASE values_own SET standard_conforming_strings = off");
      pg.exec("ALTER DATABASE values_own SET DateStyle = 'SQL, DMY'");
      pg.exec("ALTER DATABASE values_own SET TimeZone = 'Asia/Tokyo'");
      pg.exec("CREATE DATABASE values_latin1 OWNER trust_user TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'");
      pg.exec(std::string("CREATE ROLE ") + kRole + " LOGIN");
      pg.exec(std::string("ALTER ROLE ") + kRole + " SET DateStyle = 'German, DMY'");
      pg.exec(std::string("ALTER ROLE ") + kRole + " SET TimeZone = 'America/Lima'");
      pg.exec(std::string("CREATE ROLE ") + kLimitedRole + " LOGIN CONNECTION LIMIT " + std::to_string(kLimitedMax));
    } catch (const std::exception& e) {
      return e.what();
    }
    const std::string latin1 = "host=127.0.0.1 port=" + std::to_string(pg.port()) +
                               " user=trust_user dbname=values_latin1 sslmode=disable gssencmode=disable";
    PGconn* c = PQconnectdb(latin1.c_str());
    PGresult* r = PQexec(c, "CREATE TABLE words (t text)");
    std::string out = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : std::string("words: ") + PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return out;
  }();
  return failed;
}

using test_support::Conn;

std::string conninfo(std::uint16_t port, const UserDb& pair) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + pair.user + " dbname=" + pair.database +
         " sslmode=disable gssencmode=disable connect_timeout=120";
}
std::string direct(const UserDb& pair) { return conninfo(PgEnvironment::cluster().port(), pair); }

using test_support::run_python;

using test_support::ServerTimeZone;

// How a test starts the pooler.
struct StartOptions {
  // The counts of the plain pair; the LATIN1 pair opens no backend before
  // its first client.
  std::string plain_backends = "{initial: 1, min: 1, max: 4}";
  // The heart-beat checks' interval.
  std::string heart_beat = "1s";
  // The counts of the limited role's pair; not served when empty.
  std::string limited_backends;
  // Further top-level lines.
  std::string top;
};

// One pooler in front of the four pairs (and the limited one where a test
// asks for it); the mode is the test's parameter.
class LoginValues : public testing::TestWithParam<const char*> {
 protected:
  ~LoginValues() override {
    test_support::stop_dunvo(process_, kLimit);
  }

  static std::string pair_line(const UserDb& p, const std::string& backends) {
    return "    - {username: " + p.user + ", database: " + p.database + ", backends: " + backends + "}\n";
  }

  void start(const StartOptions& options = {}) {
    ASSERT_EQ(make_objects(), "");
    port_ = free_loopback_port();
    std::string pairs = pair_line(kPlain, options.plain_backends) +
                        pair_line(kOwnSettings, "{initial: 1, min: 1, max: 4}") +
                        pair_line(kLatin1, "{initial: 0, min: 0, max: 2}") +
                        pair_line(kOwnRole, "{initial: 1, min: 1, max: 4}");
    if (!options.limited_backends.empty()) pairs += pair_line(kLimited, options.limited_backends);
    // A backend lives longer than any test: each login the log shows is
    // one the pool asked for.
    process_ = test_support::start_dunvo(
        dir_, test_support::DunvoConfig{.port = port_,
                                        .mode = GetParam(),
                                        .top = options.top,
                                        .server_port = PgEnvironment::cluster().port(),
                                        .server = "  heart_beat_interval: " + options.heart_beat +
                                                  "\n  lifetime: 3600s\n  inactive_timeout: 3600s\n",
                                        .connections = pairs}
                  .text());
    ASSERT_TRUE(test_support::wait_serving(*process_, [&] { return test_support::libpq_fails(through(kPlain)); },
                                           kLimit))
        << process_->err();
  }

  std::string through(const UserDb& pair) const { return conninfo(port_, pair); }

  // Each compared value the pooler tells a client of `pair`, next to what
  // PostgreSQL tells it directly.
  void expect_told_as_directly(const UserDb& pair) const {
    SCOPED_TRACE(pair.user + "@" + pair.database);
    Conn ours(through(pair));
    Conn theirs(direct(pair));
    ASSERT_TRUE(ours.ok()) << ours.error();
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    for (const char* name : kCompared) EXPECT_EQ(ours.told(name), theirs.told(name)) << name;
  }

  // Whether a new client of `pair` is told `value` for `name` within the
  // limit.
  bool eventually_told(const UserDb& pair, const char* name, const std::string& value) const {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      Conn c(through(pair));
      if (c.ok() && (last = c.told(name)) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << pair.user << "@" << pair.database << " still told " << name << " = " << last;
    return false;
  }

  test_support::ScratchDir dir_{"login-values"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

INSTANTIATE_TEST_SUITE_P(Modes, LoginValues, testing::Values("Smart", "Session"));

// Whichever pair logged in first, each client is told its own pair's
// values, also the first client of a pair that had no backend yet (the
// LATIN1 one).
TEST_P(LoginValues, EachClientIsToldItsOwnPairsValues) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const UserDb* pair : {&kLatin1, &kOwnSettings, &kOwnRole, &kPlain, &kLatin1}) expect_told_as_directly(*pair);
}

// What clients do with the values: psycopg2 escapes a parameter for the
// standard_conforming_strings it was told (the text comes back as sent,
// none of it runs as SQL) and encodes by the client_encoding it was told
// (the LATIN1 database stores 'café' as those four characters).
TEST_P(LoginValues, Psycopg2EscapesAndEncodesForItsOwnDatabase) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A backslash, a quote, then SQL: read as an escape, the quote would end
  // the literal.
  const std::string injected = "\\'; select 12345 as v; --";
  {
    const auto [rc, out] = run_python(
        "import psycopg2,sys\n"
        "c=psycopg2.connect(sys.argv[1]); cur=c.cursor()\n"
        "cur.execute('select %s', (chr(92) + chr(39) + '; select 12345 as v; --',))\n"
        "print(cur.fetchone()[0]); c.close()\n",
        {through(kOwnSettings)});
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, injected + "\n");
  }
  {
    const auto [rc, out] = run_python(
        "import psycopg2,sys\n"
        "c=psycopg2.connect(sys.argv[1]); cur=c.cursor()\n"
        "cur.execute('insert into words values (%s)', ('caf\\u00e9 " + std::string(GetParam()) +
            "',)); c.commit(); c.close()\n",
        {through(kLatin1)});
    ASSERT_EQ(rc, 0) << out;
    Conn check(direct(kLatin1) + " client_encoding=UTF8");
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(check.ask(std::string("select t from words where t like '%") + GetParam() + "'"),
              std::string("caf\u00e9 ") + GetParam());
  }
}

// A client that SETs DateStyle and leaves (Session) or ends its statement
// (Smart), also one that leaves inside a failed transaction: its backend's
// reset (DISCARD ALL) or restore (RESET ALL, after the ROLLBACK) reports
// the database's own value again, which is its pair's and no other pair's,
// and the backend serves on.
TEST_P(LoginValues, AClientsOwnSetChangesNothingOthersAreTold) {
  // No heart-beat check takes the backend meanwhile: its last statement
  // stays the reset's.
  ASSERT_NO_FATAL_FAILURE(start({.heart_beat = "3600s"}));
  const auto& pg = PgEnvironment::cluster();
  struct Case {
    const char* set;
    const char* told;  // what the answer to `set` told the client
    const char* then;  // sent next, if anything
  };
  // The failed statement rolls the SET back (told again) but leaves the
  // transaction open: the ROLLBACK comes first.
  for (const Case& the : {Case{"SET DateStyle = 'Postgres, YMD'; select 'set'", "Postgres, YMD", nullptr},
                          Case{"BEGIN; SET DateStyle = 'SQL, YMD'; select 'set'", "SQL, YMD", "select 1/0"}}) {
    SCOPED_TRACE(the.set);
    const std::string before = pg.query_value("SELECT clock_timestamp()::text").value_or("");
    {
      Conn c(through(kOwnSettings));
      ASSERT_TRUE(c.ok()) << c.error();
      EXPECT_EQ(c.ask(the.set), "set");
      EXPECT_EQ(c.told("DateStyle"), the.told);
      if (the.then != nullptr) EXPECT_EQ(c.ask(the.then).substr(0, 6), "!22012");
    }
    // Its reset has run once a session of that database is idle after the
    // reset's own statement, since the client came.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (pg.query_value("SELECT count(*) FROM pg_stat_activity WHERE datname = 'values_own' AND "
                          "query IN ('DISCARD ALL', 'RESET ALL') AND state = 'idle' AND state_change > '" +
                          before + "'") == "0") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(20ms);
    }
    for (const UserDb* pair : {&kPlain, &kOwnRole, &kOwnSettings}) expect_told_as_directly(*pair);
    Conn next(through(kOwnSettings));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next.ask("select 'served'"), "served");
  }
}

// A reload reaches new clients while every backend of the pair is kept
// busy (the heart-beat never sees one idle), and the pairs with a TimeZone
// of their own keep it.
TEST_P(LoginValues, AReloadUnderLoadReachesNewClients) {
  ServerTimeZone zone{kLimit};
  ASSERT_NO_FATAL_FAILURE(start({.plain_backends = "{initial: 4, min: 4, max: 4}", .heart_beat = "3600s"}));
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      while (!stop.load()) {
        Conn c(through(kPlain));
        if (c.ok() && c.ask("select pg_sleep(0.02)::text") == "") served.fetch_add(1);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (served.load() < 16) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(zone.set("Europe/Berlin"));
  EXPECT_TRUE(eventually_told(kPlain, "TimeZone", "Europe/Berlin"));
  stop = true;
  for (auto& t : load) t.join();
  expect_told_as_directly(kOwnSettings);
  expect_told_as_directly(kOwnRole);
}

// The same for an idle pool: the heart-beat hears the change.
TEST_P(LoginValues, AReloadWhileIdleReachesNewClients) {
  ServerTimeZone zone{kLimit};
  ASSERT_NO_FATAL_FAILURE(start({.plain_backends = "{initial: 2, min: 2, max: 4}", .heart_beat = "100ms"}));
  expect_told_as_directly(kOwnSettings);
  ASSERT_TRUE(zone.set("Europe/Berlin"));
  EXPECT_TRUE(eventually_told(kPlain, "TimeZone", "Europe/Berlin"));
  expect_told_as_directly(kOwnSettings);
  expect_told_as_directly(kOwnRole);
}


// The lines of `err` that tell of a login the pooler made as `pair`.
std::size_t logins_of(const std::string& err, const UserDb& pair) {
  const std::string who = "(user \"" + pair.user + "\", db \"" + pair.database + "\", ";
  std::size_t count = 0;
  std::size_t at = 0;
  while ((at = err.find(who, at)) != std::string::npos) {
    const std::size_t end = err.find('\n', at);
    if (err.substr(at, end == std::string::npos ? std::string::npos : end - at).find(") established in") !=
        std::string::npos) {
      ++count;
    }
    at += who.size();
  }
  return count;
}

// Clients of `pair` in threads of their own until stopped, each sending
// `sql(i)` for its i-th statement and wanting `expected` back; a Session
// client logs in for each statement (16 clients could not all hold one of
// a few backends), a Smart one keeps its connection. Failures are kept.
class Load {
 public:
  using Sql = std::function<std::string(int)>;

  Load(std::string conninfo, bool per_statement) : conninfo_(std::move(conninfo)), per_statement_(per_statement) {}
  ~Load() { stop(); }

  void add(int clients, Sql sql, std::string expected) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, sql, expected] {
        std::optional<Conn> c;
        for (int n = 0; !stop_.load(); ++n) {
          if (!c) {
            c.emplace(conninfo_);
            if (!c->ok()) {
              fail(c->error());
              c.reset();
              continue;
            }
          }
          const std::string got = c->ask(sql(n));
          if (got == expected) {
            served_.fetch_add(1);
          } else {
            fail(got);
          }
          if (per_statement_ || got != expected) c.reset();
        }
      });
    }
  }

  int served() const { return served_.load(); }
  // Waits until `n` statements were answered as wanted, within the limit.
  bool wait_served(int n, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (served() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void fail(std::string what) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(what));
  }

  std::string conninfo_;
  bool per_statement_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
};

std::string first_failures(const std::vector<std::string>& failures) {
  std::string out = std::to_string(failures.size()) + " failures";
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) out += "\n  " + failures[i];
  return out;
}

// A role whose CONNECTION LIMIT is its pool's `max`, the pool full: half
// the clients SET DateStyle back and forth while the others run plain
// statements. What new clients are told is learnt from the backends the
// pool has: the server never refuses a login (which the pool would take
// for the server down, stalling every client for seconds), no client
// fails (the wait limit is generous: a slow machine must not fail it), the role never holds more than `max`
// connections, and new clients are told the pair's own DateStyle, never a
// client's.
TEST_P(LoginValues, ClientsSetsAtTheRolesConnectionLimitDisturbNobody) {
  ASSERT_EQ(make_objects(), "");
  const bool session = std::string(GetParam()) == "Session";
  // Asked before the pool holds every connection the role may have.
  std::string pairs_own;
  {
    Conn theirs(direct(kLimited));
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    pairs_own = theirs.told("DateStyle");
  }
  const auto& pg = PgEnvironment::cluster();
  const std::string count_role =
      std::string("SELECT count(*) FROM pg_stat_activity WHERE usename = '") + kLimitedRole + "'";
  // Its server process may outlive the close for a moment, and the pool
  // needs every place the role has.
  const auto gone_by = std::chrono::steady_clock::now() + kLimit;
  while (pg.query_value(count_role) != "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), gone_by);
    std::this_thread::sleep_for(20ms);
  }
  const std::string full = "{initial: " + std::to_string(kLimitedMax) + ", min: " + std::to_string(kLimitedMax) +
                           ", max: " + std::to_string(kLimitedMax) + "}";
  ASSERT_NO_FATAL_FAILURE(start({.limited_backends = full, .top = "client_wait_limit: 10s\n"}));

  Load load(through(kLimited), session);
  const auto set = [](int n) {
    return std::string("SET DateStyle = '") + (n % 2 == 0 ? "German" : "SQL, DMY") + "'; select 'set'";
  };
  load.add(8, set, "set");
  load.add(8, [](int) { return std::string("select 1"); }, "1");
  // New clients meanwhile, and the role's connections.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  int most = 0;
  while (load.served() < 800 && std::chrono::steady_clock::now() < deadline) {
    {
      Conn fresh(through(kLimited));
      if (fresh.ok()) {
        EXPECT_EQ(fresh.told("DateStyle"), pairs_own);
      } else {
        ADD_FAILURE() << fresh.error();
      }
    }
    most = std::max(most, std::stoi(pg.query_value(count_role).value_or("0")));
    std::this_thread::sleep_for(20ms);
  }
  load.stop();
  EXPECT_GE(load.served(), 800) << "the load did not end within the limit";
  EXPECT_TRUE(load.failures().empty()) << first_failures(load.failures());
  EXPECT_LE(most, kLimitedMax);
  const std::string err = process_->err();
  EXPECT_EQ(err.find("too many connections"), std::string::npos) << err;
  Conn after(through(kLimited));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.told("DateStyle"), pairs_own);
  EXPECT_EQ(after.ask("select 1"), "1");
}

// A configuration reload right after a client's SET, while 16 clients keep
// every backend of a pool of 4 busy and the heart-beat is far off: new
// clients are told the new zone, learnt from the busy backends themselves,
// without a login for it (one the pool would make only on its next tick,
// seconds later) and with no backend replaced.
TEST_P(LoginValues, AReloadRightAfterAClientsSetReachesNewClientsFromTheBusyPool) {
  ServerTimeZone zone{kLimit};
  ASSERT_NO_FATAL_FAILURE(start({.plain_backends = "{initial: 4, min: 4, max: 4}", .heart_beat = "3600s"}));
  const bool session = std::string(GetParam()) == "Session";
  Load load(through(kPlain), session);
  load.add(16, [](int) { return std::string("select pg_sleep(0.01)::text"); }, "");
  ASSERT_TRUE(load.wait_served(32, kLimit)) << first_failures(load.failures());
  {
    Conn setter(through(kPlain));
    ASSERT_TRUE(setter.ok()) << setter.error();
    EXPECT_EQ(setter.ask("SET application_name = 'setter'; select 'set'"), "set");
  }
  const auto reloaded = std::chrono::steady_clock::now();
  ASSERT_TRUE(zone.set("Europe/Berlin"));
  EXPECT_TRUE(eventually_told(kPlain, "TimeZone", "Europe/Berlin"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reloaded);
  RecordProperty("told_after_ms", static_cast<int>(took.count()));
  std::cout << "new clients told the new zone " << took.count() << " ms after the reload\n";
  load.stop();
  EXPECT_TRUE(load.failures().empty()) << first_failures(load.failures());
  // Every backend served a client, so the pool's own four logins are in
  // the log; any more was made for the values.
  EXPECT_EQ(logins_of(process_->err(), kPlain), 4u) << process_->err();
  expect_told_as_directly(kPlain);
}

}  // namespace
