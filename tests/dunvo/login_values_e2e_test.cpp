// What each client of the real dunvo program is told at login, judged by what
// PostgreSQL tells the same user on the same database directly: one pooler
// in front of databases and roles with settings of their own (a database
// with standard_conforming_strings off, its own DateStyle and TimeZone; a
// LATIN1 database; a role with its own settings). Clients act on those
// values: psycopg2 escapes by standard_conforming_strings and encodes by
// client_encoding, so a value of another pair injects SQL or stores text
// wrong. A client's own SET, and a configuration reload under load or while
// idle, must leave every pair told what a fresh session of it has.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
const auto* const pg_env = PgEnvironment::install(
    {.settings = {}, .hba_lines = {std::string("host all ") + kRole + " 127.0.0.1/32 trust"}});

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

// One pooler in front of the four pairs; the mode is the test's parameter.
class LoginValues : public testing::TestWithParam<const char*> {
 protected:
  ~LoginValues() override {
    test_support::stop_dunvo(process_, kLimit);
  }

  // `plain_backends`: the counts of the plain pair; the LATIN1 pair opens
  // no backend before its first client; `heart_beat` the checks' interval.
  void start(const std::string& plain_backends = "{initial: 1, min: 1, max: 4}",
             const std::string& heart_beat = "1s") {
    ASSERT_EQ(make_objects(), "");
    port_ = free_loopback_port();
    const auto pair = [](const UserDb& p, const std::string& backends) {
      return "    - {username: " + p.user + ", database: " + p.database + ", backends: " + backends + "}\n";
    };
    process_ = test_support::start_dunvo(
        dir_, test_support::DunvoConfig{.port = port_,
                                        .mode = GetParam(),
                                        .server_port = PgEnvironment::cluster().port(),
                                        .server = "  heart_beat_interval: " + heart_beat + "\n",
                                        .connections = pair(kPlain, plain_backends) +
                                                       pair(kOwnSettings, "{initial: 1, min: 1, max: 4}") +
                                                       pair(kLatin1, "{initial: 0, min: 0, max: 2}") +
                                                       pair(kOwnRole, "{initial: 1, min: 1, max: 4}")}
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

// A Session client that SETs DateStyle and leaves: its backend's reset
// reports the database's own value again, which is its pair's and no other
// pair's.
TEST_P(LoginValues, AClientsOwnSetChangesNothingOthersAreTold) {
  if (std::string(GetParam()) != "Session") GTEST_SKIP() << "the reset reports values in Session mode";
  ASSERT_NO_FATAL_FAILURE(start("{initial: 1, min: 1, max: 4}"));
  {
    Conn c(through(kOwnSettings));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.ask("SET DateStyle = 'Postgres, YMD'; select 'set'"), "set");
  }
  // Its reset has run once no session of that database holds its backend
  // in a transaction or a statement other than the reset's own.
  const auto& pg = PgEnvironment::cluster();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (pg.query_value("SELECT count(*) FROM pg_stat_activity WHERE datname = 'values_own' AND "
                        "query = 'DISCARD ALL' AND state = 'idle'") == "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  for (const UserDb* pair : {&kPlain, &kOwnRole, &kOwnSettings}) expect_told_as_directly(*pair);
}

// A reload reaches new clients while every backend of the pair is kept
// busy (the heart-beat never sees one idle), and the pairs with a TimeZone
// of their own keep it.
TEST_P(LoginValues, AReloadUnderLoadReachesNewClients) {
  ServerTimeZone zone{kLimit};
  ASSERT_NO_FATAL_FAILURE(start("{initial: 4, min: 4, max: 4}", "3600s"));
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
  ASSERT_NO_FATAL_FAILURE(start("{initial: 2, min: 2, max: 4}", "100ms"));
  expect_told_as_directly(kOwnSettings);
  ASSERT_TRUE(zone.set("Europe/Berlin"));
  EXPECT_TRUE(eventually_told(kPlain, "TimeZone", "Europe/Berlin"));
  expect_told_as_directly(kOwnSettings);
  expect_told_as_directly(kOwnRole);
}

}  // namespace
