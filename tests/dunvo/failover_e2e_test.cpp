// A fail-over behind the Patroni back end, through the real dunvo program
// in LoadBalancer mode: a primary and its hot standby (pg_basebackup -R), a
// pool of 4 on each. The primary stops while clients send statements, so
// that their takes wait for a primary; the standby is promoted and the fake
// Patroni names it leader. The waiting statements must be answered by the
// new primary with no other client's help, a client that left while it
// waited must leave the pooler's list, and the first client that logs in
// afterwards must be told what a direct login to the new primary is told.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/fake_patroni.hpp"
#include "test_support/pg_client.hpp"
#include "test_support/pg_cluster.hpp"
#include "test_support/pg_environment.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::FakePatroni;
using test_support::PgCluster;
using test_support::free_loopback_port;

const auto* const pg_env = test_support::PgEnvironment::install();

// Only bounds on a hang (the runs share a loaded machine): the waiting
// statements are answered about at once when the fail-over ends.
constexpr auto kLimit = std::chrono::milliseconds(120s);
constexpr auto kServedLimit = std::chrono::milliseconds(60s);
constexpr std::size_t kClients = 4;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string node(const PgCluster& pg, const FakePatroni& patroni, std::size_t i) {
  return "      - {dbms_address: {Tcp: \"127.0.0.1:" + std::to_string(pg.port()) + "\"}, rest_url: \"" +
         patroni.url(i) + "\"}\n";
}

// A statement sent and not yet answered; the answer's first value, or the
// error, once it has come. Every wait is bounded.
class Waiting {
 public:
  explicit Waiting(const std::string& conninfo) : conn_(conninfo) {}
  bool ok() const { return conn_.ok(); }
  std::string error() const { return conn_.error(); }
  const test_support::Conn& conn() const { return conn_; }

  bool send(const std::string& sql) { return PQsendQuery(conn_.c, sql.c_str()) == 1; }
  // Whether the answer came within `limit`; the answer in `out`.
  bool answered(std::chrono::milliseconds limit, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (PQisBusy(conn_.c)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{PQsocket(conn_.c), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
      if (!PQconsumeInput(conn_.c)) break;
    }
    out.clear();
    while (PGresult* r = PQgetResult(conn_.c)) {
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
        out = PQgetvalue(r, 0, 0);
      } else if (out.empty()) {
        out = std::string("!") + PQresStatus(PQresultStatus(r)) + " " + conn_.error();
      }
      PQclear(r);
    }
    return true;
  }
  // As a program that ends: the socket closes with no Terminate sent.
  void end_program() { ::shutdown(PQsocket(conn_.c), SHUT_RDWR); }

 private:
  test_support::Conn conn_;
};

// What a fresh session is told that says how its statements are read and
// its text written, and whether the server is a primary.
constexpr const char* kTold[] = {"standard_conforming_strings", "DateStyle",       "TimeZone",
                                 "IntervalStyle",              "client_encoding", "server_encoding",
                                 "integer_datetimes",          "in_hot_standby",  "default_transaction_read_only"};

// The heart-beat interval: checks of idle backends also wake the pool's
// manager, so a long one leaves only the fail-over itself to do it.
class PatroniFailover : public testing::TestWithParam<const char*> {
 protected:
  ~PatroniFailover() override { test_support::stop_dunvo(process_, kLimit); }

  void SetUp() override {
    primary_ = PgCluster::start();
    standby_ = PgCluster::start_standby_of(*primary_);
    patroni_ = std::make_unique<FakePatroni>(FakePatroni::Options{.nodes = 2});
    patroni_->set_leader(0);
    port_ = free_loopback_port();
    control_ = free_loopback_port();
    // The pool's own debug lines tell when a take waits.
    test_support::DunvoConfig config{
        .port = port_,
        .control_port = control_,
        .mode = "LoadBalancer",
        .top = "client_wait_limit: 10 min\n"
               "log_level: {default: Info, \"servers_pool::pool\": Debug}\n",
        .server = "  heart_beat_interval: " + std::string(GetParam()) +
                  "\n"
                  "  patroni:\n"
                  "    cluster_name: main\n"
                  "    single_try_timeout: 1 sec\n"
                  "    master_check_interval: 500 ms\n"
                  "    nodes:\n" +
                  node(*primary_, *patroni_, 0) + node(*standby_, *patroni_, 1),
        .connections = test_support::trust_pair(test_support::fixed_pool(4))};
    process_ = test_support::start_dunvo(dir_, config.text());
    ASSERT_TRUE(test_support::wait_serving(*process_, conninfo(), kLimit)) << process_->err();
  }

  // The primary goes (its sessions end with an error).
  void stop_primary() { primary_->stop_server(); }
  // The standby is promoted and named leader; returns once the pool has
  // moved to it.
  void promote_standby() {
    standby_->promote();
    patroni_->set_leader(1);
    const std::string done =
        "Switch over completed (new instance at 127.0.0.1:" + std::to_string(standby_->port()) + ")";
    ASSERT_TRUE(process_->wait_for_err(done, kLimit)) << process_->err();
  }
  // A new client is told what a direct login to the new primary is told.
  void expect_told_as_directly() {
    test_support::Conn direct(standby_->conninfo(PgCluster::kTrustUser, test_support::Transport::tcp));
    ASSERT_TRUE(direct.ok()) << direct.error();
    test_support::Conn fresh(conninfo());
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    for (const char* name : kTold) {
      EXPECT_EQ(fresh.told(name), direct.told(name)) << name << "\n" << process_->err();
    }
    EXPECT_EQ(fresh.ask("select inet_server_port()"), std::to_string(standby_->port()));
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable connect_timeout=60";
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

  test_support::ScratchDir dir_{"failover"};
  std::unique_ptr<PgCluster> primary_;
  std::unique_ptr<PgCluster> standby_;
  std::unique_ptr<FakePatroni> patroni_;
  std::uint16_t port_ = 0;
  std::uint16_t control_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

TEST_P(PatroniFailover, WaitingStatementsAreServedByThePromotedStandby) {
  const std::string old_port = std::to_string(primary_->port());
  const std::string new_port = std::to_string(standby_->port());
  std::vector<std::unique_ptr<Waiting>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Waiting>(conninfo()));
    ASSERT_TRUE(clients.back()->ok()) << clients.back()->error() << process_->err();
    EXPECT_EQ(clients.back()->conn().ask("select inet_server_port()"), old_port);
  }

  // The primary goes; every statement sent now waits for one.
  const std::size_t waited_before = count_of(process_->err(), "No free backends at the moment");
  stop_primary();
  for (auto& c : clients) ASSERT_TRUE(c->send("select inet_server_port()")) << c->error();
  ASSERT_TRUE(process_->wait_for_err_count("No free backends at the moment", waited_before + kClients, kLimit))
      << process_->err();
  // One client's program ends while its statement waits.
  clients.back()->end_program();
  clients.pop_back();

  ASSERT_NO_FATAL_FAILURE(promote_standby());
  // Served by the new primary, with no new login to help.
  for (auto& c : clients) {
    std::string answer;
    ASSERT_TRUE(c->answered(kServedLimit, answer)) << "still waiting\n" << process_->err();
    EXPECT_EQ(answer, new_port);
  }
  // The client that left is gone from the list once its take has left the
  // queue.
  const std::string listed = clients_until(clients.size());
  EXPECT_EQ(count_of(listed, "\n        "), clients.size()) << listed;

  ASSERT_NO_FATAL_FAILURE(expect_told_as_directly());
  // The waiting clients go on on the new primary.
  for (auto& c : clients) EXPECT_EQ(c->conn().ask("select inet_server_port()"), new_port);
}

// Nobody waits or runs anything across the fail-over: the new primary's
// values come from no client's statement, and the replica's backends, which
// the pool keeps as the primary's, logged in to a standby.
TEST_P(PatroniFailover, FirstClientAfterTheSwitchIsToldTheNewPrimarysValues) {
  stop_primary();
  ASSERT_NO_FATAL_FAILURE(promote_standby());
  ASSERT_NO_FATAL_FAILURE(expect_told_as_directly());
}

INSTANTIATE_TEST_SUITE_P(HeartBeat, PatroniFailover, testing::Values("1 sec", "10 min"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Short" : "Long"); });

}  // namespace
