// A burst of clients far larger than both the pool and the buffer arena,
// through the real dunvo program: sessions waiting for a backend hold arena
// chunks, and the sessions that hold a backend must still get chunks for
// their answers, or nobody is ever served. Also the error that ends a
// client's wait for a backend while the arena is exhausted, and clients
// that leave while they wait.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "test_support/dunvo_process.hpp"
#include "test_support/fake_patroni.hpp"
#include "test_support/pg_cluster.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::FakePatroni;
using test_support::PgCluster;
using test_support::PgEnvironment;
using test_support::free_loopback_port;
using test_support::run_shell;

const auto* const pg_env = PgEnvironment::install();

// Only a bound on a hang (the runs share a loaded machine).
constexpr auto kLimit = std::chrono::milliseconds(240s);

std::string be32(std::size_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(char type, const std::string& body) { return std::string(1, type) + be32(body.size() + 4) + body; }

std::string query(const std::string& sql) { return frame('Q', sql + '\0'); }

std::string startup_packet() {
  std::string body = be32(3 << 16);
  for (const char* s : {"user", "trust_user", "database", "postgres"}) body += std::string(s) + '\0';
  body += '\0';
  return be32(body.size() + 4) + body;
}

// A client speaking raw protocol bytes; every wait is bounded by kLimit.
class RawSession {
 public:
  explicit RawSession(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  ~RawSession() { close(); }

  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The kinds of the messages up to and including the next ReadyForQuery,
  // followed by its status ("CZI"); what came before the stream ended or
  // stalled otherwise.
  std::string until_ready() {
    std::string kinds;
    for (;;) {
      if (in_.size() >= 5) {
        const std::size_t len = (std::size_t(std::uint8_t(in_[1])) << 24) | (std::size_t(std::uint8_t(in_[2])) << 16) |
                                (std::size_t(std::uint8_t(in_[3])) << 8) | std::uint8_t(in_[4]);
        if (in_.size() >= len + 1) {
          kinds += in_[0];
          const bool ready = in_[0] == 'Z' && len == 5;
          if (ready) kinds += in_[5];
          in_.erase(0, len + 1);
          if (ready) return kinds;
          continue;
        }
      }
      if (!read_some()) return kinds;
    }
  }

  bool login() { return send(startup_packet()) && until_ready().ends_with("ZI"); }

 private:
  bool read_some() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kLimit.count())) != 1) return false;
    std::array<char, 4096> chunk;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) return false;
    in_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string in_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One dunvo with a small arena (64 KB chunks) and a small pool per server;
// LoadBalancer mode on a primary and its standby behind the Patroni back
// end.
class BurstBase : public testing::Test {
 protected:
  BurstBase() : dir_(fs::temp_directory_path() / ("dunvo-burst-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~BurstBase() override {
    if (process_) {
      process_->signal(SIGINT);
      (void)process_->wait_or_kill(kLimit);
    }
    fs::remove_all(dir_);
  }

  void start(const std::string& mode, std::size_t chunks, std::size_t pool, const std::string& wait_limit) {
    const auto& pg = PgEnvironment::cluster();
    port_ = free_loopback_port();
    control_ = free_loopback_port();
    std::ofstream config(dir_ / "config.yaml", std::ios::trunc);
    config << "listening_address: {Tcp: \"127.0.0.1:" << port_ << "\"}\n"
           << "control_address: \"127.0.0.1:" << control_ << "\"\n"
           << "worker_threads: 2\n"
              "log_timestamps: false\n"
              "log_colouring: off\n"
              "client_wait_limit: "
           << wait_limit << "\narena: {chunk_size: 64 KB, chunks_count: " << chunks << "}\nrelay_mode: " << mode
           << "\nserver:\n";
    if (mode == "LoadBalancer") {
      standby_ = PgCluster::start_standby_of(pg);
      patroni_ = std::make_unique<FakePatroni>(FakePatroni::Options{.nodes = 2});
      patroni_->set_leader(0);
      config << "  patroni:\n"
                "    cluster_name: main\n"
                "    nodes:\n"
                "      - {dbms_address: {Tcp: \"127.0.0.1:"
             << pg.port() << "\"}, rest_url: \"" << patroni_->url(0)
             << "\"}\n"
                "      - {dbms_address: {Tcp: \"127.0.0.1:"
             << standby_->port() << "\"}, rest_url: \"" << patroni_->url(1) << "\"}\n";
    } else {
      config << "  address: {Tcp: \"127.0.0.1:" << pg.port() << "\"}\n";
    }
    config << "  tls_client: {no_tls: true}\n"
              "  connections:\n"
              "    - {username: trust_user, database: postgres, backends: {initial: 1, min: 1, max: "
           << pool << "}}\n";
    config.close();
    process_ = DunvoProcess::start({"-c", (dir_ / "config.yaml").string()}, dir_);
    // Serving once a query goes through.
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

  std::pair<int, std::string> python(const std::string& program) {
    const fs::path file = dir_ / "clients.py";
    std::ofstream(file, std::ios::trunc) << program;
    return run_shell("timeout 240 /usr/bin/python3 " + file.string() + " '" + conninfo() + "' 2>&1");
  }

  // The clients dunvo-ctrl lists, asked until there are `want` or the limit
  // passes; the last answer.
  std::string clients_until(std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string out;
    for (;;) {
      auto tool = DunvoProcess::start({.args = {"127.0.0.1:" + std::to_string(control_), "clients"},
                                       .program = test_support::dunvo_binary().parent_path() / "dunvo-ctrl"});
      const bool ok = tool->wait_or_kill(kLimit).success();
      out = tool->out() + tool->err();
      if ((ok && count_of(out, "\n        ") == want) || std::chrono::steady_clock::now() >= deadline) return out;
      if (process_->wait_exit(50ms)) return out;
    }
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t control_ = 0;
  std::unique_ptr<PgCluster> standby_;
  std::unique_ptr<FakePatroni> patroni_;
  std::unique_ptr<DunvoProcess> process_;
};

class Burst : public BurstBase, public testing::WithParamInterface<const char*> {};

// 150 clients with three connections each, all logged in first, then every
// connection runs one short transaction at the same moment (alternately a
// transaction block and a single statement marked read-only): 450 first
// messages against 64 chunks and two backends per server.
TEST_P(Burst, EveryClientIsServedWhenWaitingSessionsOutnumberTheArena) {
  start(GetParam(), 64, 2, "10 min");
  const auto [rc, out] = python(R"py(import sys, threading, psycopg2
dsn = sys.argv[1]
conns = [psycopg2.connect(dsn) for _ in range(450)]
go = threading.Barrier(len(conns))
done = []
failed = []
def run(i, conn):
    try:
        go.wait(timeout=120)
        if i % 2:
            conn.autocommit = True
            cur = conn.cursor()
            cur.execute("/*dunvo:readonly*/ select %s", (i,))
        else:
            cur = conn.cursor()
            cur.execute("select %s", (i,))
        if cur.fetchone()[0] != i:
            raise RuntimeError("wrong answer")
        conn.commit()
        conn.close()
        done.append(i)
    except Exception as e:
        failed.append(repr(e))
threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(conns)]
for t in threads: t.start()
for t in threads: t.join()
print("done", len(done), "failed", len(failed), failed[:3])
sys.exit(0 if len(done) == len(conns) else 1)
)py");
  EXPECT_EQ(rc, 0) << out << process_->err();
  EXPECT_NE(out.find("done 450 failed 0"), std::string::npos) << out;
  // Every client has gone; the program serves the next one.
  const auto clients = clients_until(0);
  EXPECT_EQ(count_of(clients, "\n        "), 0u) << clients;
  EXPECT_EQ(run_shell("timeout 60 psql -X -At '" + conninfo() + "' -c 'select 1'").first, 0) << process_->err();
}

INSTANTIATE_TEST_SUITE_P(Modes, Burst, testing::Values("Smart", "Session", "LoadBalancer"));

// An arena of two chunks and one backend held by an open transaction: the
// clients queued behind it reach their wait limit while the arena is
// exhausted. Each gets its error (which needs no chunk), also one that left
// while it waited, and none stays listed; the transaction's own answers
// still come.
TEST_F(BurstBase, ClientsQueuedInAnExhaustedArenaGetTheirWaitLimitError) {
  start("Smart", 2, 1, "2 sec");
  RawSession holder(port_);
  ASSERT_TRUE(holder.login()) << process_->err();
  ASSERT_TRUE(holder.send(query("BEGIN")));
  ASSERT_EQ(holder.until_ready(), "CZT") << process_->err();

  std::array<std::unique_ptr<RawSession>, 3> queued;
  for (auto& q : queued) {
    q = std::make_unique<RawSession>(port_);
    ASSERT_TRUE(q->login()) << process_->err();
    ASSERT_TRUE(q->send(query("select 1")));
  }
  // This one leaves while it waits.
  queued[2]->close();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The FATAL, then the end of the stream.
    EXPECT_EQ(queued[i]->until_ready(), "E") << process_->err();
  }
  const auto clients = clients_until(1);
  EXPECT_EQ(count_of(clients, "\n        "), 1u) << clients;

  ASSERT_TRUE(holder.send(query("SELECT 1")));
  EXPECT_EQ(holder.until_ready(), "TDCZT") << process_->err();
  ASSERT_TRUE(holder.send(query("COMMIT")));
  EXPECT_EQ(holder.until_ready(), "CZI") << process_->err();
}

}  // namespace
