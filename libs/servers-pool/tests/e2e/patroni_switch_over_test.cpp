// A real switch-over behind the Patroni back end and behind the in-house
// back end: a primary and its hot standby (pg_basebackup -R) stand behind
// the fake Patroni REST servers, or behind the in-house back end's events
// task fed with the leader's events; 16 clients run short write transactions
// through the pool handle while the standby is promoted and the leader moves
// to it. Every transaction ends within its limits, the pool moves to the
// promoted server, new transactions run there (a write needs a server out of
// recovery), and the old server keeps no pool backend. A shutdown while no node claims to be
// primary ends the pool manager.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "db_connection/async_simple_query.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "servers_pool/cluster/pendrel.hpp"
#include "test_support/fake_patroni.hpp"
#include "test_support/pg_environment.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using handler::PoolHandler;
using server::server_address::ServerAddress;
using test_support::FakePatroni;
using test_support::PgCluster;
using test_support::PgEnvironment;
using Level = base::log::Level;
namespace sq = protocol::async_simple_query;

const auto* const pg_env = PgEnvironment::install();

constexpr std::string_view kApp = "patroni_switch";
constexpr auto kCheckInterval = 500ms;
constexpr std::size_t kClients = 16;
// Limits of one transaction's steps: a step that outlives them has hung.
constexpr auto kTakeLimit = 10s;
constexpr auto kQueryLimit = 10s;

ServerAddress address_of(const PgCluster& pg) {
  return *ServerAddress::parse_tcp("127.0.0.1:" + std::to_string(pg.port()));
}

// Node 0 is `a`, node 1 is `b`.
cluster::patroni::PatroniCluster patroni_of(const FakePatroni& fake, const ServerAddress& a, const ServerAddress& b) {
  cluster::patroni::PatroniCluster p;
  p.cluster_name = "main";
  p.single_try_timeout = 1s;
  p.master_check_interval = kCheckInterval;
  p.nodes.insert({a, *cluster::patroni::RestUrl::parse(fake.url(0))});
  p.nodes.insert({b, *cluster::patroni::RestUrl::parse(fake.url(1))});
  return p;
}

config::ServerConfig server_cfg(cluster::config::ClusterConfig cluster_key) {
  std::vector<config::connection::ServerConnectionCfg> connections;
  for (std::string_view user : {PgCluster::kTrustUser, PgCluster::kScramUser}) {
    config::connection::ServerConnectionCfg cfg;
    cfg.username = std::string(user);
    cfg.database = std::string(PgCluster::kDatabase);
    if (auto password = PgCluster::password_of(user); !password.empty()) cfg.password = std::string(password);
    cfg.backends = {2, 0, kClients};
    cfg.options["application_name"] = std::string(kApp);
    connections.push_back(std::move(cfg));
  }
  config::global::ServerGlobalConfig global{.cluster = std::move(cluster_key)};
  global.tls_client.no_tls = true;
  return config::ServerConfig{std::move(connections), std::move(global)};
}

struct Running {
  rt::JoinHandle<void> statistics;
  rt::watch::Sender<std::monostate> shutdown;
  rt::mpsc::Sender<pool::ConfigUpdate> updates;
  PoolHandler handle;
  decltype(std::declval<pool::ManagePoolResult>()->second) manager;
};

rt::Task<std::optional<Running>> start(config::ServerConfig cfg, std::optional<cluster::Cluster> prebuilt = {}) {
  stats::Statistics statistics;
  auto backends = statistics.backends();
  auto stats_task = rt::spawn(stats::Statistics::run(std::move(statistics)));
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
  auto [update_tx, update_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
  // (Not a conditional expression over two co_awaits: g++ 12 destroys its
  // result twice.)
  pool::ManagePoolResult started = std::unexpected(pool::shutdown_before_primary());
  if (prebuilt) {
    started = co_await pool::manage_pool_on(std::move(*prebuilt), std::move(cfg), back_off::BackOffConfig{},
                                            std::move(shutdown_rx), std::move(update_rx), std::move(backends), false);
  } else {
    started = co_await pool::manage_pool(std::move(cfg), back_off::BackOffConfig{}, std::move(shutdown_rx),
                                         std::move(update_rx), std::move(backends), false);
  }
  if (!started) {
    ADD_FAILURE() << started.error().message;
    co_return std::nullopt;
  }
  co_return Running{std::move(stats_task), std::move(shutdown_tx), std::move(update_tx), std::move(started->first),
                    std::move(started->second)};
}

server::backend::SharedCString shared(std::string_view text) {
  return std::make_shared<const c_strings::CString>(server::settings::to_c_string(text));
}

// What one transaction did.
struct Outcome {
  rt::Clock::time_point started;
  std::optional<ServerAddress> address;  // where its backend was
  bool committed = false;
};

struct Tally {
  std::mutex mu;
  std::vector<Outcome> outcomes;  // under mu
  std::atomic<std::size_t> hung{0};
  std::atomic<bool> stop{false};

  std::size_t committed_on(const ServerAddress& address) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& o : outcomes) n += o.committed && o.address == address ? 1 : 0;
    return n;
  }
};

// One client transaction, as a client task of its own: the pool aborts it
// when the server it holds a backend of is left.
rt::Task<void> transaction(PoolHandler handle, std::string user, rt::oneshot::Receiver<rt::AbortHandle> self,
                           std::shared_ptr<Outcome> out) {
  auto me = co_await self.recv();
  if (!me) co_return;
  auto taken = co_await rt::timeout(
      kTakeLimit, handle.take(StatementKind::master(), shared(user), shared(PgCluster::kDatabase), std::move(*me)));
  if (!taken || !*taken) co_return;
  auto& backend = (*taken)->backend();
  out->address = backend.address;
  std::array<std::uint8_t, 4096> buffer{};
  auto exchange = co_await rt::timeout(kQueryLimit, [](server::backend::Backend& backend,
                                                       std::span<std::uint8_t> buffer) -> rt::Task<bool> {
    // A write: it needs a server out of recovery.
    auto sent = co_await sq::QueryExchange::send(backend.connection, buffer, "BEGIN; SELECT txid_current(); COMMIT");
    if (!sent) co_return false;
    co_return (co_await sent->finish()).has_value();
  }(backend, buffer));
  out->committed = exchange.has_value() && *exchange;
}

rt::Task<void> client(PoolHandler handle, std::string user, std::shared_ptr<Tally> tally) {
  while (!tally->stop.load()) {
    auto out = std::make_shared<Outcome>();
    out->started = rt::Clock::now();
    auto [self_tx, self_rx] = rt::oneshot::channel<rt::AbortHandle>();
    auto task = rt::spawn(transaction(handle, user, std::move(self_rx), out));
    (void)self_tx.send(task.abort_handle());
    // An aborted transaction failed, which is allowed; one that outlives
    // its limits has hung.
    auto joined = co_await rt::timeout(kTakeLimit + kQueryLimit + 5s, task.join());
    if (!joined) {
      tally->hung.fetch_add(1);
      task.abort();
    }
    std::lock_guard lock(tally->mu);
    tally->outcomes.push_back(*out);
  }
}

std::size_t seen(const PgCluster& pg) {
  return std::stoul(*pg.query_value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                    std::string(kApp) + "'"));
}

// Clients run transactions against `a` while the standby `b` is promoted and
// `move_leader` tells the back end; the pool must follow to `b`.
rt::Task<void> switch_over_under_load(Running& running, PgCluster& primary, PgCluster& standby,
                                      const ServerAddress& a, const ServerAddress& b,
                                      const base::testing::LogCapture& logs, std::function<void()> move_leader,
                                      rt::Clock::duration bound) {
  auto tally = std::make_shared<Tally>();
  rt::JoinSet<void> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.spawn(client(running.handle, std::string(i % 2 ? PgCluster::kScramUser : PgCluster::kTrustUser), tally));
  }
  CO_ASSERT(co_await rt::testing::eventually([&] { return tally->committed_on(a) >= 50; }, 60s));

  standby.promote();
  const auto moved = rt::Clock::now();
  move_leader();
  const std::string done = "Switch over completed (new instance at " + b.to_string() + ")";
  CO_ASSERT(co_await rt::testing::eventually([&] { return logs.contains(done); }, 60s));
  const auto switched = rt::Clock::now();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(switched - moved);
  std::printf("switch-over done %lld ms after the leader moved\n", static_cast<long long>(took.count()));
  // The bound is ten times the expected delay, for a loaded machine.
  EXPECT_LT(took, bound);

  const auto before = tally->committed_on(b);
  CO_ASSERT(co_await rt::testing::eventually([&] { return tally->committed_on(b) >= before + 50; }, 60s));
  tally->stop.store(true);
  std::size_t ended = 0;
  for (;;) {
    auto next = co_await rt::timeout(60s, clients.join_next());
    if (!next || !*next) break;
    ++ended;
  }
  EXPECT_EQ(ended, kClients);
  EXPECT_EQ(tally->hung.load(), 0u);
  {
    std::lock_guard lock(tally->mu);
    for (const auto& o : tally->outcomes) {
      if (o.started < switched) continue;
      // Started after the switch-over: on the promoted server, committed.
      EXPECT_EQ(o.address, b);
      EXPECT_TRUE(o.committed);
    }
  }
  CO_ASSERT(co_await rt::testing::eventually([&] { return seen(primary) == 0; }, 30s));

  running.shutdown.send_replace(std::monostate{});
  auto stopped = co_await rt::timeout(30s, running.manager.join());
  EXPECT_TRUE(stopped.has_value());
  running.statistics.abort();
}

TEST(PatroniSwitchOver, LoadMovesToThePromotedStandby) {
  PgCluster& primary = PgEnvironment::cluster();
  auto standby = PgCluster::start_standby_of(primary);
  const auto a = address_of(primary);
  const auto b = address_of(*standby);
  FakePatroni fake({.nodes = 2});
  fake.set_leader(0);
  base::testing::LogCapture logs(Level::Info);
  rt::Runtime runtime(4);
  runtime.block_on([](PgCluster& primary, PgCluster& standby, FakePatroni& fake, const ServerAddress& a,
                      const ServerAddress& b, base::testing::LogCapture& logs) -> rt::Task<void> {
    auto running = co_await start(server_cfg(cluster::config::ClusterConfig(patroni_of(fake, a, b))));
    CO_ASSERT(running.has_value());
    std::function<void()> move = [&fake] { fake.set_leader(1); };
    // Within a probe period and a search.
    co_await switch_over_under_load(*running, primary, standby, a, b, logs, std::move(move),
                                    10 * (kCheckInterval + 1s));
  }(primary, *standby, fake, a, b, logs));
}

// A database node of the in-house cluster at `address` (127.0.0.1 and a port).
tandel::node::NodeAddress varel(tandel::base::NodeId id, const PgCluster& pg) {
  tandel::node::NodeAddress n;
  n.id = id;
  n.ip = *tandel::IpAddr::parse("127.0.0.1");
  n.role = tandel::node::NodeRole::VAREL;
  n.db_port = pg.port();
  return n;
}

// The in-house back end built from parts around its real events task, fed
// by a test event channel in place of a listener node (no multicast); its
// REST client has no node to address, so its polls fail at once.
TEST(InHouseSwitchOver, LoadMovesToThePromotedStandby) {
  PgCluster& primary = PgEnvironment::cluster();
  auto standby = PgCluster::start_standby_of(primary);
  const auto a = address_of(primary);
  const auto b = address_of(*standby);
  base::testing::LogCapture logs(Level::Info);
  rt::Runtime runtime(4);
  runtime.block_on([](PgCluster& primary, PgCluster& standby, const ServerAddress& a, const ServerAddress& b,
                      base::testing::LogCapture& logs) -> rt::Task<void> {
    using namespace cluster;
    tandel::cluster_map::ClusterMap map;
    map.leader = 1;
    map.nodes[1] = varel(1, primary);
    map.nodes[5] = varel(5, standby);
    auto [events_tx, events_rx] = rt::mpsc::unbounded<tandel::cluster::events::Event>();
    auto [status_tx, status_rx] = rt::watch::channel(down_receiver::ServerStatus::up(a));
    auto [replicas_tx, replicas_rx] = rt::watch::channel(ReplicaSet{b});
    auto [readonly_tx, readonly_rx] = rt::watch::channel(pendrel::ReadonlySet{});
    auto [commands_tx, commands_rx] = rt::mpsc::unbounded<tandel::cluster::commands::Command>();
    tandel::cluster::controller::ClusterCtl ctl(std::move(commands_tx));
    pendrel::PendrelConfig config;
    config.readonly_statements_poll_period = 1h;
    config.healthcheck.interval = 1h;
    auto parts = std::make_unique<pendrel::EventsTaskParts>(pendrel::EventsTaskParts{
        .config = config,
        .client = tandel::rest::client::ApiClient(map),
        .events = std::move(events_rx),
        .status = std::move(status_tx),
        .replicas = std::move(replicas_tx),
        .readonly = std::move(readonly_tx),
        .ctl = ctl,
        .own_id = 9,
    });
    rt::spawn(pendrel::Pendrel::events_loop(std::move(parts)));
    pendrel::Pendrel backend(config, ctl, down_receiver::DownReceiver(a, std::move(status_rx)), std::move(replicas_rx),
                             std::move(readonly_rx), {});
    auto cfg = server_cfg(cluster::config::ClusterConfig(a));  // the key is not used: the back end is built
    auto running = co_await start(std::move(cfg), Cluster(std::move(backend)));
    CO_ASSERT(running.has_value());
    using tandel::cluster::events::Event;
    std::function<void()> move = [&events_tx] {
      (void)events_tx.send(Event(Event::LeaderLost{2}));
      (void)events_tx.send(Event(Event::LeaderChanged{5, 3}));
      (void)events_tx.send(Event(Event::LeaderReady{5}));
    };
    // About at once after LeaderReady.
    co_await switch_over_under_load(*running, primary, standby, a, b, logs, std::move(move), 10s);
    events_tx = {};
  }(primary, *standby, a, b, logs));
}

TEST(PatroniSwitchOver, ShutdownEndsASearchThatFindsNoPrimary) {
  PgCluster& primary = PgEnvironment::cluster();
  const auto a = address_of(primary);
  FakePatroni fake({.nodes = 2});
  fake.set_leader(0);
  base::testing::LogCapture logs(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake, const ServerAddress& a, base::testing::LogCapture& logs) -> rt::Task<void> {
    // Node 1's database is not there: it is never found primary.
    const auto nowhere = *ServerAddress::parse_tcp("127.0.0.1:1");
    auto running = co_await start(server_cfg(cluster::config::ClusterConfig(patroni_of(fake, a, nowhere))));
    CO_ASSERT(running.has_value());
    // Nobody claims to be primary any more: the pool searches without end.
    fake.set_leader(std::nullopt);
    CO_ASSERT(co_await rt::testing::eventually([&] { return logs.contains("Unable to find the master yet"); }, 60s));
    const auto asked = rt::Clock::now();
    running->shutdown.send_replace(std::monostate{});
    auto stopped = co_await rt::timeout(30s, running->manager.join());
    CO_ASSERT(stopped.has_value());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - asked);
    std::printf("pool manager ended %lld ms after the shutdown\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, 10s);  // about at once; the bound is wide for a loaded machine
    running->statistics.abort();
  }(fake, a, logs));
}

}  // namespace
}  // namespace servers_pool
