// What a client is told at login when its start-up packet sets run-time
// values, through the real dunvo program, judged by a direct login to the
// same PostgreSQL: in Session mode the values its session has (and its first
// statement read in the encoding it was told), a refused value answered with
// PostgreSQL's FATAL before any ReadyForQuery; in Smart mode the values are
// not applied, and what the client is told still matches its session.
#include <gtest/gtest.h>
#include <iconv.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "test_support/shell.hpp"
#include "test_support/wire_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::free_loopback_port;
using test_support::PgEnvironment;

const auto* const pg_env = PgEnvironment::install();

// Generous: the runs share a loaded machine; a bound only catches a hang.
constexpr auto kLimit = std::chrono::milliseconds(120s);

using Pairs = test_support::ConnParams;
using test_support::Conn;

// `utf8` in the client_encoding `c` was told at login, as a client library
// encodes its statements (psycopg, JDBC): "(not convertible)" otherwise.
std::string in_told_encoding(const Conn& c, const std::string& utf8) {
  const std::map<std::string, std::string> iconv_names{
      {"UTF8", "UTF-8"}, {"LATIN1", "ISO-8859-1"}, {"EUC_JP", "EUC-JP"}};
  const auto name = iconv_names.find(c.told("client_encoding"));
  if (name == iconv_names.end()) return "(not convertible)";
  iconv_t cd = ::iconv_open(name->second.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(not convertible)";
  std::string in = utf8;
  std::string out(in.size() * 4, '\0');
  char* from = in.data();
  char* to = out.data();
  std::size_t from_left = in.size();
  std::size_t to_left = out.size();
  const std::size_t done = ::iconv(cd, &from, &from_left, &to, &to_left);
  ::iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return "(not convertible)";
  out.resize(out.size() - to_left);
  return out;
}

Pairs login(std::uint16_t port) {
  return {{"host", "127.0.0.1"},  {"port", std::to_string(port)}, {"user", "trust_user"},
          {"dbname", "postgres"}, {"sslmode", "disable"},         {"gssencmode", "disable"}};
}

// The reported parameters a client reads its data by.
constexpr const char* kTold[] = {"client_encoding", "DateStyle",      "IntervalStyle",
                                 "TimeZone",        "application_name", "standard_conforming_strings",
                                 "server_encoding", "integer_datetimes"};

class SessionLogin : public testing::Test {
 protected:
  ~SessionLogin() override {
    test_support::stop_dunvo(process_, kLimit);
  }

  void start(const std::string& mode, const std::string& backends = "{initial: 1, min: 1, max: 8}") {
    port_ = free_loopback_port();
    process_ = test_support::start_dunvo(dir_, test_support::DunvoConfig{.port = port_,
                                                                         .mode = mode,
                                                                         .server_port = PgEnvironment::cluster().port(),
                                                                         .connections = test_support::trust_pair(backends)}
                                                   .text());
    ASSERT_TRUE(test_support::wait_serving(*process_, [&] { return test_support::libpq_fails(login(port_)); }, kLimit))
        << process_->err();
  }

  void stop_ok() {
    process_->signal(SIGINT);
    auto status = process_->wait_or_kill(kLimit);
    EXPECT_EQ(status.code, 0) << status.describe() << process_->err();
    process_.reset();
  }

  test_support::ScratchDir dir_{"session-login"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

struct Case {
  std::string name;
  Pairs startup;
  // The first statement, in UTF-8; sent in the encoding the client was told.
  std::string first;
};

// Start-up values a client reads its data by. Each first statement shows the
// encoding the session read it in: the stored bytes as UTF-8 hex, or the
// text itself (22021 when read in the wrong encoding).
std::vector<Case> told_cases() {
  return {
      {"LATIN1, DateStyle and a name",
       {{"client_encoding", "LATIN1"}, {"options", "-c DateStyle=SQL,DMY"}, {"application_name", "login-probe"}},
       "insert into session_login_enc values ('caf\xc3\xa9') returning encode(convert_to(v, 'UTF8'), 'hex')"},
      {"EUC_JP, TimeZone and IntervalStyle through options",
       {{"client_encoding", "EUC_JP"}, {"options", "-c TimeZone=Asia/Tokyo -c IntervalStyle=postgres_verbose"}},
       "select '\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88'"},
      {"a name alone", {{"application_name", "just a name"}}, "select current_setting('application_name')"},
  };
}

// Session mode: what libpq was told right after connecting is what SHOW
// says in the session and what a direct login is told, and the first
// statement is read as directly.
TEST_F(SessionLogin, SessionModeTellsTheSessionsValuesAtLogin) {
  auto& pg = PgEnvironment::cluster();
  pg.exec("create table if not exists session_login_enc (v text)");
  pg.exec("grant all on session_login_enc to public");
  start("Session");
  for (const Case& k : told_cases()) {
    SCOPED_TRACE(k.name);
    Pairs through = login(port_);
    Pairs direct = login(pg.port());
    through.insert(through.end(), k.startup.begin(), k.startup.end());
    direct.insert(direct.end(), k.startup.begin(), k.startup.end());
    Conn ours(through);
    Conn theirs(direct);
    ASSERT_TRUE(ours.ok()) << ours.error() << process_->err();
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    // What the client knows before it writes anything.
    std::map<std::string, std::string> told;
    for (const char* name : kTold) {
      told[name] = ours.told(name);
      EXPECT_EQ(told[name], theirs.told(name)) << name;
    }
    // The statement written by what the client was told is read as it meant
    // it.
    const std::string direct_answer = theirs.ask(in_told_encoding(theirs, k.first));
    ASSERT_NE(direct_answer.substr(0, 1), "!") << direct_answer;
    EXPECT_EQ(ours.ask(in_told_encoding(ours, k.first)), direct_answer);
    for (const char* name : kTold) EXPECT_EQ(ours.ask(std::string("show ") + name), told[name]) << name;
  }
  // psycopg2 encodes its parameters by the client_encoding it was told.
  const auto psycopg2 = [](std::uint16_t port) {
    return test_support::run_shell(
        "timeout 120 /usr/bin/python3 -c \"import sys, psycopg2\n"
        "c = psycopg2.connect(sys.argv[1], client_encoding='EUC_JP')\n"
        "cur = c.cursor(); cur.execute('select %s', ('\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88',))\n"
        "print(c.encoding, cur.fetchone()[0] == '\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88')\" "
        "'host=127.0.0.1 port=" +
        std::to_string(port) + " user=trust_user dbname=postgres sslmode=disable gssencmode=disable'");
  };
  const auto direct_run = psycopg2(pg.port());
  ASSERT_EQ(direct_run.first, 0) << direct_run.second;
  EXPECT_EQ(psycopg2(port_), direct_run);

  // The values went with the sessions: a plain login is told the pair's.
  Conn plain(login(port_));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.told("client_encoding"), "UTF8");
  EXPECT_EQ(plain.ask("show DateStyle"), plain.told("DateStyle"));
  EXPECT_EQ(plain.ask("show client_encoding"), "UTF8");
  stop_ok();
}

// Smart mode does not apply start-up values: the client is told the pair's
// values, and those are the ones its statements meet.
TEST_F(SessionLogin, SmartModeTellsThePairsValuesItKeeps) {
  start("Smart");
  for (const Case& k : told_cases()) {
    SCOPED_TRACE(k.name);
    Pairs through = login(port_);
    through.insert(through.end(), k.startup.begin(), k.startup.end());
    Conn ours(through);
    ASSERT_TRUE(ours.ok()) << ours.error() << process_->err();
    EXPECT_EQ(ours.told("client_encoding"), "UTF8");
    for (const char* name : {"client_encoding", "DateStyle", "IntervalStyle", "TimeZone"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ours.told(name), ours.ask(std::string("show ") + name));
    }
  }
  stop_ok();
}

// A raw client's login: the start-up pairs, and a Query of `query_len`
// bytes written right behind the start-up packet (`with_startup`) or once
// AuthenticationOk is read. What it received until the server closed: each
// message's kind, an ErrorResponse as "E severity SQLSTATE"; "reset" when
// the connection was reset, "stalled" when nothing came for a minute.
std::vector<std::string> raw_login(std::uint16_t port, const Pairs& pairs, bool with_startup) {
  std::vector<std::string> seen;
  const int fd = test_support::wire::dial_loopback(port);
  if (fd < 0) return {"connect failed"};
  const auto send_all = [fd](const std::string& bytes) { (void)test_support::wire::send_all(fd, bytes); };
  std::string startup = std::string("\x00\x03\x00\x00", 4);
  for (const auto& [name, value] : pairs) startup += name + '\0' + value + '\0';
  startup += '\0';
  // Several hundred bytes: more than a first read of an idle session takes.
  const std::string query = test_support::wire::frame('Q', "select '" + std::string(600, 'x') + "'" + '\0');
  send_all(test_support::wire::packet(startup) + (with_startup ? query : ""));
  std::string buffer;
  bool query_sent = with_startup;
  for (;;) {
    // Each whole message in the buffer (the read timeout bounds the wait).
    while (buffer.size() >= 5) {
      const std::uint32_t len = test_support::wire::read_be32(buffer, 1);
      if (len < 4 || buffer.size() < 1 + len) break;
      const std::string body = buffer.substr(5, len - 4);
      std::string entry(1, buffer[0]);
      if (buffer[0] == 'E') {
        for (std::size_t at = 0; at < body.size() && body[at] != '\0';) {
          const std::size_t end = body.find('\0', at);
          if (end == std::string::npos) break;
          if (body[at] == 'S' || body[at] == 'C') entry += " " + body.substr(at + 1, end - at - 1);
          at = end + 1;
        }
      }
      seen.push_back(entry);
      buffer.erase(0, 1 + len);
      if (!query_sent && entry == "R") {
        send_all(query);
        query_sent = true;
      }
    }
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      seen.push_back(errno == ECONNRESET ? "reset" : "stalled");
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return seen;
}

// A raw client's messages as "kind" (a ParameterStatus as "S name=value", a
// DataRow as "D value"), read until the next ReadyForQuery ("Z") or the end
// ("end"; "stalled" when nothing came for a minute).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(test_support::wire::dial_loopback(port)), connected_(fd_ >= 0) {}
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Messages up to and including the first of kind `last`.
  std::vector<std::string> until(char last) {
    std::vector<std::string> seen;
    for (;;) {
      while (buffer_.size() >= 5) {
        const std::uint32_t len = test_support::wire::read_be32(buffer_, 1);
        if (len < 4 || buffer_.size() < 1 + len) break;
        const char kind = buffer_[0];
        std::string body = buffer_.substr(5, len - 4);
        buffer_.erase(0, 1 + len);
        std::string entry(1, kind);
        if (kind == 'S') {
          const std::size_t nul = body.find('\0');
          entry += " " + body.substr(0, nul) + "=" + body.substr(nul + 1, body.find('\0', nul + 1) - nul - 1);
        } else if (kind == 'D' && body.size() >= 6) {
          entry += " " + body.substr(6);
        }
        seen.push_back(entry);
        if (kind == last) return seen;
      }
      char chunk[4096];
      const ssize_t got = connected_ ? ::read(fd_, chunk, sizeof chunk) : 0;
      if (got <= 0) {
        seen.push_back(got == 0 ? "end" : "stalled");
        return seen;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// A client that does not wait for the end of its login: while its login
// waits for the one backend, its first Query is kept, and read once the
// values are in force, in the encoding it was told.
TEST_F(SessionLogin, AQueryWrittenWhileTheLoginWaitsIsReadInTheSessionsValues) {
  start("Session", "{initial: 1, min: 1, max: 1}");
  auto holder = std::make_unique<Conn>(login(port_));
  ASSERT_EQ(holder->ask("select 1"), "1");

  RawClient client(port_);
  std::string startup = std::string("\x00\x03\x00\x00", 4);
  for (const auto& [name, value] : Pairs{{"user", "trust_user"},
                                         {"database", "postgres"},
                                         {"client_encoding", "LATIN1"},
                                         {"DateStyle", "SQL, DMY"}}) {
    startup += name + '\0' + value + '\0';
  }
  ASSERT_TRUE(client.send(test_support::wire::packet(startup + '\0')));
  EXPECT_EQ(client.until('R'), std::vector<std::string>{"R"});
  // 'é' in LATIN1.
  ASSERT_TRUE(client.send(test_support::wire::frame('Q', "select current_setting('DateStyle') || ' caf\xe9'" + std::string(1, '\0'))));
  holder.reset();

  const auto told = client.until('Z');
  EXPECT_NE(std::find(told.begin(), told.end(), "S client_encoding=LATIN1"), told.end()) << process_->err();
  EXPECT_NE(std::find(told.begin(), told.end(), "S DateStyle=SQL, DMY"), told.end());
  EXPECT_EQ(std::count_if(told.begin(), told.end(), [](const std::string& m) { return m[0] == 'K'; }), 1);
  const auto answer = client.until('Z');
  EXPECT_NE(std::find(answer.begin(), answer.end(), "D SQL, DMY caf\xe9"), answer.end());
  stop_ok();
}

// A start-up value PostgreSQL refuses: the client gets AuthenticationOk and
// PostgreSQL's FATAL, as directly, and no ReadyForQuery, also when it wrote
// a Query without waiting for the end of its login.
TEST_F(SessionLogin, ARefusedValueGetsPostgresFatalWhateverTheClientSentFirst) {
  auto& pg = PgEnvironment::cluster();
  start("Session");
  const std::vector<std::pair<std::string, Pairs>> refused{
      {"a bogus DateStyle", {{"options", "-c DateStyle=bogus"}}},
      {"an unknown client_encoding", {{"client_encoding", "no_such_encoding"}}},
      {"an unknown parameter after a good one", {{"application_name", "ok"}, {"options", "-c no_such_param=1"}}},
  };
  for (const auto& [name, values] : refused) {
    for (const bool with_startup : {true, false}) {
      SCOPED_TRACE(name + (with_startup ? ", Query with the start-up" : ", Query after AuthenticationOk"));
      Pairs pairs{{"user", "trust_user"}, {"database", "postgres"}};
      pairs.insert(pairs.end(), values.begin(), values.end());
      // What follows the FATAL (the close, or a reset for the Query it left
      // unread) is the kernel's timing, directly as through dunvo.
      const auto theirs = raw_login(pg.port(), pairs, with_startup);
      ASSERT_GE(theirs.size(), 2u);
      ASSERT_EQ(theirs[0], "R");
      ASSERT_EQ(theirs[1].substr(0, 8), "E FATAL ");
      const auto ours = raw_login(port_, pairs, with_startup);
      ASSERT_GE(ours.size(), 2u) << process_->err();
      EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 2), std::vector<std::string>(theirs.begin(), theirs.begin() + 2));
      EXPECT_EQ(std::find(ours.begin(), ours.end(), "Z"), ours.end());
    }
  }
  // The pool is none the worse for it.
  Conn after(login(port_));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.ask("show DateStyle"), after.told("DateStyle"));
  stop_ok();
}

}  // namespace
