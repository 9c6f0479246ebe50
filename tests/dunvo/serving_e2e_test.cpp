// The real dunvo program serving psql over TCP and over a Unix-domain socket
// as the fixture's trust user, and its orderly stop on SIGINT; reloads that
// move the listener, add a connection or are refused; client TLS with PEM
// and PKCS #12 identities, channel binding and protocol bounds.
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
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"
#include "test_support/wire_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::PgCluster;
using test_support::PgEnvironment;
using test_support::free_loopback_port;
using test_support::run_shell;

const auto* const pg_env = PgEnvironment::install();

// Generous: the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(120s);

std::pair<int, std::string> psql(const std::string& conninfo) {
  return run_shell("timeout 60 psql -X -At '" + conninfo + "' -c 'select 1'");
}

std::string tcp_address(std::uint16_t port) { return "{Tcp: \"127.0.0.1:" + std::to_string(port) + "\"}"; }

std::string tcp_conninfo(std::uint16_t port, std::string_view user = "trust_user") {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + std::string(user) +
         " dbname=postgres sslmode=disable gssencmode=disable";
}

const std::string kTrustConnection =
    "    - {username: trust_user, database: postgres, backends: {initial: 1, min: 1, max: 2}}\n";

class Serving : public testing::Test {
 protected:
  // Writes the configuration file: the listening address, the connections
  // (list entries) and further top-level keys.
  void write_config(const std::string& listening_address, const std::string& connections = kTrustConnection,
                    const std::string& extra = "") {
    const auto& pg = PgEnvironment::cluster();
    std::ofstream(dir_ / "config.yaml", std::ios::trunc)
        << "listening_address: " << listening_address << "\n"
        << "control_address: \"127.0.0.1:0\"\n"
           "worker_threads: 2\n"
           "log_timestamps: false\n"
           "log_colouring: off\n"
        << arena_ << extra
        << "server:\n"
           "  address: {Tcp: \"127.0.0.1:"
        << pg.port()
        << "\"}\n"
           "  tls_client: {no_tls: true}\n"
           "  connections:\n"
        << connections;
  }

  void start(const std::string& listening_address, const std::string& connections = kTrustConnection,
             const std::string& extra = "") {
    write_config(listening_address, connections, extra);
    process_ = DunvoProcess::start({"-c", (dir_ / "config.yaml").string()}, dir_);
  }

  std::string config_path() const { return (dir_ / "config.yaml").string(); }

  // Retries while the listener is not bound yet; each failed attempt waits
  // on the process for a moment so that an early exit shows at once.
  void expect_select_one(const std::string& conninfo) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::pair<int, std::string> last;
    for (;;) {
      last = psql(conninfo);
      if (last.first == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << last.second << process_->err();
      ASSERT_FALSE(process_->wait_exit(50ms)) << process_->err();
    }
    EXPECT_EQ(last.second, "1\n");
  }

  void stop_ok() {
    process_->signal(SIGINT);
    auto status = process_->wait_or_kill(kLimit);
    EXPECT_EQ(status.code, 0) << status.describe() << process_->err();
  }

  test_support::ScratchDir dir_{"serving"};
  std::string arena_ = "arena: {chunk_size: 64 KB, chunks_count: 64}\n";
  std::unique_ptr<DunvoProcess> process_;
};

TEST_F(Serving, SelectOneOverTcp) {
  const auto port = std::to_string(free_loopback_port());
  start("{Tcp: \"127.0.0.1:" + port + "\"}");
  expect_select_one("host=127.0.0.1 port=" + port + " user=trust_user dbname=postgres sslmode=disable");
  stop_ok();
}

TEST_F(Serving, SelectOneOverUnixSocketAndTheFileGoesAtTheStop) {
  const auto socket = dir_ / ".s.PGSQL.7432";
  start("{Uds: \"" + socket.string() + "\"}");
  expect_select_one("host=" + dir_.string() + " port=7432 user=trust_user dbname=postgres");
  EXPECT_TRUE(fs::exists(socket));
  stop_ok();
  EXPECT_FALSE(fs::exists(socket));
}

// ---- reloads ----

TEST_F(Serving, ReloadMovesTheListenerToTheNewAddress) {
  const std::uint16_t old_port = free_loopback_port();
  start(tcp_address(old_port));
  expect_select_one(tcp_conninfo(old_port));
  const std::uint16_t new_port = free_loopback_port();
  write_config(tcp_address(new_port));
  process_->signal(SIGUSR1);
  expect_select_one(tcp_conninfo(new_port));
  // The old socket was closed before the new one was bound.
  auto old = psql(tcp_conninfo(old_port));
  EXPECT_NE(old.first, 0);
  EXPECT_NE(old.second.find("Connection refused"), std::string::npos) << old.second;
  stop_ok();
}

TEST_F(Serving, ReloadWithADuplicatePairIsLoggedAndChangesNothing) {
  const std::uint16_t port = free_loopback_port();
  start(tcp_address(port));
  expect_select_one(tcp_conninfo(port));
  // The refused file also moves the listener: the old address must stay.
  const std::uint16_t other = free_loopback_port();
  write_config(tcp_address(other), kTrustConnection + kTrustConnection);
  process_->signal(SIGUSR1);
  const std::string info = "[INFO] [dunvo] Reloaded configuration file " + config_path() + "\n";
  const std::string error =
      "[ERROR] [dunvo] Prepare users authentications\nCaused by:\n  -> Duplicated username (\"trust_user\") and "
      "database (\"postgres\") pair encountered\n";
  ASSERT_TRUE(process_->wait_for_err(error, kLimit)) << process_->err();
  const std::string err = process_->err();
  EXPECT_LT(err.find(info), err.find(error)) << err;
  expect_select_one(tcp_conninfo(port));
  EXPECT_NE(psql(tcp_conninfo(other)).first, 0);
  stop_ok();
}

TEST_F(Serving, AConnectionAddedByAReloadServesClients) {
  const std::uint16_t port = free_loopback_port();
  start(tcp_address(port));
  expect_select_one(tcp_conninfo(port));
  const std::string md5 = tcp_conninfo(port, PgCluster::kMd5User) + " password=" + std::string(PgCluster::kMd5UserPassword);
  auto before = psql(md5);
  EXPECT_NE(before.first, 0) << before.second;
  write_config(tcp_address(port),
               kTrustConnection + "    - {username: md5_user, password: md5-secret, database: postgres, "
                                  "client_auth: {method: md5}, backends: {initial: 1, min: 1, max: 2}}\n");
  process_->signal(SIGUSR1);
  ASSERT_TRUE(process_->wait_for_err("[INFO] [dunvo] Reloaded configuration file " + config_path() + "\n", kLimit))
      << process_->err();
  expect_select_one(md5);
  expect_select_one(tcp_conninfo(port));
  stop_ok();
}

TEST_F(Serving, ASilentClientIsDroppedAtTheConfiguredHandshakeLimit) {
  const std::uint16_t port = free_loopback_port();
  start(tcp_address(port), kTrustConnection, "handshake_limit: 1 sec\n");
  expect_select_one(tcp_conninfo(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The pooler closes without a reply: end of stream. Well before the
  // default limit (60 s), with room for a 10x slower run than 1 s.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << process_->err();
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  stop_ok();
}

// A client socket connected to 127.0.0.1:`port`, or -1.
int connect_to(std::uint16_t port) { return test_support::wire::dial_loopback(port, 0); }

// The pooler's ends of the connections to `port`: how many there are, and
// how many bytes the clients sent that the pooler has not read yet (the
// kernel's table of IPv4 sockets).
std::pair<unsigned, unsigned> server_ends(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  unsigned count = 0, unread = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0, queued = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %*x:%x", &local_port, &state, &queued) == 3 &&
        local_port == port && state == 0x01 /* ESTABLISHED */) {
      ++count;
      unread += queued;
    }
  }
  return {count, unread};
}

TEST_F(Serving, StalledStartupsHoldNoChunkAndAStartupCutByTheClientEndsAtOnce) {
  // Seven chunks for the whole pooler (the fewest its pool of two accepts),
  // and a handshake limit far beyond
  // anything this test waits for: a client that waits for a chunk, or a
  // connection held until the limit, shows as a failure here.
  arena_ = "arena: {chunk_size: 64 KB, chunks_count: 7}\n";
  const auto limit = 600s;
  const std::uint16_t port = free_loopback_port();
  start(tcp_address(port), kTrustConnection, "handshake_limit: 10 min\n");
  expect_select_one(tcp_conninfo(port));

  // Three times as many clients as chunks, each stopped after the first 4
  // bytes of its start-up; the pooler has read them all.
  const char half[4] = {0, 0, 0, 40};
  std::vector<int> stalled;
  for (int i = 0; i < 21; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, half, sizeof half), 4);
    stalled.push_back(fd);
  }
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (server_ends(port) != std::pair<unsigned, unsigned>{21, 0}) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pooler never read the stalled start-ups";
    ASSERT_FALSE(process_->wait_exit(20ms)) << process_->err();
  }

  // A new client logs in and queries at once (psql gives up after 60 s, a
  // tenth of the limit).
  const auto [rc, out] = psql(tcp_conninfo(port));
  EXPECT_EQ(rc, 0) << out << process_->err();
  EXPECT_EQ(out, "1\n");

  // A start-up cut short by the client's FIN: the pooler closes at once,
  // also while every chunk-sized wait would be long.
  const int cut = connect_to(port);
  ASSERT_GE(cut, 0);
  ASSERT_EQ(::write(cut, half, sizeof half), 4);
  ASSERT_EQ(::shutdown(cut, SHUT_WR), 0);
  const auto cut_at = std::chrono::steady_clock::now();
  pollfd p{cut, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())), 1);
  char byte = 0;
  EXPECT_LE(::recv(cut, &byte, 1, 0), 0);  // the end of the stream (or a reset): no reply
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, limit);
  ::close(cut);

  for (const int fd : stalled) ::close(fd);
  stop_ok();
}

// ---- TLS towards clients ----

// The pooler's identity is the fixture server's own certificate (signed by
// the fixture's CA for localhost and 127.0.0.1), as PEM files and as a
// password-protected PKCS #12 archive made by openssl.
class ClientTls : public Serving {
 protected:
  ClientTls() {
    const auto& pg = PgEnvironment::cluster();
    fs::copy_file(pg.server_cert_file(), dir_ / "server.crt");
    fs::copy_file(pg.server_key_file(), dir_ / "server.key");
    auto made = run_shell("openssl pkcs12 -export -in " + (dir_ / "server.crt").string() + " -inkey " +
                          (dir_ / "server.key").string() + " -out " + (dir_ / "identity.p12").string() +
                          " -passout pass:p12-secret");
    EXPECT_EQ(made.first, 0) << made.second;
  }

  std::string pem_tls(const std::string& more = "") const {
    return "tls:\n" + more + "  PEM: {cert_path: " + (dir_ / "server.crt").string() +
           ", key_path: " + (dir_ / "server.key").string() + "}\n";
  }
  std::string der_tls() const {
    return "tls:\n  DER: {path: " + (dir_ / "identity.p12").string() + ", password: p12-secret}\n";
  }

  // Verifies the pooler's certificate and host name against the fixture's CA.
  std::string verify_full(std::uint16_t port, std::string_view user = "trust_user") const {
    return "host=localhost hostaddr=127.0.0.1 port=" + std::to_string(port) + " user=" + std::string(user) +
           " dbname=postgres gssencmode=disable sslmode=verify-full sslrootcert=" +
           PgEnvironment::cluster().ca_file().string();
  }
};

const std::string kScramConnection =
    "    - {username: scram_user, password: scram-secret, database: postgres, client_auth: {method: scram-sha-256}, "
    "backends: {initial: 1, min: 1, max: 2}}\n";

TEST_F(ClientTls, VerifyFullWithAPemIdentityChannelBindingAndNoTls13) {
  const std::uint16_t port = free_loopback_port();
  start(tcp_address(port), kTrustConnection + kScramConnection, pem_tls());
  expect_select_one(verify_full(port));
  expect_select_one(verify_full(port, PgCluster::kScramUser) + " password=" +
                    std::string(PgCluster::kScramUserPassword) + " channel_binding=require");
  // TLS 1.3 is never offered.
  auto tls13 = psql(verify_full(port) + " ssl_min_protocol_version=TLSv1.3");
  EXPECT_NE(tls13.first, 0) << tls13.second;
  EXPECT_NE(tls13.second.find("SSL"), std::string::npos) << tls13.second;
  expect_select_one(verify_full(port));
  stop_ok();
}

TEST_F(ClientTls, VerifyFullWithAPkcs12Identity) {
  const std::uint16_t port = free_loopback_port();
  start(tcp_address(port), kTrustConnection, der_tls());
  expect_select_one(verify_full(port));
  stop_ok();
}

TEST_F(ClientTls, MaximumTls11RefusesATls12Client) {
  const std::uint16_t port = free_loopback_port();
  start(tcp_address(port), kTrustConnection, pem_tls("  max_protocol_version: TLSv11\n"));
  // Plain clients are still served once the listener is up.
  expect_select_one(tcp_conninfo(port));
  // libpq asks for TLS 1.2 at least.
  auto tls12 = psql(verify_full(port) + " ssl_min_protocol_version=TLSv1.2");
  EXPECT_NE(tls12.first, 0) << tls12.second;
  EXPECT_NE(tls12.second.find("SSL"), std::string::npos) << tls12.second;
  stop_ok();
}

}  // namespace

// ---- messages a client sends before it has seen ReadyForQuery ----

using test_support::wire::be32;
using test_support::wire::cstr;
using test_support::wire::frame;

std::string startup_packet(std::string_view user) { return test_support::wire::startup_packet({}, std::string(user)); }

std::string query_message(const std::string& sql) { return test_support::wire::query(sql); }

// Parse, Bind (one text parameter), Execute and Sync of the unnamed
// statement and portal.
std::string extended_batch(const std::string& sql, const std::string& parameter) {
  const std::string bind = cstr("") + cstr("") + std::string("\0\0\0\1", 4) + be32(parameter.size()) + parameter +
                           std::string("\0\0", 2);
  return frame('P', cstr("") + cstr(sql) + std::string("\0\0", 2)) + frame('B', bind) +
         frame('E', cstr("") + std::string(4, '\0')) + frame('S', "");
}

struct Reply {
  char type;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
};

void PrintTo(const Reply& r, std::ostream* os) {
  *os << r.type << '[';
  for (const char c : r.body) {
    if (c >= 0x20 && c < 0x7f) {
      *os << c;
    } else {
      *os << "\\x" << std::hex << (static_cast<unsigned>(c) & 0xff) << std::dec;
    }
  }
  *os << ']';
}

// A client speaking raw protocol bytes to 127.0.0.1:`port`. Every wait for a
// reply is bounded by a limit no run reaches.
class RawSession {
 public:
  explicit RawSession(std::uint16_t port) : fd_(connect_to(port)) {}
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  ~RawSession() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  // All of `bytes` in one write, as one segment.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next whole message, or none when the stream ended or the wait
  // exceeded the limit.
  std::optional<Reply> next() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      if (in_.size() >= 5) {
        const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(in_[1])) << 24) |
                                (static_cast<std::size_t>(static_cast<unsigned char>(in_[2])) << 16) |
                                (static_cast<std::size_t>(static_cast<unsigned char>(in_[3])) << 8) |
                                static_cast<unsigned char>(in_[4]);
        if (in_.size() >= len + 1) {
          Reply r{in_[0], in_.substr(5, len - 4)};
          in_.erase(0, len + 1);
          return r;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      std::array<char, 4096> chunk;
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) return std::nullopt;
      in_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

  // The messages up to and including the next ReadyForQuery (the last one
  // is then 'Z'), or up to an ErrorResponse of severity FATAL or the end.
  std::vector<Reply> until_ready() {
    std::vector<Reply> out;
    while (auto r = next()) {
      out.push_back(*r);
      if (r->type == 'Z' || (r->type == 'E' && r->body.find("SFATAL") != std::string::npos)) break;
    }
    return out;
  }

 private:
  int fd_;
  std::string in_;
};

// The MD5 password message for the fixture's MD5 user and `salt`, as libpq
// computes it.
std::string md5_password_message(std::string_view salt) {
  // Every byte as an octal escape of printf(1), the salt's included.
  const auto hex = [](std::string_view bytes) {
    std::string escaped;
    for (const char c : bytes) {
      std::array<char, 8> e;
      std::snprintf(e.data(), e.size(), "\\%03o", static_cast<unsigned>(c) & 0xff);
      escaped += e.data();
    }
    return run_shell("printf '" + escaped + "' | md5sum").second.substr(0, 32);
  };
  const std::string inner = hex(std::string(PgCluster::kMd5UserPassword) + std::string(PgCluster::kMd5User));
  return frame('p', cstr("md5" + hex(inner + std::string(salt))));
}

// Logs in as the trust user with `ahead` written together with the
// start-up, then writes `later` once the login's ReadyForQuery came; the
// replies after that ReadyForQuery, up to the `answers`-th one after it.
std::vector<Reply> trust_with_ahead(std::uint16_t port, const std::string& ahead, const std::string& later,
                                    int answers) {
  RawSession s(port);
  EXPECT_TRUE(s.connected());
  EXPECT_TRUE(s.send(startup_packet(PgCluster::kTrustUser) + ahead));
  const auto login = s.until_ready();
  EXPECT_TRUE(!login.empty() && login.back().type == 'Z') << testing::PrintToString(login);
  if (!later.empty()) {
    EXPECT_TRUE(s.send(later));
  }
  std::vector<Reply> out;
  for (int i = 0; i < answers; ++i) {
    auto part = s.until_ready();
    out.insert(out.end(), part.begin(), part.end());
    if (part.empty() || part.back().type != 'Z') break;
  }
  return out;
}

// Logs in as the MD5 user, writing `ahead` together with the password
// message; the replies after the login's ReadyForQuery as above.
std::vector<Reply> md5_with_ahead(std::uint16_t port, const std::string& ahead, int answers) {
  RawSession s(port);
  EXPECT_TRUE(s.connected());
  EXPECT_TRUE(s.send(startup_packet(PgCluster::kMd5User)));
  const auto request = s.next();
  // AuthenticationMD5Password: code 5 and the salt.
  if (!request || request->type != 'R' || request->body.size() != 8 || request->body[3] != 5) {
    ADD_FAILURE() << "no MD5 password request";
    return {};
  }
  EXPECT_TRUE(s.send(md5_password_message(request->body.substr(4)) + ahead));
  const auto login = s.until_ready();
  EXPECT_TRUE(!login.empty() && login.back().type == 'Z') << testing::PrintToString(login);
  std::vector<Reply> out;
  for (int i = 0; i < answers; ++i) {
    auto part = s.until_ready();
    out.insert(out.end(), part.begin(), part.end());
    if (part.empty() || part.back().type != 'Z') break;
  }
  return out;
}

TEST_F(Serving, QueriesSentBehindTheLoginAreAnsweredAsByPostgres) {
  const std::string long_text(3000, 'x');
  const std::string long_query = query_message("SELECT '" + long_text + "' AS long_text");
  struct Case {
    std::string name;
    std::string ahead;  // written with the start-up
    std::string later;  // written after the login's ReadyForQuery
    int answers;        // ReadyForQuery messages the client waits for
  };
  const std::vector<Case> cases = {
      {"a simple query", query_message("SELECT 1 AS one"), "", 1},
      {"an extended batch", extended_batch("SELECT $1::int + 1 AS next", "41"), "", 1},
      {"two queries and an extended batch",
       query_message("SELECT 1") + query_message("SELECT 2") + extended_batch("SELECT $1::text", "three"), "", 3},
      // Longer than the relay's own first read of a batch.
      {"a query of 3 KB", long_query, "", 1},
      {"a query cut short, its rest written later", long_query.substr(0, 1500), long_query.substr(1500), 1},
  };
  const std::string md5_connection =
      "    - {username: md5_user, password: md5-secret, database: postgres, client_auth: {method: md5}, "
      "backends: {initial: 1, min: 1, max: 2}}\n";
  const auto& pg = PgEnvironment::cluster();
  for (const std::string mode : {"Smart", "Session"}) {
    SCOPED_TRACE(mode);
    const std::uint16_t port = free_loopback_port();
    start(tcp_address(port), kTrustConnection + md5_connection, "relay_mode: " + mode + "\n");
    expect_select_one(tcp_conninfo(port));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto direct = trust_with_ahead(pg.port(), c.ahead, c.later, c.answers);
      ASSERT_FALSE(direct.empty());
      EXPECT_EQ(direct.back().type, 'Z');
      EXPECT_EQ(trust_with_ahead(port, c.ahead, c.later, c.answers), direct) << process_->err();
    }
    // Behind the password message.
    for (const auto& c : cases) {
      if (!c.later.empty()) continue;
      SCOPED_TRACE("MD5: " + c.name);
      const auto direct = md5_with_ahead(pg.port(), c.ahead, c.answers);
      ASSERT_FALSE(direct.empty());
      EXPECT_EQ(direct.back().type, 'Z');
      EXPECT_EQ(md5_with_ahead(port, c.ahead, c.answers), direct) << process_->err();
    }
    stop_ok();
  }
}

// ---- start-ups whose client stops sending part-way ----

const std::string kMd5Connection =
    "    - {username: md5_user, password: md5-secret, database: postgres, client_auth: {method: md5}, "
    "backends: {initial: 1, min: 1, max: 2}}\n";

std::string ssl_request() { return be32(8) + be32(80877103); }

// Many clients that each send `sent` and shut their writing side, all at
// once, once every one has connected; each reads what the pooler answers,
// until the end of its stream. How many still had their connection open at
// `deadline`.
struct CutStartups {
  std::string name;
  std::string sent;
};
std::vector<std::string> still_open_at(std::uint16_t port, const std::vector<CutStartups>& cases, int each,
                                       std::chrono::steady_clock::time_point deadline) {
  struct Client {
    int fd;
    const CutStartups* from;
  };
  std::vector<Client> clients;
  for (const auto& c : cases) {
    for (int i = 0; i < each; ++i) {
      const int fd = connect_to(port);
      EXPECT_GE(fd, 0) << c.name;
      if (fd >= 0) clients.push_back({fd, &c});
    }
  }
  for (const auto& client : clients) {
    const auto& sent = client.from->sent;
    EXPECT_EQ(::send(client.fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(::shutdown(client.fd, SHUT_WR), 0);
  }
  while (!clients.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> polled;
    for (const auto& client : clients) polled.push_back({client.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
    std::vector<Client> open;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (polled[i].revents == 0) {
        open.push_back(clients[i]);
        continue;
      }
      std::array<char, 4096> answer;
      if (::recv(clients[i].fd, answer.data(), answer.size(), 0) > 0) {
        open.push_back(clients[i]);
      } else {
        ::close(clients[i].fd);  // the end of the stream, or a reset
      }
    }
    clients = std::move(open);
  }
  std::vector<std::string> out;
  for (const auto& client : clients) {
    out.push_back(client.from->name);
    ::close(client.fd);
  }
  return out;
}

// A client whose stream ends during its start-up has its connection closed at
// once, at every step the start-up can be at, with TLS offered or not: the
// end of the stream may come right behind the client's last bytes, so that
// the read that takes them leaves it waiting behind them. The handshake limit
// is far beyond the test's wait, which only catches a connection held until
// that limit.
TEST_F(ClientTls, StartupsWhoseClientStopsPartWayAreClosedAtOnce) {
  const std::string trust = startup_packet(PgCluster::kTrustUser);
  const std::vector<CutStartups> cases = {
      {"6 bytes of a start-up packet", trust.substr(0, 6)},
      {"the header and part of the body", trust.substr(0, 14)},
      {"a start-up that is asked for a password", startup_packet(PgCluster::kMd5User)},
      {"an SSLRequest", ssl_request()},
  };
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS offered" : "no TLS");
    const std::uint16_t port = free_loopback_port();
    start(tcp_address(port), kTrustConnection + kMd5Connection,
          "handshake_limit: 10 min\n" + (tls ? pem_tls() : std::string()));
    expect_select_one(tcp_conninfo(port));
    const auto open = still_open_at(port, cases, 200, deadline);
    std::map<std::string, int> held;
    for (const auto& name : open) ++held[name];
    EXPECT_TRUE(held.empty()) << "connections held: " << testing::PrintToString(held);
    stop_ok();
  }
}
