// The pooler's central hot path: a client takes a backend through the pool
// handle and gives it back, with 1, 64 and 1,024 clients at once on warm
// idle backends, on 1, 4 and 8 worker threads. BM_TakeAndGiveBack goes as a
// session does: the handle's own take from the idle queue and the guard's
// own give-back where the manager's routes allow, else the manager.
// BM_TakeAndGiveBackThroughManager publishes no routes, so every take and
// give-back makes the round trip (take channel, pool manager, one-shot
// answer; guard release, give-back channel, pool manager). The backends sit
// on socket pairs: no server is involved, so the figures are the pool's own
// cost.
//
// items_per_second is round trips (take + give-back) per second.
// allocs/op counts heap allocations on every thread per round trip in
// steady state: those of a batch less those of a batch of the same clients
// making no round trip (the spawning and joining of the client tasks,
// spawn_allocs/batch). What remains comes from the takes and give-backs,
// the pool manager and the runtime's wake-ups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/bench/process_allocations.hpp"
#include "c_strings/as_c_string.hpp"
#include "connection/asio.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "servers_pool/pool/pool_manager.hpp"

namespace {

using namespace servers_pool;
using server::backend::SharedCString;
using server::server_address::ServerAddress;

constexpr std::size_t kRoundTripsPerBatch = 4096;
constexpr std::size_t kMinRoundTripsPerClient = 64;

std::size_t round_trips_per_client(std::size_t takers) {
  return std::max(kRoundTripsPerBatch / takers, kMinRoundTripsPerClient);
}

// Batches of clients that make no round trip, to tell the cost of running
// a batch from that of its round trips.
constexpr int kEmptyBatches = 8;

SharedCString text(std::string_view s) {
  return std::make_shared<const c_strings::CString>(c_strings::into_c_string(s));
}

rt::Task<void> taker(handler::PoolHandler handle, SharedCString user, SharedCString database, rt::AbortHandle client,
                     std::size_t round_trips, std::atomic<std::size_t>* failures) {
  for (std::size_t i = 0; i < round_trips; ++i) {
    // As the relay does: the handle's own take first. The guard is released
    // at the end of the scope.
    if (auto idle = handle.take_idle(StatementKind::master(), user, database, client)) continue;
    auto taken = co_await handle.take(StatementKind::master(), user, database, client);
    if (!taken) failures->fetch_add(1, std::memory_order_relaxed);
    // The guard is released here: the backend goes back to the manager.
  }
}

rt::Task<void> batch(handler::PoolHandler handle, SharedCString user, SharedCString database,
                     const std::vector<rt::AbortHandle>* clients, std::size_t takers, std::size_t round_trips,
                     std::atomic<std::size_t>* failures) {
  rt::JoinSet<void> set;
  // Spread over the workers in turn, as the accept loop spreads sessions:
  // with several workers the takes and give-backs of one instance then
  // come from several threads at once.
  rt::Runtime& runtime = *rt::Runtime::current();
  for (std::size_t i = 0; i < takers; ++i) {
    set.spawn_on(runtime.balanced_context(),
                 taker(handle, user, database, (*clients)[i], round_trips, failures));
  }
  while (co_await set.join_next()) {
  }
}

struct Pool {
  rt::Runtime runtime;
  std::vector<boost::asio::local::stream_protocol::socket> peers;
  std::optional<handler::PoolHandler> handle;
  rt::watch::Sender<std::monostate> shutdown;
  rt::JoinHandle<pool::PoolManager::RunResult> manager;
  rt::JoinHandle<void> statistics;
  // One task per client, whose abort handle its takes carry, as each
  // session's takes carry its own task's.
  std::vector<rt::JoinHandle<void>> clients;
  std::vector<rt::AbortHandle> client_handles;
  SharedCString user = text("alice");
  SharedCString database = text("sales");

  // A pool manager with one server holding `idle` idle backends.
  Pool(std::size_t worker_threads, std::size_t idle, bool fast) : runtime(worker_threads) {
    runtime.block_on([](Pool& p, std::size_t idle, bool fast) -> rt::Task<void> {
      const auto address = *ServerAddress::parse_tcp("127.0.0.1:5432");
      stats::Statistics stats;
      auto backends = stats.backends();
      p.statistics = rt::spawn(stats::Statistics::run(std::move(stats)));
      auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
      auto [take_tx, take_rx] = rt::mpsc::channel<pool::Take>(10);
      auto [reporter, state_rx] = cluster::up_down_reporter::UpDownReporter::channel();
      auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
      auto [config_tx, config_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
      auto [version_tx, version_rx] = rt::watch::channel<handler::ServerVersion>(nullptr);
      auto [writable_tx, writable_rx] = rt::mpsc::unbounded<std::int64_t>();
      p.shutdown = std::move(shutdown_tx);

      config::global::ServerGlobalConfig global{.cluster = cluster::config::ClusterConfig(address)};
      global.heart_beat_interval = std::chrono::hours(1);
      global.inactive_timeout = std::chrono::hours(1);
      config::connection::ServerConnectionCfg cfg;
      cfg.username = "alice";
      cfg.database = "sales";
      cfg.backends = {idle, 0, idle};
      config::tls::TlsClientConfig tls;
      tls.no_tls = true;
      server::settings::ServerSettings settings(global, std::move(cfg), {}, *tls.init());
      server::Server server(address, std::nullopt, std::move(settings), backends, put_tx, reporter);
      for (std::size_t i = 0; i < idle; ++i) {
        boost::asio::local::stream_protocol::socket ours(p.runtime.executor()), peer(p.runtime.executor());
        boost::asio::local::connect_pair(ours, peer);
        auto conn = connection::Connection::try_from(std::move(ours));
        auto registration =
            co_await backends.register_backend(stats::BackendStatus::establishing(conn->peer_address()));
        server::backend::Backend b(server::backend::BackendId::next(), server.id(), address, std::move(*conn),
                                   protocol::cancellation::CancelRequest{int(i), 1}, std::move(*registration),
                                   rt::Clock::now() + std::chrono::hours(1), reporter, p.user, p.database,
                                   text("15.4"));
        server.return_back(pool::Put{std::move(b), false, false});
        p.peers.push_back(std::move(peer));
      }
      std::map<server::server_id::ServerId, server::Server> servers;
      const auto id = server.id();
      servers.emplace(id, std::move(server));

      p.handle.emplace(std::move(take_tx), std::move(version_rx), std::move(writable_tx));
      pool::PoolManager manager(pool::PoolManager::Parts{
          .config = std::move(global),
          .cluster = cluster::Cluster(cluster::Cluster::Address{address}),
          .master = address,
          .put_rx = std::move(put_rx),
          .put_tx = std::move(put_tx),
          .take_rx = std::move(take_rx),
          .state_rx = std::move(state_rx),
          .servers = std::move(servers),
          .shutdown = std::move(shutdown_rx),
          .config_rx = std::move(config_rx),
          .has_connections = p.handle->has_connections_atomic(),
          .server_version_tx = std::move(version_tx),
          .writable_rx = std::move(writable_rx),
          .up_down_reporter = std::move(reporter),
          .queue_gauge = metrics_collector::helper::Gauge::register_("dunvo.queue"),
          .backends_manager = std::move(backends),
          .load_balancer = false,
          .fast_index = fast ? p.handle->fast_index() : nullptr,
      });
      p.manager = rt::spawn(pool::PoolManager::run(std::move(manager)));
    }(*this, idle, fast));
  }

  ~Pool() {
    runtime.block_on([](Pool& p) -> rt::Task<void> {
      p.shutdown.send_replace(std::monostate{});
      (void)co_await p.manager.join();
      for (auto& client : p.clients) client.abort();
      p.statistics.abort();
    }(*this));
  }

  void run_batch(std::size_t takers, std::size_t round_trips, std::atomic<std::size_t>& failures) {
    if (clients.size() < takers) {
      runtime.block_on([](Pool& p, std::size_t takers) -> rt::Task<void> {
        while (p.clients.size() < takers) {
          p.clients.push_back(rt::spawn([]() -> rt::Task<void> { co_await rt::sleep(std::chrono::hours(1)); }()));
          p.client_handles.push_back(p.clients.back().abort_handle());
        }
        co_return;
      }(*this, takers));
    }
    runtime.block_on(batch(*handle, user, database, &client_handles, takers, round_trips, &failures));
  }
};

// Arguments: clients at once, worker threads of the runtime.
void take_and_give_back(benchmark::State& state, bool fast) {
  const auto takers = static_cast<std::size_t>(state.range(0));
  // Twice as many backends as clients: a client's next take never waits for
  // its own give-back to be served first.
  Pool pool(static_cast<std::size_t>(state.range(1)), std::max<std::size_t>(2 * takers, 16), fast);
  std::atomic<std::size_t> failures{0};
  const std::size_t per_client = round_trips_per_client(takers);
  // Warm-up: every queue and map slot used once, every cache filled.
  pool.run_batch(takers, per_client, failures);
  pool.run_batch(takers, 0, failures);
  const std::size_t before_empty = base::bench::process_allocations();
  for (int i = 0; i < kEmptyBatches; ++i) pool.run_batch(takers, 0, failures);
  const double batch_allocs = static_cast<double>(base::bench::process_allocations() - before_empty) / kEmptyBatches;
  const std::size_t before = base::bench::process_allocations();
  for (auto _ : state) pool.run_batch(takers, per_client, failures);
  const double iterations = static_cast<double>(state.iterations());
  const double round_trips = iterations * static_cast<double>(takers * per_client);
  state.SetItemsProcessed(static_cast<std::int64_t>(round_trips));
  state.counters["allocs/op"] =
      std::max(0.0, static_cast<double>(base::bench::process_allocations() - before) - iterations * batch_allocs) / round_trips;
  state.counters["spawn_allocs/batch"] = batch_allocs;
  if (failures.load()) state.SkipWithError("a take failed");
}

void BM_TakeAndGiveBack(benchmark::State& state) { take_and_give_back(state, true); }
void BM_TakeAndGiveBackThroughManager(benchmark::State& state) { take_and_give_back(state, false); }

BENCHMARK(BM_TakeAndGiveBackThroughManager)
    ->ArgNames({"clients", "threads"})
    ->ArgsProduct({{1, 64, 1024}, {1, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeAndGiveBack)
    ->ArgNames({"clients", "threads"})
    ->ArgsProduct({{1, 64, 1024}, {1, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
