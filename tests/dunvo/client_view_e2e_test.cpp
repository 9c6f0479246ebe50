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

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"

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

// Runs a Python program (psycopg2) with `args`; its exit code and output.
std::pair<int, std::string> python(const std::string& program, const std::vector<std::string>& args) {
  const fs::path file = fs::temp_directory_path() / ("dunvo-client-view-" + std::to_string(::getpid()) + ".py");
  std::ofstream(file, std::ios::trunc) << program;
  std::string command = "timeout 120 /usr/bin/python3 " + file.string();
  for (const auto& a : args) command += " '" + a + "'";
  auto result = run_shell(command);
  fs::remove(file);
  return result;
}

struct Conn {
  PGconn* c;
  explicit Conn(PGconn* conn) : c(conn) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { PQfinish(c); }
  bool ok() const { return PQstatus(c) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(c); }
};

PGconn* connect_raw(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), 0);
}

Conn connect(const std::vector<std::pair<std::string, std::string>>& params) { return Conn(connect_raw(params)); }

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

// The first error result of `sql` (libpq's PQexec keeps only the last,
// which for a FATAL is the closed connection's).
Answer first_error(const Conn& c, const std::string& sql) {
  Answer a;
  if (PQsendQuery(c.c, sql.c_str()) != 1) {
    a.error = PQerrorMessage(c.c);
    return a;
  }
  while (PGresult* r = PQgetResult(c.c)) {
    if (PQresultStatus(r) == PGRES_FATAL_ERROR && a.error.empty()) {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      a.sqlstate = state ? state : "";
      a.error = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  return a;
}

class ClientView : public testing::Test {
 protected:
  ClientView() : dir_(fs::temp_directory_path() / ("dunvo-client-view-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~ClientView() override { fs::remove_all(dir_); }

  // `extra`: further top-level keys of the configuration.
  void start(const std::string& mode, const std::string& extra = "") {
    const auto& pg = PgEnvironment::cluster();
    port_ = free_loopback_port();
    std::ofstream(dir_ / "config.yaml", std::ios::trunc)
        << "listening_address: {Tcp: \"127.0.0.1:" << port_ << "\"}\n"
        << "control_address: \"127.0.0.1:0\"\n"
        << extra
        << "worker_threads: 2\n"
           "log_timestamps: false\n"
           "log_colouring: off\n"
           "arena: {chunk_size: 64 KB, chunks_count: 64}\n"
           "relay_mode: "
        << mode
        << "\n"
           "server:\n"
           "  address: {Tcp: \"127.0.0.1:"
        << pg.port()
        << "\"}\n"
           "  tls_client: {no_tls: true}\n"
           "  connections:\n"
           "    - {username: trust_user, database: postgres, backends: "
           "{initial: 1, min: 1, max: 20}}\n";
    process_ = DunvoProcess::start({"-c", (dir_ / "config.yaml").string()}, dir_);
    // Serving once a client gets through.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      Conn c = connect(through());
      if (c.ok() && ask(c, "select 1").value == "1") break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.error() << process_->err();
      ASSERT_FALSE(process_->wait_exit(50ms)) << process_->err();
    }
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

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

// ---------------------------------------------------------------------------
// The parameters reported at login.

TEST_F(ClientView, StartupReportsWhatPostgresReportsAndPsycopg2SendsNoDateStyle) {
  start("Smart");
  Conn ours = connect(through());
  Conn theirs = connect(direct());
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
  const auto [rc, out] = python(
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
// Session mode: the client's start-up parameters.

TEST_F(ClientView, SessionModePutsStartupParametersInForce) {
  start("Session");
  // A value with a quote, a semicolon and blanks is a value, never SQL.
  const std::string odd = "x'; select pg_sleep(100); --";
  auto params = through();
  params.emplace_back("options", R"(-c statement_timeout=3s --search_path=foo -c dunvo.note=a\'\;\ b)");
  params.emplace_back("application_name", odd);
  Conn c = connect(params);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(ask(c, "show statement_timeout").value, "3s");
  EXPECT_EQ(ask(c, "show search_path").value, "foo");
  EXPECT_EQ(ask(c, "show dunvo.note").value, "a'; b");
  EXPECT_EQ(ask(c, "show application_name").value, odd);
  // The change was reported as it is at a PostgreSQL login.
  const char* reported = PQparameterStatus(c.c, "application_name");
  EXPECT_STREQ(reported ? reported : "", odd.c_str());

  // psycopg2 the same way.
  const auto [rc, out] = python(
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

TEST_F(ClientView, SessionModeRefusesWhatPostgresRefusesAtLogin) {
  start("Session");
  struct Case {
    std::string options;
    std::string sqlstate;
  };
  for (const Case& k : {Case{"-c statement_timeout=abc", "22023"}, Case{"-c no_such_parameter=1", "42704"},
                        Case{"-c statement_timeout", "42601"}}) {
    SCOPED_TRACE(k.options);
    auto direct_params = direct();
    direct_params.emplace_back("options", k.options);
    Conn theirs = connect(direct_params);
    ASSERT_FALSE(theirs.ok());
    // "FATAL:  invalid value for parameter ..." and the like.
    std::string expected = theirs.error();
    const auto at = expected.find("FATAL:");
    ASSERT_NE(at, std::string::npos) << expected;
    expected = expected.substr(at, expected.find('\n', at) - at);

    auto params = through();
    params.emplace_back("options", k.options);
    Conn ours = connect(params);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const Answer a = first_error(ours, "select 1");
    EXPECT_EQ(a.value, "");
    EXPECT_EQ(a.sqlstate, k.sqlstate);
    EXPECT_NE(a.error.find(expected), std::string::npos) << a.error << " / " << expected;
    EXPECT_NE(PQstatus(ours.c), CONNECTION_OK);
  }
  // The pool is none the worse for it.
  Conn after = connect(through());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(ask(after, "show statement_timeout").value, "0");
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
    conns.push_back(std::make_unique<Conn>(connect_raw(params)));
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

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string trust_startup() {
  using namespace std::string_literals;
  const std::string body = be32(3 << 16) + "user\0trust_user\0database\0postgres\0\0"s;
  return be32(body.size() + 4) + body;
}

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
  const std::string sent = be32(8) + be32(request_code) + trust_startup();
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
  start("Smart", "tls:\n  PEM: {cert_path: " + (dir_ / "server.crt").string() +
                     ", key_path: " + (dir_ / "server.key").string() + "}\n");
  EXPECT_EQ(heard_over_tcp(port_, kSslRequest), accepted_ssl) << process_->err();
  EXPECT_EQ(heard_over_tcp(port_, kGssEncRequest), declined_gss) << process_->err();
  stop_ok();
}

}  // namespace
