// Taking a rate-limit permit: once per backend connection attempt.
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <optional>

#include "async_rate_limit/rate_limit.hpp"
#include "rt/rt.hpp"

using async_rate_limit::RateLimit;
using rt::Task;

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A permit is left: one compare-and-swap on the shared count. With threads,
// all of them race on that count.
void BM_RateLimitTryAcquire(benchmark::State& state) {
  static rt::Runtime* runtime = nullptr;
  static std::optional<RateLimit> limit;
  if (state.thread_index() == 0) {
    runtime = new rt::Runtime(1);
    limit = runtime->block_on([]() -> Task<RateLimit> { co_return RateLimit::create(std::chrono::hours(1), kNoLimit); }());
  }
  for (auto _ : state) benchmark::DoNotOptimize(limit->try_acquire());
  if (state.thread_index() == 0) {
    limit.reset();
    delete runtime;
    runtime = nullptr;
  }
}
BENCHMARK(BM_RateLimitTryAcquire)->Threads(1)->Threads(8)->UseRealTime();

// `co_await acquire()` with a permit left, from one task.
void BM_RateLimitAcquireAwait(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto limit = RateLimit::create(std::chrono::hours(1), kNoLimit);
    for (auto _ : state) co_await limit.acquire();
  }(state));
}
BENCHMARK(BM_RateLimitAcquireAwait);

// Eight tasks on eight worker threads take 100 permits per millisecond
// between them; reported per acquisition, waits included.
void BM_RateLimitAcquireContended(benchmark::State& state) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 50;
  rt::Runtime runtime(8);
  for (auto _ : state) {
    runtime.block_on([]() -> Task<void> {
      auto limit = RateLimit::create(std::chrono::milliseconds(1), 100);
      std::vector<rt::JoinHandle<void>> tasks;
      for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(rt::spawn([](RateLimit limit) -> Task<void> {
          for (int i = 0; i < kRounds; ++i) co_await limit.acquire();
        }(limit)));
      }
      for (auto& t : tasks) (void)co_await t.join();
    }());
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kRounds);
}
BENCHMARK(BM_RateLimitAcquireContended)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
