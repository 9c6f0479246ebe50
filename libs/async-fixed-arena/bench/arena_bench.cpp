// Taking and giving back arena chunks: once per client exchange.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "async_fixed_arena/arena.hpp"
#include "base/log.hpp"
#include "rt/rt.hpp"

using async_fixed_arena::ArenaRef;
using async_fixed_arena::Chunk;
using rt::Task;

namespace {

ArenaRef make_arena_of(std::size_t chunk_size, std::size_t chunks) {
  base::log::set_max_level(base::log::Level::Error);
  return std::move(*ArenaRef::create(chunk_size, chunks));
}

ArenaRef make_arena(std::size_t chunks) { return make_arena_of(4096, chunks); }

// Every thread of the benchmark works one arena, made by thread 0: takes a
// chunk at once, does `use` with it and gives it back. "none" counts the
// takes that found no chunk, per take. `unreserved`: taken as a session
// without a backend, beside a reserve of two chunks.
template <typename Use>
void take_and_use(benchmark::State& state, std::size_t chunk_size, std::size_t chunks, Use use,
                  bool unreserved = false) {
  static ArenaRef* arena = nullptr;
  if (state.thread_index() == 0) {
    arena = new ArenaRef(make_arena_of(chunk_size, chunks));
    arena->set_reserve(2);
  }
  std::size_t none = 0;
  for (auto _ : state) {
    auto chunk = unreserved ? arena->try_acquire_unreserved() : arena->try_acquire();
    if (!chunk) {
      ++none;
      continue;
    }
    use(*chunk);
  }
  state.counters["none"] = benchmark::Counter(static_cast<double>(none), benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    delete arena;
    arena = nullptr;
  }
}

// The path without waiting: a free chunk is there. With threads, every
// thread works the same arena.
void BM_ArenaTryAcquireRelease(benchmark::State& state) {
  take_and_use(state, 4096, 64, [](Chunk& chunk) { benchmark::DoNotOptimize(chunk.data()); });
}
BENCHMARK(BM_ArenaTryAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

// The same for a session without a backend: the place it takes beyond the
// reserve is one count shared by every thread, written at the take and at
// the return.
void BM_ArenaTryAcquireUnreservedRelease(benchmark::State& state) {
  take_and_use(state, 4096, 64, [](Chunk& chunk) { benchmark::DoNotOptimize(chunk.data()); }, true);
}
BENCHMARK(BM_ArenaTryAcquireUnreservedRelease)->Threads(1)->Threads(8)->UseRealTime();

// As the relay uses it: the production-size arena (3150 chunks of 65 KB),
// each chunk taken, its first `range(0)` bytes written and read as a short
// exchange does, and given back. Which chunk comes back decides whether
// those bytes are still in the CPU's caches.
void BM_ArenaChunkUse(benchmark::State& state) {
  const auto touched = static_cast<std::size_t>(state.range(0));
  std::uint64_t sum = 0;
  take_and_use(state, 66'560, 3'150, [&](Chunk& chunk) {
    std::memset(chunk.data(), 1, touched);
    for (std::size_t i = 0; i < touched; i += 64) sum += chunk.data()[i];
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ArenaChunkUse)->Arg(2048)->Arg(16384)->Threads(1)->Threads(8)->UseRealTime();

// `co_await acquire()` when a chunk is free, from one task.
void BM_ArenaAcquireAwait(benchmark::State& state) {
  auto arena = make_arena(64);
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state, ArenaRef arena) -> Task<void> {
    for (auto _ : state) {
      Chunk chunk = co_await arena.acquire();
      benchmark::DoNotOptimize(chunk.data());
    }
  }(state, arena));
}
BENCHMARK(BM_ArenaAcquireAwait);

// Eight tasks on eight worker threads share fewer chunks than they are, so
// acquisitions wait and returns wake them. Reported per acquisition.
void BM_ArenaAcquireContended(benchmark::State& state) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 2000;
  auto arena = make_arena(static_cast<std::size_t>(state.range(0)));
  rt::Runtime runtime(8);
  for (auto _ : state) {
    runtime.block_on([](ArenaRef arena) -> Task<void> {
      std::vector<rt::JoinHandle<void>> tasks;
      for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(rt::spawn([](ArenaRef arena) -> Task<void> {
          for (int i = 0; i < kRounds; ++i) {
            Chunk chunk = co_await arena.acquire();
            benchmark::DoNotOptimize(chunk.data());
          }
        }(arena)));
      }
      for (auto& t : tasks) (void)co_await t.join();
    }(arena));
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kRounds);
}
BENCHMARK(BM_ArenaAcquireContended)->Arg(4)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
