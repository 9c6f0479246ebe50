// Where a client's stream ends, and cancel requests at the edges of a
// statement, through the real dunvo program with raw protocol bytes (the
// exact write pattern matters here):
//   - a client whose last bytes and the end of its stream come together is
//     answered and let go, its backend given back (Session mode, twenty at
//     once; Smart mode inside a transaction, rolled back; a client whose
//     batch a cancel stopped before it reached a backend);
//   - a cancel sent while nothing runs stops no later statement, and one
//     sent while a statement runs after Execute + Flush (no Sync) stops it,
//     as PostgreSQL does directly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::free_loopback_port;
using test_support::PgEnvironment;
using test_support::run_shell;

const auto* const pg_env = PgEnvironment::install();

// Only a bound on a hang: the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(120s);

std::string be32(std::size_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

std::string frame(char type, const std::string& body) { return std::string(1, type) + be32(body.size() + 4) + body; }

std::string cstr(const std::string& s) { return s + '\0'; }

std::string query(const std::string& sql) { return frame('Q', cstr(sql)); }

// Parse and Bind of the unnamed statement and portal, then Execute.
std::string parse_bind_execute(const std::string& sql) {
  return frame('P', cstr("") + cstr(sql) + std::string(2, '\0')) +
         frame('B', cstr("") + cstr("") + std::string(2, '\0') + std::string(2, '\0') + std::string(2, '\0')) +
         frame('E', cstr("") + be32(0));
}

const std::string kFlush = frame('H', "");
const std::string kSync = frame('S', "");

std::string startup_packet() {
  std::string body = be32(3 << 16) + cstr("user") + cstr("trust_user") + cstr("database") + cstr("postgres") + '\0';
  return be32(body.size() + 4) + body;
}

// Bytes the receiving end of a connection from local port `client_port` to
// port `server_port` has not read yet (rx_queue in the kernel's table of
// IPv4 sockets); none when no such socket is listed.
std::optional<unsigned> unread_by_server(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %*x:%x", &local, &remote, &state, &rx) == 4 &&
        local == server_port && remote == client_port) {
      return rx;
    }
  }
  return std::nullopt;
}

// A client speaking raw protocol bytes to 127.0.0.1:`port`; every wait ends
// at the session's deadline (kLimit after it began).
class RawSession {
 public:
  explicit RawSession(std::uint16_t port)
      : port_(port), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        deadline_(std::chrono::steady_clock::now() + kLimit) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  ~RawSession() {
    if (fd_ >= 0) ::close(fd_);
  }

  // All of `bytes` in one write.
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // `bytes` with the end of the stream right behind them.
  bool send_and_end(const std::string& bytes) { return send(bytes) && ::shutdown(fd_, SHUT_WR) == 0; }

  // Waits until the pooler has read everything sent so far.
  bool read_by_pooler() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    const std::uint16_t local = ntohs(a.sin_port);
    for (;;) {
      if (unread_by_server(port_, local) == 0u) return true;
      if (std::chrono::steady_clock::now() >= deadline_) return false;
      pollfd p{fd_, 0, 0};
      (void)::poll(&p, 1, 5);
    }
  }

  // The kinds of the messages up to and including the next one of `last`
  // (with ReadyForQuery its status follows: "CZI"), each ErrorResponse
  // followed by its SQLSTATE in brackets; what came before the stream ended
  // or the deadline passed otherwise.
  std::string until(char last = 'Z') {
    std::string kinds;
    for (;;) {
      if (in_.size() >= 5) {
        const std::size_t len = read_be32(in_, 1);
        if (in_.size() >= len + 1) {
          const char kind = in_[0];
          kinds += kind;
          if (kind == 'Z' && len == 5) kinds += in_[5];
          if (kind == 'E') kinds += "[" + field(in_.substr(5, len - 4), 'C') + "]";
          if (kind == 'K' && len == 12) key_ = in_.substr(5, 8);
          in_.erase(0, len + 1);
          if (kind == last) return kinds;
          continue;
        }
      }
      if (!read_some()) return kinds;
    }
  }

  bool login() { return send(startup_packet()) && until().ends_with("ZI"); }

  // A CancelRequest for this session on a connection of its own; true once
  // the pooler closed that connection (the request has been dealt with).
  bool cancel() const {
    RawSession other(port_);
    return other.send(be32(16) + be32(80877102) + key_) && other.closed_by_peer();
  }

  // Whether the pooler closed the connection (the end of the stream, after
  // anything it still had to say) before the deadline.
  bool closed_by_peer() {
    while (read_some()) {
    }
    return ended_;
  }

 private:
  static std::string field(const std::string& body, char code) {
    for (std::size_t at = 0; at < body.size() && body[at] != '\0';) {
      const std::size_t end = body.find('\0', at + 1);
      if (end == std::string::npos) break;
      if (body[at] == code) return body.substr(at + 1, end - at - 1);
      at = end + 1;
    }
    return "";
  }

  bool read_some() {
    if (fd_ < 0 || ended_) return false;
    // Past the deadline, what has come is still read (another session's
    // wait may have used up the time).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) return false;
    std::array<char, 4096> chunk;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool ended_ = false;
  std::string in_;
  std::string key_ = std::string(8, '\0');
};

class StreamEnd : public testing::Test {
 protected:
  StreamEnd() : dir_(fs::temp_directory_path() / ("dunvo-stream-end-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~StreamEnd() override {
    stop();
    fs::remove_all(dir_);
  }

  void stop() {
    if (!process_) return;
    process_->signal(SIGINT);
    (void)process_->wait_or_kill(kLimit);
    process_.reset();
  }

  // The handshake limit, which bounds waits inside a client message, and the
  // client wait limit are far beyond kLimit: a session left open shows as a
  // hang, not as one of them. The backends are PostgreSQL's, or behind
  // `server_port` when given.
  void start(const std::string& mode, int backends, std::uint16_t server_port = 0) {
    const auto& pg = PgEnvironment::cluster();
    port_ = free_loopback_port();
    std::ofstream(dir_ / "config.yaml", std::ios::trunc)
        << "listening_address: {Tcp: \"127.0.0.1:" << port_ << "\"}\n"
        << "control_address: \"127.0.0.1:0\"\n"
           "worker_threads: 2\n"
           "log_timestamps: false\n"
           "log_colouring: off\n"
           "handshake_limit: 30 min\n"
           "client_wait_limit: 30 min\n"
           "arena: {chunk_size: 64 KB, chunks_count: 64}\n"
           "relay_mode: "
        << mode
        << "\n"
           "server:\n"
           "  address: {Tcp: \"127.0.0.1:"
        << (server_port != 0 ? server_port : pg.port())
        << "\"}\n"
           "  tls_client: {no_tls: true}\n"
        // No heart-beat through the proxy: its exchange must not be the one
        // cut.
        << (server_port != 0 ? "  heart_beat_interval: 1 h\n" : "")
        << "  connections:\n"
           "    - {username: trust_user, database: postgres, backends: {initial: "
        << backends << ", min: " << backends << ", max: " << backends << "}}\n";
    process_ = DunvoProcess::start({"-c", (dir_ / "config.yaml").string()}, dir_);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (run_shell("timeout 60 psql -X -At '" + conninfo() + "' -c 'select 1'").first != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << process_->err();
      ASSERT_FALSE(process_->wait_exit(50ms)) << process_->err();
    }
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable";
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

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

TEST_F(StreamEnd, SessionClientsLeavingWithTheirLastQueryAreAnsweredAndLetGo) {
  constexpr int kClients = 20;
  start("Session", kClients);
  std::vector<std::unique_ptr<RawSession>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawSession>(port_));
    ASSERT_TRUE(clients.back()->login()) << process_->err();
    // A first query: the session holds its backend from here on.
    ASSERT_TRUE(clients.back()->send(query("SELECT 1")));
    ASSERT_EQ(clients.back()->until(), "TDCZI") << process_->err();
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->send_and_end(query("SELECT " + std::to_string(i) + " AS stream_end_last")));
  }
  int let_go = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(clients[i]->until(), "TDCZI") << process_->err();
    if (clients[i]->closed_by_peer()) ++let_go;
  }
  EXPECT_EQ(let_go, kClients) << process_->err();
  // Every backend went back (through its reset): none still holds the
  // session that ran the last query.
  const std::string left =
      "select count(*) from pg_stat_activity where query like '%AS stream_end_last' and pid <> pg_backend_pid()";
  EXPECT_EQ(pg_until(left, "0"), "0") << process_->err();
}

TEST_F(StreamEnd, ASmartClientLeavingInsideATransactionIsRolledBackAndItsBackendServesAnother) {
  start("Smart", 1);
  const auto& pg = PgEnvironment::cluster();
  pg.exec("drop table if exists stream_end_rows");
  pg.exec("create table stream_end_rows (id int)");
  pg.exec("grant all on stream_end_rows to trust_user");

  RawSession leaving(port_);
  ASSERT_TRUE(leaving.login()) << process_->err();
  ASSERT_TRUE(leaving.send(query("BEGIN") + query("INSERT INTO stream_end_rows VALUES (1)")));
  ASSERT_EQ(leaving.until(), "CZT") << process_->err();
  ASSERT_EQ(leaving.until(), "CZT") << process_->err();
  // The next query in two writes, the first shorter than a message header;
  // the end of the stream right behind the second.
  const std::string next = query("SELECT 1");
  ASSERT_TRUE(leaving.send(next.substr(0, 3)));
  ASSERT_TRUE(leaving.read_by_pooler()) << process_->err();
  ASSERT_TRUE(leaving.send_and_end(next.substr(3)));
  EXPECT_EQ(leaving.until(), "TDCZT") << process_->err();
  EXPECT_TRUE(leaving.closed_by_peer()) << process_->err();

  // The one backend serves another client, outside any transaction.
  RawSession next_client(port_);
  ASSERT_TRUE(next_client.login()) << process_->err();
  ASSERT_TRUE(next_client.send(query("SELECT count(*) FROM stream_end_rows")));
  EXPECT_EQ(next_client.until(), "TDCZI") << process_->err();
  EXPECT_EQ(pg.query_value("select count(*) from stream_end_rows"), "0");
  EXPECT_EQ(pg.query_value("select count(*) from pg_stat_activity where usename = 'trust_user' and state like "
                           "'idle in transaction%'"),
            "0");
}

// The pool's one backend is held by another client's transaction, so the
// batch waits for a take; its first message is read whole, the rest comes
// with the end of the stream behind it, and a cancel stops the batch before
// any backend saw it.
TEST_F(StreamEnd, AClientWhoseWaitingBatchWasCancelledIsLetGoWhenItsStreamEnds) {
  start("Smart", 1);
  RawSession holder(port_);
  ASSERT_TRUE(holder.login()) << process_->err();
  ASSERT_TRUE(holder.send(query("BEGIN")));
  ASSERT_EQ(holder.until(), "CZT") << process_->err();

  RawSession waiting(port_);
  ASSERT_TRUE(waiting.login()) << process_->err();
  const std::string batch = parse_bind_execute("SELECT 1") + kSync;
  const std::size_t parse_len = 1 + read_be32(batch, 1);
  ASSERT_TRUE(waiting.send(batch.substr(0, parse_len)));
  ASSERT_TRUE(waiting.read_by_pooler()) << process_->err();
  ASSERT_TRUE(waiting.send_and_end(batch.substr(parse_len)));
  ASSERT_TRUE(waiting.cancel()) << process_->err();
  EXPECT_EQ(waiting.until(), "E[57014]ZI") << process_->err();
  EXPECT_TRUE(waiting.closed_by_peer()) << process_->err();

  ASSERT_TRUE(holder.send(query("COMMIT")));
  EXPECT_EQ(holder.until(), "CZI") << process_->err();
}

// Forwards connections to PostgreSQL; once armed, the next bytes PostgreSQL
// sends on any of them go only in part (a message cut short), and that
// connection ends right behind them, as a backend that dies while it writes.
class CuttingProxy {
 public:
  explicit CuttingProxy(std::uint16_t server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("proxy listener");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    for (const auto& [client, server] : pairs_) {
      ::close(client);
      ::close(server);
    }
    ::close(listener_);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void arm() { armed_ = true; }
  bool cut() const { return cut_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // One thread polls every socket; a turn lasts at most 20 ms, so that the
  // destructor's stop is seen.
  void run() {
    std::array<char, 65536> buffer;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(server_port_);
        if (client >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
          pairs_.emplace_back(client, server);
        } else {
          ::close(client);
          ::close(server);
        }
        continue;
      }
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto [client, server] = pairs_[i];
        bool ended = false;
        if (fds[1 + 2 * i].revents != 0) {
          const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
          ended = n <= 0 || ::send(server, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (!ended && fds[2 + 2 * i].revents != 0) {
          const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
          if (n > 0 && armed_.exchange(false)) {
            // Part of a message, the end of the stream right behind it.
            (void)::send(client, buffer.data(), std::min<ssize_t>(n, 8), MSG_NOSIGNAL);
            cut_ = true;
            ended = true;
          } else {
            ended = n <= 0 || ::send(client, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
          }
        }
        if (ended) {
          ::close(client);
          ::close(server);
          pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
  }

  std::uint16_t server_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> armed_ = false;
  std::atomic<bool> cut_ = false;
  std::vector<std::pair<int, int>> pairs_;  // the proxy thread's only
};

// The answer's first bytes come with the backend's end right behind them:
// the session notices, ends, and the pool serves the next client on a new
// backend.
TEST_F(StreamEnd, ABackendThatEndsInsideAMessageIsNoticed) {
  CuttingProxy proxy(PgEnvironment::cluster().port());
  start("Smart", 1, proxy.port());
  RawSession client(port_);
  ASSERT_TRUE(client.login()) << process_->err();
  proxy.arm();
  ASSERT_TRUE(client.send(query("SELECT 1")));
  EXPECT_TRUE(client.closed_by_peer()) << process_->err();
  EXPECT_TRUE(proxy.cut());

  RawSession next_client(port_);
  ASSERT_TRUE(next_client.login()) << process_->err();
  ASSERT_TRUE(next_client.send(query("SELECT 1")));
  EXPECT_EQ(next_client.until(), "TDCZI") << process_->err();
}

// Each case against PostgreSQL directly and through dunvo, in Smart and
// Session mode: the same messages come back.
class LateCancels : public StreamEnd, public testing::WithParamInterface<const char*> {
 protected:
  // Runs `scenario` directly and through dunvo; what each saw.
  template <typename Scenario>
  std::pair<std::string, std::string> both_ways(Scenario scenario) {
    const std::string direct = scenario(PgEnvironment::cluster().port());
    start(GetParam(), 1);
    return {direct, scenario(port_)};
  }
};

TEST_P(LateCancels, ACancelWhileNothingRunsStopsNoLaterStatement) {
  const auto [direct, pooled] = both_ways([&](std::uint16_t port) {
    RawSession client(port);
    if (!client.login()) return std::string("no login");
    // A Session's backend stays with it from its first statement on.
    if (!client.send(query("SELECT 1")) || client.until() != "TDCZI") return std::string("no first statement");
    // Nothing to stop: the cancel connection closes at once.
    if (!client.cancel()) return std::string("cancel not closed");
    // A statement in two writes, the first shorter than a message header;
    // it runs long enough for a stray cancel to stop it.
    const std::string statement = query("SELECT pg_sleep(1)");
    if (!client.send(statement.substr(0, 1)) || !client.read_by_pooler() || !client.send(statement.substr(1))) {
      return std::string("not sent");
    }
    return client.until();
  });
  EXPECT_EQ(direct, "TDCZI");
  EXPECT_EQ(pooled, direct) << process_->err();
}

TEST_P(LateCancels, ACancelStopsAStatementRunAfterExecuteAndFlush) {
  const auto [direct, pooled] = both_ways([&](std::uint16_t port) {
    RawSession client(port);
    if (!client.login()) return std::string("no login");
    if (!client.send(parse_bind_execute("SELECT pg_sleep(3) AS stream_end_flushed") + kFlush)) {
      return std::string("not sent");
    }
    // The statement runs (its ParseComplete and BindComplete wait in the
    // backend's output until the Flush behind the Execute is read).
    const std::string running = "select count(*) from pg_stat_activity where query like '%AS stream_end_flushed' "
                                "and state = 'active' and pid <> pg_backend_pid()";
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (PgEnvironment::cluster().query_value(running) != "1") {
      if (std::chrono::steady_clock::now() >= deadline) return std::string("never ran");
      pollfd none{-1, 0, 0};
      (void)::poll(&none, 0, 10);
    }
    if (!client.cancel()) return std::string("cancel not closed");
    std::string seen = client.until('E');
    if (!client.send(kSync)) return seen + " no sync";
    return seen + " " + client.until();
  });
  EXPECT_EQ(direct, "12E[57014] ZI");
  EXPECT_EQ(pooled, direct) << process_->err();
}

INSTANTIATE_TEST_SUITE_P(Modes, LateCancels, testing::Values("Smart", "Session"));

}  // namespace
