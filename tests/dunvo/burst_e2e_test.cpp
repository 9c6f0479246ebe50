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

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/fake_patroni.hpp"
#include "test_support/pg_cluster.hpp"
#include "test_support/pg_client.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"
#include "test_support/wire_client.hpp"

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

using namespace test_support::wire;

// A raw client whose every wait is bounded by kLimit.
class RawSession : public test_support::RawSession {
 public:
  explicit RawSession(std::uint16_t port) : test_support::RawSession(port, kLimit) {}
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
  ~BurstBase() override {
    test_support::stop_dunvo(process_, kLimit);
  }

  void start(const std::string& mode, std::size_t chunks, std::size_t pool, const std::string& wait_limit) {
    const auto& pg = PgEnvironment::cluster();
    port_ = free_loopback_port();
    control_ = free_loopback_port();
    test_support::DunvoConfig config{.port = port_,
                                     .control_port = control_,
                                     .mode = mode,
                                     .top = "client_wait_limit: " + wait_limit + "\n",
                                     .chunks = chunks,
                                     .connections = test_support::trust_pair(
                                         "{initial: 1, min: 1, max: " + std::to_string(pool) + "}")};
    if (mode == "LoadBalancer") {
      standby_ = PgCluster::start_standby_of(pg);
      patroni_ = std::make_unique<FakePatroni>(FakePatroni::Options{.nodes = 2});
      patroni_->set_leader(0);
      config.server = "  patroni:\n"
                      "    cluster_name: main\n"
                      "    nodes:\n"
                      "      - {dbms_address: {Tcp: \"127.0.0.1:" +
                      std::to_string(pg.port()) + "\"}, rest_url: \"" + patroni_->url(0) +
                      "\"}\n"
                      "      - {dbms_address: {Tcp: \"127.0.0.1:" +
                      std::to_string(standby_->port()) + "\"}, rest_url: \"" + patroni_->url(1) + "\"}\n";
    } else {
      config.server_port = pg.port();
    }
    process_ = test_support::start_dunvo(dir_, config.text());
    // Serving once a query goes through.
    ASSERT_TRUE(test_support::wait_serving(*process_, conninfo(), kLimit)) << process_->err();
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable";
  }

  std::pair<int, std::string> python(const std::string& program) {
    return test_support::run_python(program, {conninfo()}, 240);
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

  test_support::ScratchDir dir_{"burst"};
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

// The smallest arena a pool of one accepts (two chunks kept back for its
// backend, three beyond) and that backend held by an open transaction: the
// three clients queued behind it hold the chunks beyond the reserve and
// reach their wait limit while the arena is exhausted. Each gets its error (which needs no chunk), also one that left
// while it waited, and none stays listed; the transaction's own answers
// still come.
TEST_F(BurstBase, ClientsQueuedInAnExhaustedArenaGetTheirWaitLimitError) {
  start("Smart", 5, 1, "2 sec");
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
