// What the cancel channel costs a session: every exchange opens the channel
// at its batch's start and closes it at its end (a flag and a drain each),
// whether or not the client ever cancels; and a cancel request that finds
// the session between exchanges, or running a statement.
// allocs/op counts heap allocations of the process per operation.
#include <benchmark/benchmark.h>

#include "base/bench/process_allocations.hpp"
#include "relay/cancel_signal.hpp"

namespace {

struct AllocCounter {
  std::size_t before = base::bench::process_allocations();
  void report(benchmark::State& state) {
    state.counters["allocs/op"] = static_cast<double>(base::bench::process_allocations() - before) /
                                  static_cast<double>(state.iterations());
  }
};

// The drain alone, as an exchange paid it before the flag existed.
void BM_DrainOnly(benchmark::State& state) {
  auto [tx, rx] = relay::cancel_channel();
  AllocCounter allocs;
  for (auto _ : state) {
    while (rx.signals().try_recv()) {
    }
  }
  allocs.report(state);
}
BENCHMARK(BM_DrainOnly);

// One exchange's share: open at the batch, close at the answer's end.
void BM_ExchangeWatchAndUnwatch(benchmark::State& state) {
  auto [tx, rx] = relay::cancel_channel();
  AllocCounter allocs;
  for (auto _ : state) {
    rx.watch();
    rx.unwatch();
  }
  allocs.report(state);
}
BENCHMARK(BM_ExchangeWatchAndUnwatch);

// A request between exchanges: refused at once (its connection closes).
void BM_CancelBetweenExchanges(benchmark::State& state) {
  auto [tx, rx] = relay::cancel_channel();
  AllocCounter allocs;
  for (auto _ : state) {
    auto done = tx.send();
    benchmark::DoNotOptimize(done);
    rx.watch();  // the next batch drops it
    rx.unwatch();
  }
  allocs.report(state);
}
BENCHMARK(BM_CancelBetweenExchanges);

// A request while a statement runs: queued, taken by the session, dropped
// (the forward itself is a network exchange with the server, not measured
// here), and its requester told.
void BM_CancelWhileRunning(benchmark::State& state) {
  auto [tx, rx] = relay::cancel_channel();
  rx.watch();
  AllocCounter allocs;
  for (auto _ : state) {
    auto done = tx.send();
    (void)rx.signals().try_recv();  // taken and dropped
    benchmark::DoNotOptimize(done->try_recv());
  }
  allocs.report(state);
}
BENCHMARK(BM_CancelWhileRunning);

}  // namespace
