// The values a client was told (at login, or later by a ParameterStatus it
// received) are the values its statements run under, whichever pooled
// backend they reach: one client's SET of standard_conforming_strings,
// client_encoding or default_transaction_read_only never changes how another
// client's statements are read. Clients act on what they were told: psycopg2
// escapes by standard_conforming_strings (a backend where it is off reads
// its quoting of a backslash and a quote as the end of the literal), libpq
// sends text in the client_encoding it set. Smart and LoadBalancer mode,
// where clients share the backends; a pool of two, so that a client's SET
// lands on a backend others get next.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_client.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Conn;
using test_support::DunvoProcess;
using test_support::PgEnvironment;

// Every statement is logged, so that the pooler's own set_config batches
// can be counted in the server's log.
const auto* const pg_env = PgEnvironment::install({.settings = {"log_statement = 'all'"}, .hba_lines = {}});

// Only a bound on a hang (the runs share a loaded machine).
constexpr auto kLimit = std::chrono::milliseconds(120s);

// A backslash, a quote, then SQL: read under standard_conforming_strings off
// as psycopg2 quotes it for on, the quote ends the literal and the rest runs.
const std::string kInjected = "\\'; select 12345 as v; --";

// The times the server's log shows the pooler's set_config statement, from
// byte `from` of the log on.
std::size_t set_config_runs(std::uintmax_t from) {
  std::ifstream log(PgEnvironment::cluster().log_file(), std::ios::binary);
  log.seekg(static_cast<std::streamoff>(from));
  std::size_t n = 0;
  std::string line;
  while (std::getline(log, line)) {
    if (line.find("pg_catalog.set_config(") != std::string::npos) ++n;
  }
  return n;
}

std::uintmax_t log_size() { return std::filesystem::file_size(PgEnvironment::cluster().log_file()); }

class ValuesFollowClient : public testing::TestWithParam<const char*> {
 protected:
  ValuesFollowClient() {
    port_ = test_support::free_loopback_port();
    process_ = test_support::start_dunvo(
        dir_, test_support::DunvoConfig{.port = port_,
                                        .mode = GetParam(),
                                        .server_port = PgEnvironment::cluster().port(),
                                        .connections = test_support::trust_pair(test_support::fixed_pool(2))}
                  .text());
  }
  ~ValuesFollowClient() override { test_support::stop_dunvo(process_, kLimit); }

  void SetUp() override {
    ASSERT_TRUE(test_support::wait_serving(*process_, [&] { return test_support::libpq_fails(conninfo()); },
                                           kLimit))
        << process_->err();
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable connect_timeout=120";
  }

  test_support::ScratchDir dir_{"values-follow"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ValuesFollowClient, testing::Values("Smart", "LoadBalancer"));

// A psycopg2 client turns standard_conforming_strings off a few times
// outside a transaction (each SET on whichever backend it gets); fresh
// clients, told 'on' at login, get their string back as sent, while the
// setter stays connected and after it left; the setter, told 'off', gets
// its own strings back right as well.
TEST_P(ValuesFollowClient, AnotherClientsStandardConformingStringsNeverInjects) {
  const std::string program =
      "import psycopg2, sys\n"
      "url, stay = sys.argv[1], sys.argv[2] == 'stay'\n"
      "s = chr(92) + chr(39) + '; select 12345 as v; --'\n"
      "def ask(conn):\n"
      "    cur = conn.cursor(); cur.execute('select %s', (s,)); return repr(cur.fetchone()[0])\n"
      "setter = psycopg2.connect(url); setter.autocommit = True\n"
      "for i in range(4): setter.cursor().execute('set standard_conforming_strings = off')\n"
      "for i in range(4): print('setter', ask(setter))\n"
      "if not stay: setter.close()\n"
      "for i in range(4):\n"
      "    fresh = psycopg2.connect(url); fresh.autocommit = True\n"
      "    print('fresh', ask(fresh), ask(fresh)); fresh.close()\n"
      "if stay:\n"
      "    for i in range(4): print('setter', ask(setter))\n"
      "    setter.close()\n";
  for (const char* how : {"leave", "stay"}) {
    SCOPED_TRACE(how);
    const auto [rc, out] = test_support::run_python(program, {conninfo(), how});
    ASSERT_EQ(rc, 0) << out << process_->err();
    // Python's repr of the string: the backslash doubled, the quote as is
    // (the string holds a quote, so repr quotes it with ").
    const std::string sent = "\"\\\\'; select 12345 as v; --\"";
    std::istringstream lines(out);
    std::string line;
    int fresh = 0;
    int setter = 0;
    while (std::getline(lines, line)) {
      if (line.starts_with("fresh ")) {
        ++fresh;
        EXPECT_EQ(line, "fresh " + sent + " " + sent);
      } else {
        ++setter;
        EXPECT_EQ(line, "setter " + sent);
      }
    }
    EXPECT_EQ(fresh, 4) << out;
    EXPECT_EQ(setter, std::string(how) == "stay" ? 8 : 4) << out;
  }
}

// One client sets client_encoding LATIN1 (and stays); another, told UTF8,
// reads and stores 'café' in UTF-8, and the LATIN1 client's own bytes are
// read as LATIN1.
TEST_P(ValuesFollowClient, AnotherClientsEncodingNeverReachesAClient) {
  {
    Conn setup(PgEnvironment::cluster().superuser_conninfo());
    ASSERT_TRUE(setup.ok()) << setup.error();
    (void)setup.ask("CREATE TABLE IF NOT EXISTS encoded (t text)");
    (void)setup.ask("GRANT ALL ON encoded TO trust_user");
  }
  Conn latin1(conninfo());
  Conn utf8(conninfo());
  ASSERT_TRUE(latin1.ok()) << latin1.error();
  ASSERT_TRUE(utf8.ok()) << utf8.error();
  const std::string mode = GetParam();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(latin1.ask("set client_encoding = 'LATIN1'; select 'set'"), "set");
    EXPECT_EQ(latin1.told("client_encoding"), "LATIN1");
    // 'é' as LATIN1's one byte: two bytes once the server stores it.
    EXPECT_EQ(latin1.ask("select octet_length('caf\xe9')"), "5");
    EXPECT_EQ(latin1.ask("select 'caf\xe9'"), "caf\xe9");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(utf8.ask("select 'caf\xc3\xa9' || length('caf\xc3\xa9')"), "caf\xc3\xa9" "4");
      EXPECT_EQ(utf8.ask("insert into encoded values ('caf\xc3\xa9 " + mode + "') returning octet_length(t)"),
                std::to_string(6 + mode.size()));
    }
  }
  Conn direct(PgEnvironment::cluster().superuser_conninfo());
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct.ask("select count(*) from encoded where t = 'caf\xc3\xa9 " + mode + "'"), "6");
}

// One client sets default_transaction_read_only on (and stays); another
// client's writes go through, while the setter's own are refused as
// PostgreSQL refuses them.
TEST_P(ValuesFollowClient, AnotherClientsReadOnlyDefaultNeverRefusesAWrite) {
  {
    Conn setup(PgEnvironment::cluster().superuser_conninfo());
    ASSERT_TRUE(setup.ok()) << setup.error();
    (void)setup.ask("CREATE TABLE IF NOT EXISTS written (n int)");
    (void)setup.ask("GRANT ALL ON written TO trust_user");
  }
  Conn reader(conninfo());
  Conn writer(conninfo());
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_TRUE(writer.ok()) << writer.error();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(reader.ask("set default_transaction_read_only = on; select 'set'"), "set");
    EXPECT_EQ(reader.ask("insert into written values (0) returning n").substr(0, 7), "!25006 ");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(writer.ask("insert into written values (1) returning n"), "1");
  }
}

// Clients that change none of the values cost nothing: no set_config
// reaches a backend for them. One that does costs one for the backends it
// (or the next client) takes carrying other values.
TEST_P(ValuesFollowClient, MatchingValuesSendNothing) {
  const auto from = log_size();
  for (int i = 0; i < 6; ++i) {
    Conn a(conninfo());
    Conn b(conninfo());
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(a.ask("select 1"), "1");
      EXPECT_EQ(b.ask("begin; select 2"), "2");
      EXPECT_EQ(a.ask("select 3"), "3");
      EXPECT_EQ(b.ask("commit; select 4"), "4");
    }
  }
  EXPECT_EQ(set_config_runs(from), 0u);

  {
    Conn setter(conninfo());
    ASSERT_TRUE(setter.ok()) << setter.error();
    EXPECT_EQ(setter.ask("set DateStyle = 'German'; select 'set'"), "set");
    EXPECT_EQ(setter.ask("select '2024-03-01'::date::text"), "01.03.2024");
  }
  Conn fresh(conninfo());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fresh.ask("select '2024-03-01'::date::text"), "2024-03-01");
  EXPECT_GE(set_config_runs(from), 1u);
}

}  // namespace
