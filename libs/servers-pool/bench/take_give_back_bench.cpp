// Taking an idle backend and giving it back, the steps every client exchange
// goes through: `Server::try_pop` + `Server::return_back` on an instance with
// many idle backends, and the same through the give-back channel (`Put`).
// The allocs/op counter counts heap allocations made by the benchmark thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "c_strings/as_c_string.hpp"
#include "connection/asio.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "servers_pool/cluster/config.hpp"
#include "servers_pool/server/server.hpp"

namespace {

// Being thread-local, the count needs no atomics although `operator new` runs on every thread, and
// what the runtime's worker allocates lands in that thread's own copy.
thread_local std::size_t allocations = 0;

}  // namespace

// Replaces the allocator for the whole program. `malloc(0)` may return null, so a request for 0
// bytes asks for 1, and a null result then means only that memory ran out.
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
// The memory comes from `malloc`, so each of these delete forms has to hand it to `free`.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace servers_pool;
using server::server_address::ServerAddress;

std::shared_ptr<const c_strings::CString> text(std::string_view s) {
  return std::make_shared<const c_strings::CString>(c_strings::into_c_string(s));
}

// One server filled with `idle` idle backends and no pool manager: the benchmark thread calls the
// server directly. `runtime` is declared first and so destroyed last, after the sockets built on
// its executor.
struct Fixture {
  rt::Runtime runtime{1};
  stats::Statistics statistics;
  // The receiving end stays here so that the benchmark thread can take the manager's part and
  // drain it.
  rt::mpsc::Receiver<pool::Put> puts;
  pool::PutSender put_tx;
  std::optional<server::Server> server;
  std::vector<boost::asio::local::stream_protocol::socket> peers;
  rt::JoinHandle<void> client;

  explicit Fixture(std::size_t idle) {
    // The fixture comes in as a parameter, not a capture: parameters live in the coroutine's
    // frame, captures only in the closure object.
    runtime.block_on([](Fixture& f, std::size_t idle) -> rt::Task<void> {
      const auto address = *ServerAddress::parse_tcp("127.0.0.1:5432");
      auto [tx, rx] = rt::mpsc::unbounded<pool::Put>();
      f.puts = std::move(rx);
      // Copied, because the original sender is moved into the server below.
      f.put_tx = tx;
      auto [reporter, reports] = cluster::up_down_reporter::UpDownReporter::channel();
      config::global::ServerGlobalConfig global{.cluster = cluster::config::ClusterConfig(address)};
      global.heart_beat_interval = std::chrono::hours(1);
      config::connection::ServerConnectionCfg cfg;
      cfg.username = "alice";
      cfg.backends = {idle, 0, idle};
      config::tls::TlsClientConfig tls;
      tls.no_tls = true;
      server::settings::ServerSettings settings(std::move(global), std::move(cfg), {}, *tls.init());
      // Taken before `statistics` is moved into its own task; afterwards the member is only a
      // moved-from shell.
      auto backends = f.statistics.backends();
      f.server.emplace(address, std::nullopt, std::move(settings), backends, std::move(tx), reporter);
      rt::spawn(stats::Statistics::run(std::move(f.statistics)));

      for (std::size_t i = 0; i < idle; ++i) {
        boost::asio::local::stream_protocol::socket ours(f.runtime.executor()), peer(f.runtime.executor());
        boost::asio::local::connect_pair(ours, peer);
        const auto id = server::backend::BackendId::next();
        auto conn = connection::Connection::try_from(std::move(ours));
        auto registration = co_await backends.register_backend(stats::BackendStatus::establishing(conn->peer_address()));
        server::backend::Backend b(id, f.server->id(), address, std::move(*conn),
                                   protocol::cancellation::CancelRequest{int(i), 1}, std::move(*registration),
                                   rt::Clock::now() + std::chrono::hours(1), reporter, text("alice"), text("alice"),
                                   text("15.4"));
        // Filling goes through the same `return_back` that the benchmarks time.
        f.server->return_back(pool::Put{std::move(b), false, false});
        // Keeps the far end open; closing it would make the backend's socket read end-of-file.
        f.peers.push_back(std::move(peer));
      }
      // A sleeping task whose only use is to supply the abort handle that every `try_pop` carries.
      f.client = rt::spawn([]() -> rt::Task<void> { co_await rt::sleep(std::chrono::hours(1)); }());
    }(*this, idle));
  }
};

void BM_TryPopReturnBack(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  auto& server = *f.server;
  const auto client = f.client.abort_handle();
  // Warm up: every slot of the maps and the queue used once.
  for (int i = 0; i < 1000; ++i) {
    auto taken = server.try_pop(false, client);
    server.return_back(pool::Put{std::move(taken->backend), false, false});
  }
  // Read after the warm-up, so set-up and first-use allocations drop out of the difference.
  // `kAvgIterations` divides it by the iteration count: 500 allocations over 1,000 iterations show
  // as 0.5.
  const std::size_t before = allocations;
  for (auto _ : state) {
    auto taken = server.try_pop(false, client);
    server.return_back(pool::Put{std::move(taken->backend), false, false});
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TryPopReturnBack)->Arg(16)->Arg(1024);

void BM_PutThroughTheChannel(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  auto& server = *f.server;
  const auto client = f.client.abort_handle();
  // Warm-up and timed loop share this one body, so both take the same path.
  auto cycle = [&] {
    auto taken = server.try_pop(false, client);
    (void)f.put_tx.send(pool::Put{std::move(taken->backend), false, false});
    // The send above has already queued the message on this same thread, so a non-blocking receive
    // is enough.
    auto put = f.puts.try_recv();
    server.return_back(std::move(*put));
  };
  for (int i = 0; i < 1000; ++i) cycle();
  const std::size_t before = allocations;
  for (auto _ : state) cycle();
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PutThroughTheChannel)->Arg(16)->Arg(1024);

}  // namespace
