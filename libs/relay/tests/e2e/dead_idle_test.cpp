// Backends that PostgreSQL ended while they sat idle in the pool (a
// pg_terminate_backend, as an idle-session timeout or a restart would end
// them) are never handed to a client: fresh clients all get their answers,
// from live backends, in every relay mode.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "harness.hpp"
#include "pg_result.hpp"
#include "test_support/pg_environment.hpp"

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using test_support::PgEnvironment;

const auto* const pg_env = PgEnvironment::install();

constexpr int kClients = 6;

// Each of `kClients` clients, at once, connects and runs one query; the
// errors of those that failed (empty when all got their answer).
std::vector<std::string> clients_query(const Harness& harness) {
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto conn = test_support::pg_connect(harness.conninfo());
      if (PQstatus(conn.get()) != CONNECTION_OK) {
        failures[i] = PQerrorMessage(conn.get());
        return;
      }
      const std::string sql = "select " + std::to_string(i) + " + 1";
      Result r(PQexec(conn.get(), sql.c_str()));
      if (r.status() != PGRES_TUPLES_OK) {
        failures[i] = PQerrorMessage(conn.get());
      } else if (r.value() != std::to_string(i + 1)) {
        failures[i] = "wrong answer " + r.value();
      }
    });
  }
  for (auto& c : clients) c.join();
  std::vector<std::string> out;
  for (auto& f : failures) {
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

std::string count_of(const std::string& app, const std::string& condition = "true") {
  return PgEnvironment::cluster()
      .query_value("select count(*) from pg_stat_activity where application_name = '" + app + "' and " + condition)
      .value_or("?");
}

struct Setup {
  RelayMode mode;
  bool tls_backends;
  std::string name;
};

class DeadIdleBackends : public ::testing::TestWithParam<Setup> {
 protected:
  rt::Runtime runtime{2};
};

TEST_P(DeadIdleBackends, FreshClientsGetLiveBackends) {
  base::testing::LogCapture log(base::log::Level::Info);
  HarnessOptions options;
  options.mode = GetParam().mode;
  options.tls_backends = GetParam().tls_backends;
  options.initial = 4;
  options.max = 8;
  options.backend_app = "dead-idle-" + GetParam().name;
  // No heart-beat check meanwhile: the takes alone must find the ends.
  options.heart_beat_interval = std::chrono::hours(1);
  auto harness = Harness::start(runtime, options);
  const std::string& app = options.backend_app;

  // A warm pool: clients served, their backends idle again.
  EXPECT_EQ(clients_query(*harness), std::vector<std::string>{});
  // Idle well past the time after which a take looks at each backend
  // itself, whatever the workers' reactors have handled yet.
  ASSERT_TRUE(eventually([&] {
    return count_of(app) != "0" &&
           count_of(app, "(state <> 'idle' or clock_timestamp() - state_change < interval '100 ms')") == "0";
  }));

  // Every idle backend of the pool terminated from a direct connection.
  PgEnvironment::cluster().exec("select pg_terminate_backend(pid) from pg_stat_activity where application_name = '" +
                                app + "' and state = 'idle'");
  ASSERT_TRUE(eventually([&] { return count_of(app) == "0"; }));

  EXPECT_EQ(clients_query(*harness), std::vector<std::string>{});
  EXPECT_TRUE(log.contains("the server closed it while it was idle"));
  // None of them reached a client's batch.
  EXPECT_FALSE(log.contains("is stopping"));
  EXPECT_FALSE(log.contains("isn't repeatable"));
  harness->stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, DeadIdleBackends,
                         ::testing::Values(Setup{RelayMode::Smart, false, "Smart"},
                                           Setup{RelayMode::Session, false, "Session"},
                                           Setup{RelayMode::Smart, true, "SmartTls"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace relay::test
