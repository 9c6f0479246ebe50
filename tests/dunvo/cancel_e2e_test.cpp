// Cancel requests through the real dunvo program, judged by what the same
// clients get from PostgreSQL directly: a cancel stops its own client's
// statement and never another's, even when the backend it ran on goes to
// another client at once; one cancel stops one statement; and the cancel
// connection closes as PostgreSQL closes it (at once when there is nothing
// to stop, otherwise once the signal has been sent).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_client.hpp"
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
constexpr auto kLimit = std::chrono::milliseconds(300s);

struct PoolSetup {
  const char* mode;
  int backends;
};

class Cancels : public testing::Test {
 protected:
  ~Cancels() override {
    test_support::stop_dunvo(process_, kLimit);
  }

  // The handshake limit also bounds how long a cancel connection may wait:
  // it is set far beyond every bound of these tests, so that a connection
  // left open until it shows as a hang.
  void start(const PoolSetup& setup) {
    port_ = free_loopback_port();
    process_ = test_support::start_dunvo(dir_, test_support::DunvoConfig{
                                                   .port = port_,
                                                   .mode = setup.mode,
                                                   .top = "handshake_limit: 30 min\n",
                                                   .chunks = 128,
                                                   .server_port = PgEnvironment::cluster().port(),
                                                   .connections = test_support::trust_pair(
                                                       test_support::fixed_pool(setup.backends))}
                                                   .text());
    (void)test_support::wait_serving(*process_, conninfo(), kLimit);
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable";
  }

  // Runs a Python program (psycopg2) against dunvo, or against PostgreSQL
  // directly: exit status and output.
  std::pair<int, std::string> python(const std::string& program, bool direct = false, int limit_seconds = 280) {
    const auto& pg = PgEnvironment::cluster();
    const std::string target =
        direct ? "host=127.0.0.1 port=" + std::to_string(pg.port()) +
                     " user=trust_user dbname=postgres sslmode=disable gssencmode=disable"
               : conninfo();
    return test_support::run_python(program, {target}, limit_seconds);
  }

  test_support::ScratchDir dir_{"cancel"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

// Client A runs short sleeps and cancels each at a random moment, often just
// as it ends on its own; client B runs the same sleeps on the same single
// backend and never cancels. A cancel forwarded to PostgreSQL takes effect a
// little later (PostgreSQL starts a process that signals the backend): B's
// statement, which may run on that backend by then, must not be the one it
// stops. Prints how many of B's statements were cancelled.
constexpr const char* kBystander = R"py(import random, sys, threading, psycopg2
conninfo, per_session = sys.argv[1], sys.argv[2] == 'session'
rounds = 150
done = threading.Event()
failures = []
def canceller():
    try:
        c = None
        while not done.is_set():
            if c is None:
                c = psycopg2.connect(conninfo)
                c.autocommit = True
            cur = c.cursor()
            t = threading.Timer(random.uniform(0, 0.02), c.cancel)
            t.start()
            try:
                cur.execute("select pg_sleep(0.02)")
            except psycopg2.extensions.QueryCanceledError:
                pass
            t.join()
            if per_session:
                c.close()
                c = None
    except Exception as e:
        failures.append(repr(e))
a = threading.Thread(target=canceller)
a.start()
cancelled = 0
c = None
try:
    for i in range(rounds):
        if c is None:
            c = psycopg2.connect(conninfo)
            c.autocommit = True
        try:
            c.cursor().execute("select pg_sleep(0.02)")
        except psycopg2.extensions.QueryCanceledError:
            cancelled += 1
        if per_session:
            c.close()
            c = None
finally:
    done.set()
    a.join()
print(cancelled, failures)
)py";

TEST_F(Cancels, OneClientsCancelNeverStopsAnotherClientsStatementOnItsBackend) {
  for (const PoolSetup setup : {PoolSetup{"Smart", 1}, PoolSetup{"Session", 1}}) {
    SCOPED_TRACE(setup.mode);
    start(setup);
    const std::string per_session = std::string(setup.mode) == "Session" ? "session" : "transaction";
    auto [rc, out] = test_support::run_python(kBystander, {conninfo(), per_session}, 280);
    EXPECT_EQ(rc, 0) << out << process_->err();
    EXPECT_EQ(out, "0 []\n") << process_->err();
    test_support::stop_dunvo(process_, kLimit);
  }
}

// Twenty clients each cancel their own one-second sleep after a moment and
// then run `select 1`, which must never be cancelled (one cancel, one
// statement); ten more clients never cancel and must never be cancelled.
// psycopg2's cancel() returns once the cancel connection is closed: by then
// the signal has been sent, as with PostgreSQL directly.
constexpr const char* kSoak = R"py(import random, sys, threading, psycopg2
conninfo = sys.argv[1]
rounds = 60
lost_next, lost_bystander, own_cancelled, failures = [0], [0], [0], []
lock = threading.Lock()
stop = threading.Event()
def canceller():
    try:
        c = psycopg2.connect(conninfo)
        c.autocommit = True
        cur = c.cursor()
        for i in range(rounds):
            t = threading.Timer(random.uniform(0, 0.05), c.cancel)
            t.start()
            try:
                cur.execute("select pg_sleep(1)")
            except psycopg2.extensions.QueryCanceledError:
                with lock:
                    own_cancelled[0] += 1
            t.join()
            try:
                cur.execute("select 1")
            except psycopg2.extensions.QueryCanceledError:
                with lock:
                    lost_next[0] += 1
        c.close()
    except Exception as e:
        failures.append(repr(e))
def bystander():
    try:
        c = psycopg2.connect(conninfo)
        c.autocommit = True
        cur = c.cursor()
        while not stop.is_set():
            try:
                cur.execute("select pg_sleep(0.01)")
            except psycopg2.extensions.QueryCanceledError:
                with lock:
                    lost_bystander[0] += 1
        c.close()
    except Exception as e:
        failures.append(repr(e))
cancellers = [threading.Thread(target=canceller) for _ in range(20)]
bystanders = [threading.Thread(target=bystander) for _ in range(10)]
for t in cancellers + bystanders:
    t.start()
for t in cancellers:
    t.join()
stop.set()
for t in bystanders:
    t.join()
print(lost_next[0], lost_bystander[0], own_cancelled[0] > 0, failures)
)py";

TEST_F(Cancels, OneCancelStopsOneStatementOfItsOwnClient) {
  start({"Smart", 20});
  auto [rc, out] = python(kSoak);
  EXPECT_EQ(rc, 0) << out << process_->err();
  EXPECT_EQ(out, "0 0 True []\n") << process_->err();
}

// A cancel with nothing to stop, and a second one while the first is still
// being dealt with, close their connection at once, as PostgreSQL closes
// it: libpq's cancel waits for that close, so a connection kept open holds
// the canceller (here until the bound of the shell's `timeout`, 100 s, far
// below the handshake limit that would otherwise close it).
TEST_F(Cancels, CancelConnectionsCloseAtOnceWhenNothingRuns) {
  start({"Smart", 2});
  const std::string program = R"py(import sys, threading, psycopg2
c = psycopg2.connect(sys.argv[1])
c.autocommit = True
for i in range(5):
    c.cancel()
# Several at once, for a session that runs nothing.
ts = [threading.Thread(target=c.cancel) for _ in range(8)]
for t in ts:
    t.start()
for t in ts:
    t.join()
# Inside a transaction, where the backend stays with the session.
c.autocommit = False
c.cursor().execute("select 1")
for i in range(3):
    c.cancel()
c.rollback()
cur = c.cursor()
cur.execute("select 42")
print(cur.fetchone()[0])
)py";
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "directly" : "through dunvo");
    auto [rc, out] = python(program, direct, 100);
    EXPECT_EQ(rc, 0) << out << process_->err();
    EXPECT_EQ(out, "42\n") << process_->err();
  }
}

}  // namespace
