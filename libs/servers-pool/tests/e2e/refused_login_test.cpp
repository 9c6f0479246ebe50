// A pool larger than what PostgreSQL lets in: logins the server refuses (a
// role's connection limit, a password not yet in place) are asked again at
// the pace of the retry back-off, not at the pool's, and once the server
// lets the logins in the pool fills. The pool manager runs as the program
// runs it; pg_stat_activity tells what the server really sees.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/runtime.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "test_support/pg_environment.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using server::server_address::ServerAddress;
using test_support::PgCluster;
using test_support::PgEnvironment;
using Level = base::log::Level;

const auto* const pg_env = PgEnvironment::install();

// Waits before the random part: 600 ms after the first failure of an
// attempt, 900 ms from the second on.
const back_off::BackOffConfig kBackOff{3, 300ms, 900ms};
std::chrono::nanoseconds base_wait(std::uint64_t attempt) { return attempt == 1 ? 600ms : 900ms; }
// At least this long is watched before the failures are counted.
constexpr auto kWindow = 6s;

struct Running {
  rt::JoinHandle<void> statistics;
  rt::watch::Sender<std::monostate> shutdown;
  rt::mpsc::Sender<pool::ConfigUpdate> updates;
  handler::PoolHandler handle;
  rt::JoinHandle<pool::PoolManager::RunResult> manager;

  rt::Task<bool> stop() {
    shutdown.send_replace(std::monostate{});
    auto joined = co_await rt::timeout(20s, manager.join());
    statistics.abort();
    co_return joined.has_value() && joined->has_value();
  }
};

// One configured connection of `user` (its fixture password), `size`
// backends from the start, on the fixture's server.
rt::Task<std::optional<Running>> start(std::string_view user, std::string app, std::uint64_t size) {
  const auto primary = *ServerAddress::parse_tcp("127.0.0.1:" + std::to_string(PgEnvironment::cluster().port()));
  config::connection::ServerConnectionCfg cfg;
  cfg.username = std::string(user);
  cfg.database = std::string(PgCluster::kDatabase);
  if (auto password = PgCluster::password_of(user); !password.empty()) cfg.password = std::string(password);
  cfg.backends = {size, size, size};
  cfg.options["application_name"] = std::move(app);
  config::global::ServerGlobalConfig global{.cluster = cluster::config::ClusterConfig(primary)};
  global.tls_client.no_tls = true;
  std::vector<config::connection::ServerConnectionCfg> connections;
  connections.push_back(std::move(cfg));

  stats::Statistics statistics;
  auto backends = statistics.backends();
  auto stats_task = rt::spawn(stats::Statistics::run(std::move(statistics)));
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
  auto [update_tx, update_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
  // Made before the co_await: g++ 12 destroys temporaries made inside one
  // twice.
  cluster::Cluster cluster(cluster::Cluster::Address{primary});
  config::ServerConfig server{std::move(connections), std::move(global)};
  auto started = co_await pool::manage_pool_on(std::move(cluster), std::move(server), kBackOff, std::move(shutdown_rx),
                                               std::move(update_rx), std::move(backends), false);
  if (!started) {
    ADD_FAILURE() << started.error().message;
    co_return std::nullopt;
  }
  co_return Running{std::move(stats_task), std::move(shutdown_tx), std::move(update_tx), std::move(started->first),
                    std::move(started->second)};
}

rt::Task<void> never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

using TakeResult = std::expected<handler::BackendSocketHandler, handler::TakeError>;

// A client's take, its outcome stored in `out`.
rt::Task<void> take_into(handler::PoolHandler handle, std::string user, rt::AbortHandle client,
                         std::shared_ptr<std::optional<TakeResult>> out) {
  auto as_c = [](std::string_view text) {
    return std::make_shared<const c_strings::CString>(server::settings::to_c_string(text));
  };
  *out = co_await handle.take(StatementKind::master(), as_c(user), as_c(PgCluster::kDatabase), std::move(client));
}

std::size_t seen(std::string_view app) {
  return std::stoul(*PgEnvironment::cluster().query_value(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + std::string(app) + "'"));
}

struct Case {
  const char* name;
  std::string_view user;
  std::string app;
  std::string refuse;  // SQL that makes the server refuse the pool's logins
  std::string admit;   // SQL that lets them in again
  const char* sqlstate;
  std::uint64_t size;
  std::uint64_t let_in;  // backends the server lets in while it refuses the rest
};

class RefusedLogins : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedLogins, AreAskedAgainAtTheBackOffsPaceUntilLetInThenThePoolFills) {
  const Case& c = GetParam();
  auto& pg = PgEnvironment::cluster();
  pg.exec(c.refuse);
  base::testing::LogCapture logs;
  rt::Runtime runtime(2);
  runtime.block_on([](const Case& c, base::testing::LogCapture& logs) -> rt::Task<void> {
    const auto started = rt::Clock::now();
    auto pool = co_await start(c.user, c.app, c.size);
    CO_ASSERT(pool);
    // Clients wait for a backend all along: each freed place is a reason for
    // the pool to try again.
    auto client = rt::spawn(never_ends());
    std::vector<std::shared_ptr<std::optional<TakeResult>>> takes;
    for (std::uint64_t i = 0; i < c.size; ++i) {
      takes.push_back(std::make_shared<std::optional<TakeResult>>());
      rt::spawn(take_into(pool->handle, std::string(c.user), client.abort_handle(), takes.back()));
    }
    // Every failure is counted: a retry line, or the line of an attempt that
    // gave up (there must be none).
    auto retries = [&] { return logs.messages(Level::Warn, "servers_pool::back_off"); };
    auto given_up = [&] { return logs.messages(Level::Error, "servers_pool::server::instance"); };
    // Several refusals of every attempt the server does not let in.
    const std::size_t refused_attempts = c.size - c.let_in;
    CO_ASSERT(co_await rt::testing::eventually(
        [&] { return retries().size() + given_up().size() >= 3 * refused_attempts; }, 60s));
    EXPECT_LE(seen(c.app), c.let_in);
    // A window of some length, however early the refusals came.
    co_await rt::sleep_until(started + kWindow);

    // One attempt fails at most once per wait it logged, so however slow the
    // machine, no more failures than this fit into the time that passed.
    const auto lines = retries();
    const auto gave_up = given_up();
    EXPECT_TRUE(gave_up.empty()) << gave_up.front();
    const double elapsed = std::chrono::duration<double>(rt::Clock::now() - started).count();
    const double per_attempt = 1 + elapsed / std::chrono::duration<double>(base_wait(1)).count();
    EXPECT_LE(static_cast<double>(lines.size() + gave_up.size()), static_cast<double>(c.size) * per_attempt)
        << lines.size() + gave_up.size() << " failures in " << elapsed << " s";
    std::printf("%zu failures in %.1f s\n", lines.size() + gave_up.size(), elapsed);

    // The logged waits follow the back-off: they grow with the attempt.
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      EXPECT_NE(line.find(c.sqlstate), std::string::npos);
      const std::string_view number = ", attempt #";
      const std::string_view marker = ", will retry in ";
      const auto at = line.rfind(number);
      const auto in = line.rfind(marker);
      CO_ASSERT(at != std::string::npos && in != std::string::npos && at < in);
      const std::uint64_t attempt = std::stoull(line.substr(at + number.size(), in - at - number.size()));
      const auto wait = base::duration::parse(line.substr(in + marker.size()));
      CO_ASSERT(wait);
      EXPECT_GE(*wait, base_wait(attempt));
      EXPECT_LT(*wait, base_wait(attempt) + 3s);  // the chosen wait, not a measured time
    }

    // Let in: every attempt still waiting gets in at its next try.
    PgEnvironment::cluster().exec(c.admit);
    EXPECT_TRUE(co_await rt::testing::eventually([&] { return seen(c.app) == c.size; }, 60s, 50ms));
    // ... and serves every client that waited.
    const auto all_served = [&] {
      for (const auto& t : takes) {
        if (!t->has_value()) return false;
      }
      return true;
    };
    EXPECT_TRUE(co_await rt::testing::eventually(all_served, 60s));
    for (auto& t : takes) {
      if (t->has_value()) {
        EXPECT_TRUE((*t)->has_value());
        if ((*t)->has_value()) (**t)->release();
      }
    }
    client.abort();
    EXPECT_TRUE(co_await pool->stop());
  }(c, logs));
  pg.exec(c.admit);
  if (::testing::Test::HasFailure()) {
    for (const auto& l : logs.lines()) {
      std::fprintf(stderr, "  [%s] [%s] %s\n", std::string(base::log::level_name(l.level)).c_str(), l.target.c_str(),
                   l.message.c_str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, RefusedLogins,
    ::testing::Values(
        // Too many connections for the role: refused after authentication.
        Case{"connection_limit", PgCluster::kTrustUser, "refused-53300",
             "ALTER ROLE " + std::string(PgCluster::kTrustUser) + " CONNECTION LIMIT 1",
             "ALTER ROLE " + std::string(PgCluster::kTrustUser) + " CONNECTION LIMIT -1", "[53300]", 3, 1},
        // The server does not (yet) know the pool's password: refused in
        // the authentication.
        Case{"password", PgCluster::kScramUser, "refused-28P01",
             "ALTER ROLE " + std::string(PgCluster::kScramUser) + " PASSWORD 'not-the-pools'",
             "ALTER ROLE " + std::string(PgCluster::kScramUser) + " PASSWORD '" +
                 std::string(PgCluster::kScramUserPassword) + "'",
             "[28P01]", 2, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace servers_pool
