// Client sessions against a real pool of PostgreSQL 15: real clients log in
// over TCP, a Unix socket and TLS with every authentication method, cancel a
// running query, and the listener binds, re-binds and stops as configured.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/escape.hpp"
#include "base/testing/log_capture.hpp"
#include "client.hpp"
#include "dunvo/relay_helper/engine_relay.hpp"
#include "pooler.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "test_support/pg_environment.hpp"

namespace dunvo {
namespace {

// Polls `done` until it holds or `limit` passes (only a bound on a hang: the
// runs share a loaded machine).
template <typename F>
bool poll_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using namespace std::chrono_literals;
using test::Pooler;
using test_support::PgCluster;
using test_support::PgEnvironment;
using TcpOrUds = config::tcp_or_uds::TcpOrUdsAddress;
using Level = base::log::Level;

const auto* const pg_env = PgEnvironment::install();

constexpr std::string_view kIncoming = "dunvo::incoming_helper";

// Runs a shell command; its standard output and error together.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 4096> chunk;
  while (std::fgets(chunk.data(), chunk.size(), p)) out += chunk.data();
  const int rc = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {rc, out};
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The first value of `sql`, or the client's error text.
std::expected<std::string, std::string> via_libpq(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    return std::unexpected(e);
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::expected<std::string, std::string> out = std::unexpected(std::string(PQerrorMessage(c)));
  if (PQresultStatus(r) == PGRES_TUPLES_OK) out = std::string(PQgetvalue(r, 0, 0));
  PQclear(r);
  PQfinish(c);
  return out;
}

std::expected<std::string, std::string> via_psql(const std::string& conninfo, const std::string& sql) {
  auto [rc, out] = shell("timeout 60 psql -X -At " + quoted(conninfo) + " -c " + quoted(sql));
  if (rc != 0) return std::unexpected(out);
  return out;
}

std::expected<std::string, std::string> via_psycopg2(const std::string& conninfo, const std::string& sql) {
  const std::string program =
      "import psycopg2,sys\n"
      "c=psycopg2.connect(sys.argv[1]); cur=c.cursor(); cur.execute(sys.argv[2]); print(cur.fetchone()[0]); c.close()";
  auto [rc, out] = shell("timeout 60 /usr/bin/python3 -c " + quoted(program) + " " + quoted(conninfo) + " " +
                         quoted(sql));
  if (rc != 0) return std::unexpected(out);
  return out;
}

// Sends `bytes` over a plain TCP connection, keeps it open for `hold` (or
// until the server closes) and returns what the server sent.
std::string raw_tcp(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds hold) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (!bytes.empty()) (void)!::write(fd, bytes.data(), bytes.size());
    timeval tv{.tv_sec = static_cast<time_t>(hold.count() / 1000), .tv_usec = static_cast<suseconds_t>(hold.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Connections that wait in the accept queues of the IPv4 listeners on `port`
// (the kernel reports each as the receive queue of a listening socket).
unsigned accept_queue(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  // Over every listener on the port: a TCP address has one per worker.
  unsigned total = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0, queued = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %*x:%x", &local_port, &state, &queued) == 3 &&
        local_port == port && state == 0x0A /* LISTEN */) {
      total += queued;
    }
  }
  return total;
}

// A Kerberos credential cache (file format 4) holding one made-up
// ticket-granting ticket that expires in a year: enough for libpq to think it
// could use GSSAPI, so that it asks for GSSAPI encryption first, as a client
// with real credentials does. No KDC is ever asked.
std::filesystem::path fake_kerberos_cache(const std::filesystem::path& dir) {
  std::string out;
  const auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  };
  const auto u32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  };
  const auto counted = [&](std::string_view b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out += b;
  };
  const std::string_view realm = "DUNVO.TEST";
  const auto principal = [&](std::uint32_t name_type, std::vector<std::string_view> components) {
    u32(name_type);
    u32(static_cast<std::uint32_t>(components.size()));
    counted(realm);
    for (auto c : components) counted(c);
  };
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  u16(0x0504);
  u16(12);  // header: one time-offset tag of 8 bytes
  u16(1);
  u16(8);
  u32(0);
  u32(0);
  principal(1, {"tester"});  // the cache's default principal
  principal(1, {"tester"});  // the credential's client
  principal(2, {"krbtgt", realm});
  u16(18);  // aes256-cts key
  counted(std::string(32, '\0'));
  for (std::uint32_t t : {now, now, now + 365u * 86400u, 0u}) u32(t);
  out += '\0';       // not a session-key ticket
  u32(0x40000000);   // forwardable
  u32(0);            // addresses
  u32(0);            // authorisation data
  counted(std::string("\x61\x03\x02\x01\x05", 5));  // the ticket
  counted("");       // no second ticket
  const auto path = dir / "krb5cc";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

using ClientFn = std::expected<std::string, std::string> (*)(const std::string&, const std::string&);

// One pool and three listeners for the whole binary: plain TCP with TLS
// offered, TLS required, and a Unix socket.
struct World {
  rt::Runtime runtime{2};
  std::unique_ptr<Pooler> pooler;
  std::uint16_t tcp_port = 0;
  std::uint16_t tls_only_port = 0;
  std::filesystem::path socket_dir;
  std::uint16_t socket_port = 0;
  test::Listener tcp, tls_only, unix_socket;

  World() {
    const auto& pg = PgEnvironment::cluster();
    pooler = runtime.block_on(Pooler::start(pg));
    tcp_port = test::free_port();
    tls_only_port = test::free_port();
    socket_port = 6432;
    socket_dir = std::filesystem::temp_directory_path() / ("dunvo-sessions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(socket_dir);
    tcp = listen({.address = TcpOrUds::tcp("127.0.0.1:" + std::to_string(tcp_port)),
                  .tls = test::fixture_tls(pg, false)});
    tls_only = listen({.address = TcpOrUds::tcp("localhost:" + std::to_string(tls_only_port)),
                       .tls = test::fixture_tls(pg, true)});
    unix_socket = listen({.address = TcpOrUds::uds(socket_dir / (".s.PGSQL." + std::to_string(socket_port)))});
    wait_until_connectable();
  }
  ~World() {
    runtime.block_on(pooler->stop());
    std::filesystem::remove_all(socket_dir);
  }

  test::Listener listen(test::ListenerOptions o) {
    return runtime.block_on(listen_task(pooler.get(), std::move(o)));
  }
  static rt::Task<test::Listener> listen_task(Pooler* p, test::ListenerOptions o) { co_return p->listen(std::move(o)); }

  void wait_until_connectable() {
    if (!poll_until([&] { return via_libpq(conninfo(PgCluster::kTrustUser, "tcp"), "select 1").has_value(); })) {
      ADD_FAILURE() << "the pooler never accepted a client";
    }
  }

  std::string conninfo(std::string_view user, std::string_view transport, std::string_view password_override = {},
                       std::string extra = {}) const {
    std::string password(password_override.empty() ? PgCluster::password_of(user) : password_override);
    std::string c = "user=" + std::string(user) + " dbname=postgres connect_timeout=20 gssencmode=disable";
    if (!password.empty()) c += " password=" + password;
    if (transport == "tcp") {
      c += " host=127.0.0.1 port=" + std::to_string(tcp_port) + " sslmode=disable";
    } else if (transport == "tls") {
      c += " host=localhost port=" + std::to_string(tcp_port) + " sslmode=verify-full sslrootcert=" +
           PgEnvironment::cluster().ca_file().string();
    } else if (transport == "tls_only") {
      c += " host=localhost port=" + std::to_string(tls_only_port);
    } else {
      c += " host=" + socket_dir.string() + " port=" + std::to_string(socket_port);
    }
    return c + (extra.empty() ? "" : " " + extra);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

TEST(Sessions, RealClientsLogInOverEveryTransportWithEveryMethod) {
  World& w = world();
  const std::vector<std::pair<std::string, ClientFn>> clients{
      {"libpq", &via_libpq}, {"psql", &via_psql}, {"psycopg2", &via_psycopg2}};
  for (const auto& [client_name, client] : clients) {
    for (auto transport : {"tcp", "unix", "tls"}) {
      for (auto user : {PgCluster::kTrustUser, PgCluster::kMd5User, PgCluster::kScramUser}) {
        SCOPED_TRACE(fmt::format("{} over {} as {}", client_name, transport, user));
        const std::string sql = "select current_user || ' ' || coalesce(current_setting('ssl_library', true), '')";
        auto got = client(w.conninfo(user, transport), "select current_user");
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, user);
      }
    }
  }
}

TEST(Sessions, ChannelBindingWorksOverTlsAndIsRefusedOverPlain) {
  World& w = world();
  auto bound = via_libpq(w.conninfo(PgCluster::kScramUser, "tls", {}, "channel_binding=require"), "select 1");
  EXPECT_TRUE(bound.has_value()) << bound.error();
  auto plain = via_libpq(w.conninfo(PgCluster::kScramUser, "tcp", {}, "channel_binding=require"), "select 1");
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().find("channel binding"), std::string::npos) << plain.error();
}

TEST(Sessions, KerberosClientsAreToldThereIsNoGssapiEncryption) {
  World& w = world();
  const std::string cache = "KRB5CCNAME=FILE:" + fake_kerberos_cache(w.socket_dir).string() + " ";
  const auto psql_with = [&](std::string_view mode) {
    return shell(cache + "timeout 60 psql -X -At " +
                 quoted(w.conninfo(PgCluster::kTrustUser, "tcp") + " gssencmode=" + std::string(mode)) +
                 " -c 'select current_user'");
  };
  // libpq's default: GSSAPI encryption first, declined, then a plain login.
  const auto [preferred_rc, preferred] = psql_with("prefer");
  EXPECT_EQ(preferred_rc, 0) << preferred;
  EXPECT_EQ(preferred, PgCluster::kTrustUser);
  // Insisting on it gets libpq's own refusal, which shows that it asked.
  const auto [required_rc, required] = psql_with("require");
  EXPECT_NE(required_rc, 0);
  EXPECT_NE(required.find("server doesn't support GSSAPI encryption"), std::string::npos) << required;
}

// Raw start-up bytes through the listener, step by step.
struct RawRun {
  std::vector<test::Message> seen;
  bool closed_silently = false;
  std::string failure;
};

rt::Task<test::RawClient> raw_client(std::uint16_t port) {
  connection::TcpSocket socket(co_await boost::asio::this_coro::executor);
  co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, boost::asio::use_awaitable);
  auto made = connection::Connection::try_from(std::move(socket));
  if (!made) throw std::runtime_error("client connection: " + made.error().message);
  co_return test::RawClient(std::move(*made));
}

// A StartupMessage for `user` on the fixture's database.
test::Bytes login_as(std::string_view user, std::vector<std::pair<std::string, std::string>> more = {},
                     std::int32_t code = 196608) {
  std::vector<std::pair<std::string, std::string>> params{{"user", std::string(user)},
                                                          {"database", std::string(PgCluster::kDatabase)}};
  params.insert(params.end(), more.begin(), more.end());
  return test::startup(params, code);
}
const test::Bytes kTerminate = test::message('X', {});

// GSSENCRequest, declined, then a StartupMessage.
rt::Task<RawRun> gssenc_then_startup(std::uint16_t port) {
  RawRun run;
  auto client = co_await raw_client(port);
  const test::Bytes request = test::gssenc_request();
  co_await client.send(request);
  const auto answer = co_await client.read_byte();
  if (answer != std::optional<std::uint8_t>('N')) {
    run.failure = "GSSENCRequest not answered with N";
    co_return run;
  }
  const test::Bytes startup = login_as(PgCluster::kTrustUser);
  co_await client.send(startup);
  run.seen = co_await client.read_until_ready();
  co_await client.send(kTerminate);
  co_return run;
}

// Protocol 3.2 with an option this side does not know.
rt::Task<RawRun> newer_protocol(std::uint16_t port) {
  RawRun run;
  auto client = co_await raw_client(port);
  const test::Bytes startup = login_as(PgCluster::kTrustUser, {{"_pq_.x", "1"}}, 196608 + 2);
  co_await client.send(startup);
  run.seen = co_await client.read_until_ready();
  co_await client.send(kTerminate);
  co_return run;
}

// Over TLS, where SCRAM-SHA-256-PLUS is offered, a client that says "y" (it
// could bind, but believes the server cannot) saw the offer stripped.
rt::Task<RawRun> scram_downgrade_over_tls(std::uint16_t port) {
  RawRun run;
  auto client = co_await raw_client(port);
  const test::Bytes request = test::ssl_request();
  co_await client.send(request);
  if (co_await client.read_byte() != std::optional<std::uint8_t>('S')) {
    run.failure = "SSLRequest not accepted";
    co_return run;
  }
  const connection::TlsConnector connector{
      .context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client),
      .use_sni = false,
      .accept_invalid_hostnames = true,
      .accept_invalid_certs = true};
  if (!co_await client.connection().tls_connect(connector, "localhost")) {
    run.failure = "TLS handshake failed";
    co_return run;
  }
  const test::Bytes startup = login_as(PgCluster::kScramUser);
  co_await client.send(startup);
  auto offer = co_await client.read_message();
  if (!offer) co_return run;
  run.seen.push_back(std::move(*offer));
  const test::Bytes downgraded = test::sasl_initial("SCRAM-SHA-256", "y,,n=,r=rOprNGfwEbeRWgbNEkqO");
  co_await client.send(downgraded);
  run.closed_silently = co_await client.closed_silently();
  co_return run;
}

rt::Task<RawRun> bounded(rt::Task<RawRun> run) {
  auto done = co_await rt::timeout(60s, std::move(run));
  if (!done) co_return RawRun{.failure = "no answer within 60 s"};
  co_return std::move(*done);
}

TEST(Sessions, RawStartupBytesThroughTheListener) {
  World& w = world();
  const auto gss = w.runtime.block_on(bounded(gssenc_then_startup(w.tcp_port)));
  ASSERT_TRUE(gss.failure.empty()) << gss.failure;
  ASSERT_FALSE(gss.seen.empty());
  EXPECT_EQ(gss.seen.front().id, 'R');
  EXPECT_EQ(gss.seen.back().id, 'Z');

  const auto newer = w.runtime.block_on(bounded(newer_protocol(w.tcp_port)));
  ASSERT_TRUE(newer.failure.empty()) << newer.failure;
  ASSERT_GE(newer.seen.size(), 2u);
  // NegotiateProtocolVersion first: version 3.0, one option not known.
  EXPECT_EQ(newer.seen.front().id, 'v');
  EXPECT_EQ(newer.seen.front().body, (test::Bytes{0, 3, 0, 0, 0, 0, 0, 1, '_', 'p', 'q', '_', '.', 'x', 0}));
  EXPECT_EQ(newer.seen[1].id, 'R');
  EXPECT_EQ(newer.seen.back().id, 'Z');

  const auto downgrade = w.runtime.block_on(bounded(scram_downgrade_over_tls(w.tcp_port)));
  ASSERT_TRUE(downgrade.failure.empty()) << downgrade.failure;
  ASSERT_EQ(downgrade.seen.size(), 1u);
  EXPECT_EQ(downgrade.seen[0].auth_code(), 10);
  EXPECT_NE(downgrade.seen[0].text().find("SCRAM-SHA-256-PLUS"), std::string::npos);
  EXPECT_TRUE(downgrade.closed_silently);
}

// What PostgreSQL 15 and the pooler answer a start-up naming `code`, read
// to the end of the stream.
std::string raw_startup_answer(std::uint16_t port, std::int32_t code) {
  const test::Bytes bytes = login_as(PgCluster::kTrustUser, {}, code);
  return raw_tcp(port, std::string(bytes.begin(), bytes.end()), 60s);
}

TEST(Sessions, ProtocolVersionsOtherThanThreeGetPostgresAnswer) {
  World& w = world();
  const std::uint16_t pg_port = PgEnvironment::cluster().port();
  struct Case {
    std::int32_t code;
    std::string version;
    bool old_protocol;  // PostgreSQL answers in the text-only form of versions 1 and 2
  };
  const std::vector<Case> cases{{0x0001'0000, "1.0", true},  {0x0002'0000, "2.0", true},
                                {0x0002'0001, "2.1", true},  {0x0004'0000, "4.0", false},
                                {0x0000'0000, "0.0", false}, {0x1234'0000, "4660.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string theirs = raw_startup_answer(pg_port, c.code);
    const std::string ours = raw_startup_answer(w.tcp_port, c.code);
    ASSERT_FALSE(theirs.empty());
    if (c.old_protocol) {
      EXPECT_EQ(theirs, "EFATAL:  unsupported frontend protocol " + c.version + ": server supports 3.0 to 3.0\n" +
                            std::string(1, '\0'));
      EXPECT_EQ(ours, theirs);
      continue;
    }
    // The same fields, save PostgreSQL's source file, line and function.
    ASSERT_GE(ours.size(), 5u);
    const auto fields = [](const std::string& m) {
      const test::Message e{m[0], test::Bytes(m.begin() + 5, m.end())};
      return std::vector<std::optional<std::string>>{e.field('S'), e.field('V'), e.field('C'), e.field('M')};
    };
    EXPECT_EQ(ours[0], 'E');
    EXPECT_EQ(fields(ours), fields(theirs));
    EXPECT_EQ(fields(ours)[3], "unsupported frontend protocol " + c.version + ": server supports 3.0 to 3.0");
  }
  // 3.2 with an option not known still logs in, after the same
  // NegotiateProtocolVersion as PostgreSQL's.
  const auto theirs = w.runtime.block_on(bounded(newer_protocol(pg_port)));
  const auto ours = w.runtime.block_on(bounded(newer_protocol(w.tcp_port)));
  ASSERT_FALSE(theirs.seen.empty());
  ASSERT_FALSE(ours.seen.empty());
  EXPECT_EQ(theirs.seen.front().id, 'v');
  EXPECT_EQ(ours.seen.front().id, theirs.seen.front().id);
  EXPECT_EQ(ours.seen.front().body, theirs.seen.front().body);
  EXPECT_EQ(ours.seen.back().id, 'Z');
}

TEST(Sessions, RefusedLoginsShowTheirFatalText) {
  World& w = world();
  struct Case {
    std::string name;
    std::string conninfo;
    std::string text;
  };
  const std::vector<Case> cases{
      {"MD5 wrong password", w.conninfo(PgCluster::kMd5User, "tcp", "wrong"), "FATAL:  Invalid password"},
      // The FATAL alone, with no server-final message before it.
      {"SCRAM wrong password", w.conninfo(PgCluster::kScramUser, "tcp", "wrong"), "FATAL:  Invalid password"},
      {"SCRAM wrong password over TLS", w.conninfo(PgCluster::kScramUser, "tls", "wrong"),
       "FATAL:  Invalid password"},
      {"unknown user", w.conninfo("nobody", "tcp", "x"),
       "FATAL:  Unknown user name, database name, or invalid combination of user and database"},
      {"unknown database", w.conninfo(PgCluster::kTrustUser, "unix") + " dbname=elsewhere",
       "FATAL:  Unknown user name, database name, or invalid combination of user and database"},
      {"only TLS, plain client", w.conninfo(PgCluster::kTrustUser, "tls_only") + " sslmode=disable",
       "FATAL:  TLS session is required to proceed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (ClientFn client : {&via_libpq, &via_psql, &via_psycopg2}) {
      auto got = client(c.conninfo, "select 1");
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(c.text), std::string::npos) << got.error();
    }
  }
  auto over_tls = via_libpq(w.conninfo(PgCluster::kTrustUser, "tls_only") + " sslmode=require", "select 1");
  EXPECT_TRUE(over_tls.has_value()) << over_tls.error();
}

// A refused login in libpq's verbose form ("FATAL:  28P01: ..."), which
// carries the SQLSTATE. libpq builds it only for a connection made step by
// step, whose verbosity is set before the server answers.
std::string verbose_refusal(const std::string& conninfo) {
  PGconn* c = PQconnectStart(conninfo.c_str());
  PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 60'000) != 1) break;
    st = PQconnectPoll(c);
  }
  std::string out = st == PGRES_POLLING_OK ? "logged in" : PQerrorMessage(c);
  PQfinish(c);
  return out;
}

// psycopg2's `pgcode` (repr) and text of a refused login.
std::pair<std::string, std::string> psycopg2_refusal(const std::string& conninfo) {
  const std::string program =
      "import psycopg2,sys\n"
      "try:\n"
      "  psycopg2.connect(sys.argv[1]); sys.exit(3)\n"
      "except psycopg2.OperationalError as e:\n"
      "  print(repr(e.pgcode)); print(e)";
  auto [rc, out] = shell("timeout 60 /usr/bin/python3 -c " + quoted(program) + " " + quoted(conninfo));
  const auto nl = out.find('\n');
  if (nl == std::string::npos) return {out, ""};
  return {out.substr(0, nl), out.substr(nl + 1)};
}

TEST(Sessions, AWrongScramPasswordReadsAsOneAsFromPostgres) {
  World& w = world();
  const auto& pg = PgEnvironment::cluster();
  const std::string direct = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=" +
                             std::string(PgCluster::kScramUser) +
                             " dbname=postgres password=wrong sslmode=disable gssencmode=disable connect_timeout=20";
  const std::string from_pg = verbose_refusal(direct);
  ASSERT_NE(from_pg.find("FATAL:  28P01: "), std::string::npos) << from_pg;
  for (auto transport : {"tcp", "tls"}) {
    SCOPED_TRACE(transport);
    const std::string ours = verbose_refusal(w.conninfo(PgCluster::kScramUser, transport, "wrong"));
    EXPECT_NE(ours.find("FATAL:  28P01: Invalid password"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("SCRAM"), std::string::npos) << ours;
  }
  // psycopg2 keeps no SQLSTATE for a connection that failed, from
  // PostgreSQL itself either: the same pgcode, and the password's text.
  const auto [pg_code, pg_text] = psycopg2_refusal(direct);
  EXPECT_NE(pg_text.find("password authentication failed"), std::string::npos) << pg_text;
  const auto [code, text] = psycopg2_refusal(w.conninfo(PgCluster::kScramUser, "tcp", "wrong"));
  EXPECT_EQ(code, pg_code);
  EXPECT_NE(text.find("FATAL:  Invalid password"), std::string::npos) << text;
}

TEST(Sessions, StandardConformingStringsReachLibpq) {
  World& w = world();
  // The pool publishes the backends' setting; libpq escapes by it.
  PGconn* c = PQconnectdb(w.conninfo(PgCluster::kTrustUser, "tcp").c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  const char* scs = PQparameterStatus(c, "standard_conforming_strings");
  ASSERT_NE(scs, nullptr);
  EXPECT_STREQ(scs, "on");
  EXPECT_STREQ(PQparameterStatus(c, "integer_datetimes"), "on");
  // Escaped by the server's rule, the backslash stays single, and the
  // stored value is what the application meant.
  char out[64];
  int err = 0;
  PQescapeStringConn(c, out, "a\\b", 3, &err);
  EXPECT_STREQ(out, "a\\b");
  PGresult* r = PQexec(c, (std::string("select length('") + out + "')").c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "3");
  PQclear(r);
  PQfinish(c);
}

TEST(Sessions, CancelReachesTheOwningSessionAndStopsTheQuery) {
  World& w = world();
  base::testing::LogCapture logs(Level::Warn);
  const int before = test::cancel_signals.load();
  PGconn* c = PQconnectdb(w.conninfo(PgCluster::kMd5User, "tcp").c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  ASSERT_EQ(PQsendQuery(c, "select pg_sleep(60)"), 1);
  // Give the query time to reach the backend; the cancel is repeated until
  // the query ends, so a slow start only costs another round.
  PGcancel* cancel = PQgetCancel(c);
  char err[256];
  PGresult* last = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(PQcancel(cancel, err, sizeof err), 1) << err;
    // Wait up to a second for the answer before cancelling again.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until && PQconsumeInput(c) && PQisBusy(c)) {
      std::this_thread::sleep_for(10ms);
    }
    if (!PQisBusy(c)) break;
  }
  PGresult* r;
  while ((r = PQgetResult(c)) != nullptr) {
    if (last) PQclear(last);
    last = r;
  }
  ASSERT_NE(last, nullptr);
  const char* state = PQresultErrorField(last, PG_DIAG_SQLSTATE);
  EXPECT_STREQ(state ? state : "", "57014");
  PQclear(last);
  PQfreeCancel(cancel);
  PQfinish(c);
  EXPECT_GT(test::cancel_signals.load(), before);

  // A key nobody was given: a warning, and the connection closes silently.
  const std::string unknown_key{0, 0, 0, 16, 4, '\xd2', 0x16, 0x2e, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(raw_tcp(w.tcp_port, unknown_key, 20s), "");
  const std::string_view unknown_line = "Cancel request for pid 1 received, but we don't have such a transmission";
  const bool warned = poll_until([&] { return logs.contains(unknown_line); });
  EXPECT_TRUE(warned);

  // A key handed out to a session still in its handshake: a warning, no
  // effect, and again no byte back.
  const auto handshaking = w.tcp.tokens->generate();
  std::string still_handshaking{0, 0, 0, 16, 4, '\xd2', 0x16, 0x2e};
  for (std::int32_t v : {handshaking.process_id, handshaking.secret_key}) {
    for (int s = 24; s >= 0; s -= 8) still_handshaking += static_cast<char>(static_cast<std::uint32_t>(v) >> s);
  }
  EXPECT_EQ(raw_tcp(w.tcp_port, still_handshaking, 20s), "");
  const bool warned_early = poll_until([&] {
    return logs.contains(fmt::format("Cancel request for pid {} received, but we haven't registered it yet",
                                     handshaking.process_id));
  });
  EXPECT_TRUE(warned_early);
  // The process id alone: no line about a cancel request carries its key.
  for (const auto& line : logs.lines()) {
    if (line.message.find("Cancel request") == std::string::npos) continue;
    EXPECT_EQ(line.message.find("key"), std::string::npos) << "a cancel key reached the log: " << line.message;
    EXPECT_EQ(line.message.find(std::to_string(handshaking.secret_key)), std::string::npos) << line.message;
  }
  w.tcp.tokens->remove(handshaking);

  // Every session has ended: no token is left behind.
  const bool empty = poll_until([&] { return w.tcp.tokens->size() == 0; });
  EXPECT_TRUE(empty) << w.tcp.tokens->size();
}

TEST(Sessions, AnApplicationNameCannotForgeLogLines) {
  World& w = world();
  // The program's relay, whose lines describe the client with its
  // application name.
  const std::uint16_t port = test::free_port();
  auto listener = w.listen({.address = TcpOrUds::tcp("127.0.0.1:" + std::to_string(port)),
                            .run_relay = relay_helper::engine_relay()});
  const std::string name = "app\n2026-12-17T00:00:00Z ERROR dunvo: forged\r\x01";
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=" +
                               std::string(PgCluster::kTrustUser) +
                               " dbname=postgres sslmode=disable gssencmode=disable connect_timeout=20";
  ASSERT_TRUE(poll_until([&] { return via_libpq(conninfo, "select 1").has_value(); }));

  base::testing::LogCapture logs(Level::Debug);
  const char* keys[] = {"dbname", "application_name", nullptr};
  const std::string dbname = conninfo;
  const char* values[] = {dbname.c_str(), name.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "select 1");
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);

  // Written escaped, and no line carries the name's control characters.
  EXPECT_TRUE(poll_until([&] {
    return logs.contains(R"(app "app\n2026-12-17T00:00:00Z ERROR dunvo: forged\r\x01")");
  }));
  bool described = false;
  for (const auto& line : logs.lines()) {
    if (line.message.find("forged") == std::string::npos) continue;
    described = described || line.target == "relay";
    EXPECT_EQ(line.message.find_first_of("\n\r\x01"), std::string::npos)
        << line.target << ": " << base::escape::c_quoted(line.message);
  }
  EXPECT_TRUE(described) << "no relay line named the client";
}

// ---------------------------------------------------------------------------
// The listener's own life: binding, reloads, shutdown.

rt::Task<std::optional<std::expected<void, incoming_helper::Error>>> ended_within(test::Listener& l,
                                                                                 std::chrono::seconds limit) {
  auto joined = co_await rt::timeout(limit, l.task.join());
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::move(**joined);
}

rt::Task<bool> send_update(test::Listener& l, incoming_helper::ConfigUpdate u) {
  co_return (co_await l.updates.send(std::move(u))).has_value();
}

TEST(Sessions, BindFailuresEndTheAcceptTaskWithTheirCause) {
  World& w = world();
  struct Case {
    std::string address;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
      {"no-such-host.invalid:5432", "failed to lookup address information: "},
      {"192.0.2.1:5432", "Cannot assign requested address (os error 99)"},
      {"127.0.0.1:" + std::to_string(w.tcp_port), "Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto l = w.listen({.address = TcpOrUds::tcp(c.address)});
    auto ended = w.runtime.block_on(ended_within(l, 30s));
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().message, "Can't bind to " + c.address);
    ASSERT_NE(ended->error().source, nullptr);
    EXPECT_TRUE(ended->error().source->message.starts_with(c.cause)) << ended->error().source->message;
  }

  // A socket path longer than a socket address holds.
  const auto too_long = w.socket_dir / std::string(120, 'x');
  auto l = w.listen({.address = TcpOrUds::uds(too_long)});
  auto ended = w.runtime.block_on(ended_within(l, 30s));
  ASSERT_TRUE(ended && !ended->has_value());
  EXPECT_EQ(ended->error().message, "Can't bind to " + too_long.string());
  ASSERT_NE(ended->error().source, nullptr);
  EXPECT_EQ(ended->error().source->message, "File name too long (os error 36)");
}

TEST(Sessions, ReloadMovesTheListenerAndShutdownRemovesTheSocketFile) {
  World& w = world();
  base::testing::LogCapture logs(Level::Info);
  const auto port = test::free_port();
  const auto path = w.socket_dir / ".s.PGSQL.7000";
  auto l = w.listen({.address = TcpOrUds::tcp("127.0.0.1:" + std::to_string(port))});
  const std::string over_tcp = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=trust_user dbname=postgres sslmode=disable gssencmode=disable connect_timeout=20";
  const std::string over_unix = "host=" + w.socket_dir.string() +
                                " port=7000 user=trust_user dbname=postgres gssencmode=disable connect_timeout=20";
  const bool up = poll_until([&] { return via_libpq(over_tcp, "select 1").has_value(); });
  ASSERT_TRUE(up);

  // TCP to a Unix socket: the old address refuses, the new one serves.
  ASSERT_TRUE(w.runtime.block_on(send_update(l, w.pooler->update_to(TcpOrUds::uds(path)))));
  const bool moved = poll_until([&] { return via_libpq(over_unix, "select 1").has_value(); });
  ASSERT_TRUE(moved);
  EXPECT_FALSE(via_libpq(over_tcp, "select 1").has_value());

  // The same path again: the file goes with the old listener, the bind succeeds.
  const auto updated_before = logs.messages(Level::Info, kIncoming).size();
  ASSERT_TRUE(w.runtime.block_on(send_update(l, w.pooler->update_to(TcpOrUds::uds(path)))));
  const bool rebound = poll_until([&] {
    return logs.messages(Level::Info, kIncoming).size() >= updated_before + 2 &&
           via_libpq(over_unix, "select 1").has_value();
  });
  ASSERT_TRUE(rebound);
  EXPECT_FALSE(l.task.is_finished());

  // A stale file fails the bind and is left alone.
  const auto stale = w.socket_dir / ".s.PGSQL.7001";
  std::ofstream(stale).put('x');
  auto blocked = w.listen({.address = TcpOrUds::uds(stale)});
  auto ended = w.runtime.block_on(ended_within(blocked, 30s));
  ASSERT_TRUE(ended && !ended->has_value());
  EXPECT_EQ(ended->error().message, "Can't bind to " + stale.string());
  EXPECT_TRUE(std::filesystem::exists(stale));

  // Shutdown of this listener alone: its own watch.
  // (The shared watch would stop every listener; this one is aborted instead
  // and its socket file must go with it.)
  // The accept loop that holds the file is a task of its own, which the
  // aborted listener task aborts as it goes: it may still be unwinding on
  // its worker when the listener task has ended.
  l.task.abort();
  (void)w.runtime.block_on(ended_within(l, 30s));
  EXPECT_TRUE(poll_until([&] { return !std::filesystem::exists(path); }));
}

// Bytes that clients sent to `port` and the pooler has not read yet, over
// its ends of the connections (the kernel's table of IPv4 sockets).
unsigned unread_by_pooler(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  unsigned unread = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0, queued = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %*x:%x", &local_port, &state, &queued) == 3 &&
        local_port == port && state == 0x01 /* ESTABLISHED */) {
      unread += queued;
    }
  }
  return unread;
}

TEST(Sessions, ClientsSilentOrStalledInTheirStartupHoldNoChunkAndAreDroppedAtTheLimit) {
  World& w = world();
  base::testing::LogCapture logs(Level::Info);
  auto arena = *async_fixed_arena::ArenaRef::create(8192, 2);
  const auto port = test::free_port();
  auto l = w.listen({.address = TcpOrUds::tcp("127.0.0.1:" + std::to_string(port)),
                     .handshake_limit = 3s,
                     .arena = arena,
                     .run_relay = relay_helper::engine_relay()});
  // Two connections that never speak, and four that stop after the first
  // bytes of a start-up: more than the arena has chunks.
  std::vector<std::thread> silent;
  for (std::string bytes : {std::string(), std::string(), std::string(2, '\0'), std::string(2, '\0'),
                            std::string(4, '\0'), std::string{0, 0, 0, 40, 0, 3}}) {
    silent.emplace_back([port, bytes] { raw_tcp(port, bytes, 30s); });
  }
  // Once the pooler has read what they sent, both chunks are still free
  // (on a slow machine the limit may have dropped them first: free too).
  const bool read = poll_until([&] { return accept_queue(port) == 0 && unread_by_pooler(port) == 0; });
  EXPECT_TRUE(read);
  {
    auto first = arena.try_acquire();
    auto second = arena.try_acquire();
    EXPECT_TRUE(first && second) << "a client in its start-up holds a chunk";
  }
  // Clients accepted from now on get a minute (a reload, which binds the
  // same address again): the real client's own limit cannot run out,
  // however slow the machine.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(w.runtime.block_on(send_update(l, w.pooler->update_to(TcpOrUds::tcp(address)))));
  const bool rebound = poll_until([&] {
    std::size_t binds = 0;
    for (const auto& m : logs.messages(Level::Info, kIncoming)) binds += m == "Accepting remote clients at " + address;
    return binds >= 2;
  });
  ASSERT_TRUE(rebound);
  // A real client logs in and queries through the program's relay, with the
  // arena's two chunks.
  const std::string info = "host=127.0.0.1 port=" + std::to_string(port) +
                           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable connect_timeout=30";
  auto got = via_libpq(info, "select current_user");
  EXPECT_TRUE(got.has_value()) << got.error();
  for (auto& t : silent) t.join();
  EXPECT_TRUE(logs.contains("the start-up handshake did not finish within 3s"));
  l.task.abort();
  (void)w.runtime.block_on(ended_within(l, 30s));
}

}  // namespace
}  // namespace dunvo

namespace dunvo {
namespace {

rt::Task<std::unique_ptr<Pooler>> start_pooler() { co_return co_await Pooler::start(PgEnvironment::cluster()); }
rt::Task<void> stop_pooler(Pooler* p) { co_await p->stop(); }
rt::Task<test::Listener> listen_on(Pooler* p, test::ListenerOptions o) { co_return p->listen(std::move(o)); }

// Whether a connection to 127.0.0.1:`port` is refused (nothing listens).
bool tcp_port_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool no = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return no;
}

TEST(Sessions, ShutdownStopsAcceptingAndRemovesTheSocketFile) {
  World& w = world();
  base::testing::LogCapture logs(Level::Info);
  auto pooler = w.runtime.block_on(start_pooler());
  const auto path = w.socket_dir / ".s.PGSQL.7002";
  auto l = w.runtime.block_on(listen_on(pooler.get(), {.address = TcpOrUds::uds(path)}));
  // A TCP address, listened on from every worker: none may stay open.
  const auto port = test::free_port();
  auto over_tcp_listener =
      w.runtime.block_on(listen_on(pooler.get(), {.address = TcpOrUds::tcp("127.0.0.1:" + std::to_string(port))}));
  const std::string over_unix = "host=" + w.socket_dir.string() +
                                " port=7002 user=trust_user dbname=postgres gssencmode=disable connect_timeout=20";
  const std::string over_tcp = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=trust_user dbname=postgres sslmode=disable gssencmode=disable connect_timeout=20";
  const bool up = poll_until([&] {
    return via_libpq(over_unix, "select 1").has_value() && via_libpq(over_tcp, "select 1").has_value();
  });
  ASSERT_TRUE(up);
  // A session that is relaying (holding its backend) when the shutdown comes.
  PGconn* held = PQconnectdb(over_unix.c_str());
  ASSERT_EQ(PQstatus(held), CONNECTION_OK) << PQerrorMessage(held);
  PGresult* first = PQexec(held, "select 1");
  EXPECT_EQ(PQresultStatus(first), PGRES_TUPLES_OK) << PQerrorMessage(held);
  PQclear(first);
  w.runtime.block_on(stop_pooler(pooler.get()));
  auto ended = w.runtime.block_on(ended_within(l, 30s));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().message;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(logs.contains("Stop accepting new clients"));
  auto tcp_ended = w.runtime.block_on(ended_within(over_tcp_listener, 30s));
  ASSERT_TRUE(tcp_ended.has_value());
  EXPECT_TRUE(tcp_ended->has_value()) << tcp_ended->error().message;
  // The accept task ends after its listeners: one left open would take
  // every connection (the kernel gives the port to what still listens).
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tcp_port_refuses(port)) << "attempt " << i;
  // The relay is stopped and its client connection closed.
  const bool closed = poll_until([&] {
    PGresult* r = PQexec(held, "select 1");
    const bool failed = PQresultStatus(r) != PGRES_TUPLES_OK;
    PQclear(r);
    return failed;
  });
  EXPECT_TRUE(closed);
  PQfinish(held);
  EXPECT_TRUE(logs.contains("Interrupting the relay process since abort has been requested"));
}

// Last in this file: it stops the shared server for a while.
TEST(Sessions, WithoutBackendsClientsWaitUntilThePoolHasOne) {
  World& w = world();
  base::testing::LogCapture logs(Level::Info);
  auto& pg = PgEnvironment::cluster();
  pg.stop_server();
  auto pooler = w.runtime.block_on(start_pooler());
  const auto port = test::free_port();
  auto l = w.runtime.block_on(listen_on(pooler.get(), {.address = TcpOrUds::tcp("127.0.0.1:" + std::to_string(port)),
                                                       .accept_clients_no_backends = false}));
  const auto stop_line = "Stop accepting new clients due to lack of available backends";
  const bool stopped = poll_until([&] {
    for (const auto& m : logs.messages(Level::Info, kIncoming)) {
      if (m == stop_line) return true;
    }
    return false;
  });
  ASSERT_TRUE(stopped);
  std::expected<std::string, std::string> got = std::unexpected(std::string("not run"));
  std::thread client([&] {
    got = via_libpq("host=127.0.0.1 port=" + std::to_string(port) +
                        " user=trust_user dbname=postgres sslmode=disable gssencmode=disable connect_timeout=60",
                    "select current_user");
  });
  // The server comes back only once the client waits in the accept queue.
  const bool queued = poll_until([&] { return accept_queue(port) >= 1; });
  EXPECT_TRUE(queued);
  pg.start_again();
  client.join();
  EXPECT_TRUE(got.has_value()) << got.error();
  std::size_t stops = 0, resumes = 0;
  for (const auto& m : logs.messages(Level::Info, kIncoming)) {
    stops += m == stop_line;
    resumes += m == "Resuming accepting new clients";
  }
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(resumes, 1u);
  w.runtime.block_on(stop_pooler(pooler.get()));
  (void)w.runtime.block_on(ended_within(l, 30s));
}

}  // namespace
}  // namespace dunvo
