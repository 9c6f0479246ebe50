// The buffer arena against the pools, through the real dunvo program: a
// client stalled inside a message never holds up another client's
// statement, whatever the pool sizes; a wait for a chunk ends at the
// client's wait limit; an arena too small for the pools is refused at start
// and at reload.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/wire_client.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::PgEnvironment;
using test_support::free_loopback_port;
using namespace test_support::wire;

const auto* const pg_env = PgEnvironment::install();

// Only a bound on a hang (the runs share a loaded machine). Far below the
// ten minutes a client may pause inside a message here, so that a
// statement held up by a stalled client fails the test.
constexpr auto kLimit = std::chrono::milliseconds(120s);

class RawSession : public test_support::RawSession {
 public:
  explicit RawSession(std::uint16_t port) : test_support::RawSession(port, kLimit) {}
};

// A Query whose text is longer than the first read of an idle session, so
// that a client that stops half-way has had a chunk taken for it once the
// pooler has read all it sent.
const std::string kLongQuery = query("select '" + std::string(400, 'x') + "' <> '' as long");
constexpr std::size_t kStallAt = 300;

class Arena : public testing::Test {
 protected:
  ~Arena() override { test_support::stop_dunvo(process_, kLimit); }

  void start(std::size_t chunks, const std::string& backends, const std::string& client_wait_limit) {
    port_ = free_loopback_port();
    test_support::DunvoConfig config{.port = port_,
                                     .mode = "Smart",
                                     .top = "client_wait_limit: " + client_wait_limit +
                                            "\nhandshake_limit: 10 min\n",
                                     .chunks = chunks,
                                     .server_port = PgEnvironment::cluster().port(),
                                     .connections = test_support::trust_pair(backends)};
    process_ = test_support::start_dunvo(dir_, config.text());
    ASSERT_TRUE(test_support::wait_serving(*process_, conninfo(), kLimit)) << process_->err();
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable";
  }

  // A logged-in client that sent the first `kStallAt` bytes of its Query
  // and stops there, once the pooler has read them all.
  std::unique_ptr<RawSession> stalled() {
    auto s = std::make_unique<RawSession>(port_);
    EXPECT_TRUE(s->login()) << process_->err();
    EXPECT_TRUE(s->send(kLongQuery.substr(0, kStallAt)));
    EXPECT_TRUE(s->read_by_pooler()) << process_->err();
    return s;
  }

  test_support::ScratchDir dir_{"arena"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

// One pair of max 1,600 and the default arena: the 3,200 chunks kept back
// for the backends leave room beyond them. Other clients' statements are
// answered while the stalled client still waits inside its message, and it
// is answered once it sends the rest.
TEST_F(Arena, AStalledClientHoldsUpNoOtherStatementWithABigPool) {
  ASSERT_NO_FATAL_FAILURE(start(0, "{initial: 2, min: 1, max: 1600}", "10 min"));
  auto holder = stalled();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawSession other(port_);
    ASSERT_TRUE(other.login()) << process_->err();
    ASSERT_TRUE(other.send(query("select 1")));
    ASSERT_EQ(other.until_ready(), "TDCZI") << process_->err();
  }
  // Still inside its message, with nothing answered.
  EXPECT_TRUE(holder->nothing_arrived());
  ASSERT_TRUE(holder->send(kLongQuery.substr(kStallAt)));
  EXPECT_EQ(holder->until_ready(), "TDCZI") << process_->err();
}

// The smallest arena a pool of one accepts: two chunks kept back, three
// beyond. Three stalled clients hold those three; a fourth client's
// statement gets the error of a wait for a backend that reached the
// client's limit instead of waiting for them, and they are served once they
// go on.
TEST_F(Arena, AWaitForAChunkEndsAtTheClientWaitLimit) {
  ASSERT_NO_FATAL_FAILURE(start(5, "{initial: 1, min: 1, max: 1}", "2 sec"));
  std::vector<std::unique_ptr<RawSession>> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(stalled());

  RawSession late(port_);
  ASSERT_TRUE(late.login()) << process_->err();
  ASSERT_TRUE(late.send(query("select 1")));
  EXPECT_EQ(late.until(), "E[58000]") << process_->err();
  EXPECT_TRUE(late.closed_by_peer());

  // One at a time: the pool has one backend.
  for (auto& h : holders) {
    EXPECT_TRUE(h->nothing_arrived());
    ASSERT_TRUE(h->send(kLongQuery.substr(kStallAt)));
    EXPECT_EQ(h->until_ready(), "TDCZI") << process_->err();
  }
}

// Pools the arena cannot serve: a configured arena too small is refused at
// start, naming the size it needs; at reload the refusal is logged and the
// configuration in force stays, whether the file's own arena section is too
// small or the file would fit only an arena other than the one in use.
TEST_F(Arena, AnArenaTooSmallForThePoolsIsRefused) {
  const auto file = [&](std::size_t chunks, const std::string& backends) {
    return test_support::DunvoConfig{.port = port_,
                                     .mode = "Smart",
                                     .chunks = chunks,
                                     .server_port = PgEnvironment::cluster().port(),
                                     .connections = test_support::trust_pair(backends)}
        .text();
  };
  const std::string four = "{initial: 1, min: 1, max: 4}";
  const std::string five = "{initial: 1, min: 1, max: 5}";
  const std::string needs_eleven =
      "The arena's 10 chunks are too few for the pools: they need at least 11 chunks (704 KB in total: 8 kept back "
      "for the 4 backends sessions can hold at once, and 3 for sessions without one)";

  port_ = free_loopback_port();
  std::ofstream(dir_ / "config.yaml", std::ios::trunc) << file(10, four);
  const auto refused = test_support::run_dunvo({"-c", (dir_ / "config.yaml").string()}, dir_, kLimit);
  EXPECT_EQ(refused.status.code, 1) << refused.status.describe();
  EXPECT_NE(refused.err.find("is inconsistent"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(needs_eleven), std::string::npos) << refused.err;

  // Eleven fit four backends.
  std::ofstream(dir_ / "config.yaml", std::ios::trunc) << file(11, four);
  process_ = DunvoProcess::start({.args = {"-c", (dir_ / "config.yaml").string()}, .cwd = dir_,
                                  .blocked_signals = {SIGUSR1}});
  ASSERT_TRUE(test_support::wait_serving(*process_, conninfo(), kLimit)) << process_->err();

  const std::string needs_thirteen =
      "The arena's 11 chunks are too few for the pools: they need at least 13 chunks (832 KB in total: 10 kept "
      "back for the 5 backends sessions can hold at once, and 3 for sessions without one)";
  // The file's own arena section is too small for its pools.
  std::ofstream(dir_ / "config.yaml", std::ios::trunc) << file(11, five);
  process_->signal(SIGUSR1);
  ASSERT_TRUE(process_->wait_for_err_count(needs_thirteen, 1, kLimit)) << process_->err();
  EXPECT_NE(process_->err().find("config.yaml is inconsistent\n"), std::string::npos) << process_->err();
  // Without a section the file fits an arena of its own, not the one in use.
  std::ofstream(dir_ / "config.yaml", std::ios::trunc) << file(0, five);
  process_->signal(SIGUSR1);
  ASSERT_TRUE(process_->wait_for_err_count(needs_thirteen, 2, kLimit)) << process_->err();
  EXPECT_NE(process_->err().find("config.yaml is refused\n"), std::string::npos) << process_->err();
  EXPECT_EQ(process_->err().find("Reloaded configuration file"), std::string::npos) << process_->err();
  EXPECT_EQ(test_support::psql_fails(conninfo()), "") << process_->err();

  // A fitting one is taken.
  std::ofstream(dir_ / "config.yaml", std::ios::trunc) << file(0, four);
  process_->signal(SIGUSR1);
  EXPECT_TRUE(process_->wait_for_err("Reloaded configuration file", kLimit)) << process_->err();
}

}  // namespace
