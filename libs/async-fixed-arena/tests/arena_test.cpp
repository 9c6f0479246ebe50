// The arena's free list, building and chunk hand-out, and waiting on a real
// multi-threaded runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "async_fixed_arena/arena.hpp"
#include "async_fixed_arena/builder.hpp"
#include "async_fixed_arena/free_list.hpp"
#include "base/log.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"

using namespace std::chrono_literals;
using async_fixed_arena::ArenaBuilder;
using async_fixed_arena::ArenaRef;
using async_fixed_arena::Chunk;
using async_fixed_arena::FreeList;
using async_fixed_arena::MemorySize;
using human_byte_size::HumanSize;
using rt::Task;
using rt::testing::eventually;

namespace {

ArenaRef make(std::size_t chunk, std::size_t count) {
  auto a = ArenaRef::create(chunk, count);
  EXPECT_TRUE(a);
  return std::move(*a);
}

// ---- free list -----------------------------------------------------------

TEST(FreeList, FirstInFirstOutAndBounded) {
  auto q = FreeList<int>::create(3);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->capacity(), 4u);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(q->push(i));
  EXPECT_FALSE(q->push(5));
  EXPECT_EQ(q->pop(), 1);
  EXPECT_TRUE(q->push(6));
  for (int want : {2, 3, 4, 6}) EXPECT_EQ(q->pop(), want);
  EXPECT_FALSE(q->pop());
  // Round and round the ring.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(q->push(i));
    EXPECT_TRUE(q->push(i + 1000));
    EXPECT_EQ(q->pop(), i);
    EXPECT_EQ(q->pop(), i + 1000);
  }
}

TEST(FreeList, ManyProducersAndConsumersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kValues = 64;
  constexpr int kRounds = 20000;
  auto q = FreeList<int>::create(kValues);
  for (int v = 0; v < kValues; ++v) ASSERT_TRUE(q->push(v));
  // Every thread holds at most one value at a time, so a pop always finds
  // one: a pop turned away by a push still under way elsewhere is a miss.
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Exactly full: a push may meet a cell whose pop is still under way.
        if (auto v = q->pop()) {
          q->push_until_done(*v);
        } else {
          misses.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
  std::set<int> seen;
  while (auto v = q->pop()) EXPECT_TRUE(seen.insert(*v).second);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kValues));
}

// ---- building ------------------------------------------------------------

TEST(ArenaBuild, DefaultsLogTheirSizes) {
  base::testing::LogCapture log(base::log::Level::Info);
  auto arena = ArenaBuilder::defaults().build();
  const auto lines = log.messages(base::log::Level::Info, "async_fixed_arena");
  ASSERT_TRUE(arena);
  EXPECT_EQ(arena->chunks_count(), 3150u);
  EXPECT_EQ(arena->chunk_size(), 66'560u);
  EXPECT_EQ(lines, std::vector<std::string>{"Allocated 3150 chunks of size = 65 KB each, 199.951171875 MB in total"});
}

TEST(ArenaBuild, ChunkCountFromSettings) {
  struct Case {
    std::uint64_t chunk;
    MemorySize memory;
    std::uint64_t count;
  };
  const Case cases[] = {
      {66'560, {MemorySize::TotalSize{HumanSize(66'560)}}, 1},
      {66'560, {MemorySize::TotalSize{HumanSize(102'400)}}, 1},
      {66'560, {MemorySize::TotalSize{HumanSize(209'715'200)}}, 3150},
      {1'024, {MemorySize::ChunksCount{7}}, 7},
  };
  for (const auto& c : cases) {
    const ArenaBuilder b{HumanSize(c.chunk), c.memory};
    EXPECT_EQ(b.chunks_count(), c.count);
    EXPECT_TRUE(b.check());
    auto arena = b.build();
    ASSERT_TRUE(arena);
    EXPECT_EQ(arena->chunks_count(), c.count);
  }
}

TEST(ArenaBuild, SettingsWithoutAUsableArenaAreRefused) {
  struct Case {
    ArenaBuilder builder;
    std::string_view text;
  };
  const Case cases[] = {
      {{HumanSize(0), {MemorySize::ChunksCount{10}}}, "chunk_size must be at least 1 byte"},
      {{HumanSize(0), {MemorySize::TotalSize{HumanSize(1'024)}}}, "chunk_size must be at least 1 byte"},
      {{HumanSize(1'024), {MemorySize::ChunksCount{0}}}, "chunks_count must be at least 1"},
      {{HumanSize(66'560), {MemorySize::TotalSize{HumanSize(1'000)}}},
       "total_size (1000 B) is smaller than chunk_size (65 KB): the arena would hold no chunk"},
  };
  for (const auto& c : cases) {
    auto r = c.builder.check();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(ArenaBuild, ImpossibleLayoutsAreRefused) {
  for (auto [chunk, count] : {std::pair<std::size_t, std::size_t>{SIZE_MAX / 2, 3}, {SIZE_MAX, 1}, {0, 1}, {1, 0}}) {
    auto r = ArenaRef::create(chunk, count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Can't make layout for the storage");
  }
}

// ---- handing out chunks --------------------------------------------------

TEST(Arena, ChunksComeOutLowestFirstThenWarmThenInTheOrderTheyWentIn) {
  constexpr std::size_t kKept = ArenaRef::kThreadCacheDepth;
  constexpr std::size_t kCount = kKept + 3;
  auto arena = make(16, kCount);
  std::vector<std::optional<Chunk>> held;
  std::vector<std::uint8_t*> addr;
  for (std::size_t i = 0; i < kCount; ++i) {
    held.push_back(arena.try_acquire());
    ASSERT_TRUE(held[i]);
    addr.push_back(held[i]->data());
    EXPECT_EQ(held[i]->size(), 16u);
    // Zero-filled at first, lowest address first.
    EXPECT_TRUE(std::all_of(held[i]->bytes().begin(), held[i]->bytes().end(), [](auto b) { return b == 0; }));
    if (i > 0) {
      EXPECT_EQ(addr[i], addr[i - 1] + 16);
    }
  }
  EXPECT_FALSE(arena.try_acquire());

  // A chunk given back is this thread's next one, contents as they were.
  std::memset(addr[2], 0xAB, 16);
  held[2].reset();
  held[2] = arena.try_acquire();
  ASSERT_TRUE(held[2]);
  EXPECT_EQ(held[2]->data(), addr[2]);
  EXPECT_EQ(held[2]->data()[5], 0xAB);

  // The thread keeps the first few it gives back; the rest join the free
  // list, behind every chunk already there.
  for (std::size_t i : {5, 0, 3, 1, 6, 4, 2}) held[i].reset();
  std::set<std::uint8_t*> kept;
  for (std::size_t i = 0; i < kKept; ++i) {
    auto c = arena.try_acquire();
    ASSERT_TRUE(c);
    kept.insert(c->data());
    held[i] = std::move(c);
  }
  EXPECT_EQ(kept, (std::set<std::uint8_t*>{addr[5], addr[0], addr[3], addr[1]}));
  for (std::size_t i : {6, 4, 2}) {
    auto c = arena.try_acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->data(), addr[i]);
    held[kKept + (i % 3)] = std::move(c);
  }
  EXPECT_FALSE(arena.try_acquire());
}

TEST(Arena, ChunksKeptByAThreadAreFreeForEveryOther) {
  auto arena = make(16, 2);
  auto a = arena.try_acquire();
  auto b = arena.try_acquire();
  ASSERT_TRUE(a && b);
  std::uint8_t* const kept = a->data();
  a.reset();  // kept by this thread
  std::optional<Chunk> taken;
  bool then_none = false;
  std::thread([&] {
    taken = arena.try_acquire();
    then_none = !arena.try_acquire().has_value();
  }).join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), kept);
  EXPECT_TRUE(then_none);
  EXPECT_FALSE(arena.try_acquire());
}

TEST(Arena, ChunkKeepsTheArenaAlive) {
  std::optional<Chunk> chunk;
  {
    auto arena = make(32, 1);
    chunk = arena.try_acquire();
  }
  ASSERT_TRUE(chunk);
  std::memset(chunk->data(), 1, chunk->size());
  chunk.reset();  // returns into an arena nobody else holds, then frees it
}

TEST(Arena, WaiterGetsTheReturnedChunk) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    auto arena = make(64, 1);
    auto held = arena.try_acquire();
    CO_ASSERT(held);
    std::uint8_t* const addr = held->data();

    auto waiter = rt::spawn([](ArenaRef arena) -> Task<std::uint8_t*> {
      Chunk c = co_await arena.acquire();
      co_return c.data();
    }(arena));
    CO_ASSERT(co_await eventually([&] { return arena.waiters() == 1; }));
    EXPECT_FALSE(waiter.is_finished());

    // Returned from a plain thread, not a task of the runtime.
    std::thread([&] { held.reset(); }).join();
    auto got = co_await rt::timeout(10s, waiter.join());
    CO_ASSERT(got && *got);
    EXPECT_EQ(**got, addr);
    EXPECT_EQ(arena.waiters(), 0u);
  }());
}

TEST(Arena, CancelledWaiterUndoesItsCountAndPassesItsWakeOn) {
  // Without worker threads every task runs on this thread, so the return of
  // the chunk (which picks the first waiter) and that waiter's abort happen
  // back to back, before it runs again. Whichever of the two it sees first,
  // the chunk must reach the second waiter.
  for (bool abort_first : {false, true}) {
    SCOPED_TRACE(abort_first ? "abort, then return" : "return, then abort");
    rt::Runtime runtime(0);
    runtime.block_on([](bool abort_first) -> Task<void> {
      auto arena = make(64, 1);
      auto held = arena.try_acquire();
      CO_ASSERT(held);
      auto wait = [](ArenaRef arena) -> Task<bool> {
        Chunk c = co_await arena.acquire();
        co_return c.size() == 64;
      };
      auto first = rt::spawn(wait(arena));
      CO_ASSERT(co_await eventually([&] { return arena.waiters() == 1; }));
      auto second = rt::spawn(wait(arena));
      CO_ASSERT(co_await eventually([&] { return arena.waiters() == 2; }));

      if (abort_first) first.abort();
      held.reset();
      if (!abort_first) first.abort();
      (void)co_await first.join();  // cancelled, or served just before the abort
      auto served = co_await rt::timeout(10s, second.join());
      CO_ASSERT(served);
      EXPECT_TRUE(served->has_value());
      EXPECT_EQ(arena.waiters(), 0u);
      EXPECT_TRUE(arena.try_acquire());

      // A waiter cancelled with nothing returned just leaves.
      auto keep = arena.try_acquire();
      auto lone = rt::spawn(wait(arena));
      CO_ASSERT(co_await eventually([&] { return arena.waiters() == 1; }));
      lone.abort();
      EXPECT_FALSE(co_await lone.join());
      EXPECT_EQ(arena.waiters(), 0u);
    }(abort_first));
  }
}

TEST(Arena, ManyTasksShareFewChunks) {
  constexpr int kTasks = 32;
  constexpr int kRounds = 300;
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    auto arena = make(sizeof(int), 3);
    std::atomic<int> in_use{0};
    std::atomic<int> max_in_use{0};
    std::vector<rt::JoinHandle<bool>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(rt::spawn([](ArenaRef arena, int id, std::atomic<int>& in_use,
                                   std::atomic<int>& max_in_use) -> Task<bool> {
        for (int i = 0; i < kRounds; ++i) {
          Chunk c = co_await arena.acquire();
          const int now = in_use.fetch_add(1) + 1;
          int seen = max_in_use.load();
          while (now > seen && !max_in_use.compare_exchange_weak(seen, now)) {
          }
          // The holder alone writes its chunk.
          std::memcpy(c.data(), &id, sizeof id);
          if (i % 7 == 0) co_await rt::sleep(0ms);
          int back = 0;
          std::memcpy(&back, c.data(), sizeof back);
          in_use.fetch_sub(1);
          if (back != id) co_return false;
        }
        co_return true;
      }(arena, t, in_use, max_in_use)));
    }
    for (auto& t : tasks) {
      auto r = co_await rt::timeout(60s, t.join());
      CO_ASSERT(r && *r);
      EXPECT_TRUE(**r);
    }
    EXPECT_LE(max_in_use.load(), 3);
    EXPECT_EQ(arena.waiters(), 0u);
    std::vector<Chunk> all;
    while (auto c = arena.try_acquire()) all.push_back(std::move(*c));
    EXPECT_EQ(all.size(), 3u);
  }());
}

// A chunk given back on a plain thread at the moment a task starts to wait
// for it: kept by that thread or pushed to the free list, it must reach the
// waiter, never sit in a thread's cache while the waiter sleeps. The giver
// lets go a little later each round, so that the rounds sweep the steps of
// the acquisition. Its bytes pass from one holder to the next
// (ThreadSanitizer checks the hand-over).
TEST(Arena, ChunkGivenBackWhileATaskStartsToWaitReachesIt) {
  constexpr int kRounds = 1000;
  rt::Runtime runtime(2);
  auto arena = make(64, 1);
  for (int round = 0; round < kRounds; ++round) {
    auto held = arena.try_acquire();
    ASSERT_TRUE(held) << "round " << round;
    std::memset(held->data(), round & 0xFF, held->size());
    std::atomic<bool> go{false};
    std::thread giver([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (volatile int spin = 0; spin < round % 200; spin = spin + 1) {
      }
      held.reset();
    });
    const int seen = runtime.block_on([](ArenaRef arena, std::atomic<bool>& go) -> Task<int> {
      auto waiter = rt::spawn([](ArenaRef arena, std::atomic<bool>& go) -> Task<int> {
        go.store(true, std::memory_order_release);
        Chunk c = co_await arena.acquire();
        co_return c.data()[0];
      }(arena, go));
      auto got = co_await rt::timeout(10s, waiter.join());
      if (!got || !*got) co_return -1;
      co_return **got;
    }(arena, go));
    giver.join();
    ASSERT_EQ(seen, round & 0xFF) << "round " << round;
    ASSERT_EQ(arena.waiters(), 0u);
  }
}

// ---- the reserve for sessions that hold a backend ------------------------

TEST(ArenaReserve, SessionsWithoutABackendTakeOnlyWhatIsBeyondIt) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t asked;
    std::size_t kept;  // the reserve in force
  };
  for (const Case& c : {Case{"within the arena", 5, 2, 2}, Case{"none", 3, 0, 0},
                        Case{"clamped to all but one", 4, 10, 3}}) {
    SCOPED_TRACE(c.name);
    auto arena = make(64, c.count);
    EXPECT_EQ(arena.set_reserve(c.asked), c.kept);
    EXPECT_EQ(arena.reserve(), c.kept);

    std::vector<Chunk> unreserved;
    while (auto chunk = arena.try_acquire_unreserved()) unreserved.push_back(std::move(*chunk));
    EXPECT_EQ(unreserved.size(), c.count - c.kept);
    // The reserve is there for sessions with a backend, and nothing more.
    std::vector<Chunk> held;
    while (auto chunk = arena.try_acquire()) held.push_back(std::move(*chunk));
    EXPECT_EQ(held.size(), c.kept);

    // A chunk held by a session with a backend frees no place when it
    // comes back; one of the others does, also after a move.
    if (!held.empty()) {
      held.pop_back();
      EXPECT_FALSE(arena.try_acquire_unreserved());
      EXPECT_TRUE(arena.try_acquire());
    }
    Chunk moved = std::move(unreserved.back());
    unreserved.pop_back();
    { Chunk gone = std::move(moved); }
    auto again = arena.try_acquire_unreserved();
    EXPECT_TRUE(again);
    EXPECT_FALSE(arena.try_acquire_unreserved());
  }
}

TEST(ArenaReserve, AWaiterWithoutABackendWakesForAPlaceOrALowerReserve) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto arena = make(64, 3);
    EXPECT_EQ(arena.set_reserve(2), 2u);
    auto first = arena.try_acquire_unreserved();
    CO_ASSERT(first);
    auto wait = [](ArenaRef arena) -> Task<bool> {
      Chunk c = co_await arena.acquire_unreserved();
      co_return c.size() == 64;
    };

    // Chunks are free, but no place: the place's return wakes the waiter.
    auto waiter = rt::spawn(wait(arena));
    CO_ASSERT(co_await eventually([&] { return arena.waiters() == 1; }));
    first.reset();
    auto served = co_await rt::timeout(10s, waiter.join());
    CO_ASSERT(served && *served);
    EXPECT_TRUE(**served);
    EXPECT_EQ(arena.waiters(), 0u);

    // Likewise when the reserve shrinks.
    auto again = arena.try_acquire_unreserved();
    CO_ASSERT(again);
    auto second = rt::spawn(wait(arena));
    CO_ASSERT(co_await eventually([&] { return arena.waiters() == 1; }));
    EXPECT_EQ(arena.set_reserve(1), 1u);
    auto woken = co_await rt::timeout(10s, second.join());
    CO_ASSERT(woken && *woken);
    EXPECT_TRUE(**woken);
    EXPECT_EQ(arena.waiters(), 0u);
  }());
}

// Bounded waits, of both kinds: one that reaches its deadline takes nothing
// and leaves no waiter counted, whether it lacked a place or a chunk; a
// waiter still there gets what is given back next.
TEST(ArenaReserve, BoundedWaitsEndAtTheirDeadlineAndTakeNothing) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto arena = make(64, 4);
    EXPECT_EQ(arena.set_reserve(2), 2u);
    std::vector<Chunk> held;
    while (auto c = arena.try_acquire_unreserved()) held.push_back(std::move(*c));
    CO_ASSERT(held.size() == 2u);
    // Chunks are free, but no place.
    EXPECT_FALSE(co_await arena.acquire_unreserved_until(rt::Clock::now() + 20ms));
    EXPECT_EQ(arena.waiters(), 0u);
    // No chunk at all.
    while (auto c = arena.try_acquire()) held.push_back(std::move(*c));
    CO_ASSERT(held.size() == 4u);
    EXPECT_FALSE(co_await arena.acquire_until(rt::Clock::now() + 20ms));
    EXPECT_EQ(arena.waiters(), 0u);

    auto wait = [](ArenaRef arena) -> Task<bool> {
      auto c = co_await arena.acquire_unreserved_until(rt::Clock::now() + 600s);
      co_return c.has_value();
    };
    auto waiter = rt::spawn(wait(arena));
    CO_ASSERT(co_await eventually([&] { return arena.waiters() == 1; }));
    // A chunk taken without a backend: its place and itself come back.
    held.erase(held.begin());
    auto served = co_await rt::timeout(60s, waiter.join());
    CO_ASSERT(served && *served);
    EXPECT_TRUE(**served);
    EXPECT_EQ(arena.waiters(), 0u);
  }());
}

// Sessions without a backend far outnumber the chunks while a few with one
// take and give back beside them: those without never hold more than the
// chunks beyond the reserve, every wait ends (no wake-up is lost between the
// two kinds of waiter), and those with a backend find a chunk whenever the
// reserve covers them (a wait then is only for a chunk on its way back).
TEST(ArenaReserve, BothKindsShareFewChunksWithoutALostWakeUp) {
  constexpr int kUnbacked = 24;
  constexpr int kBacked = 2;
  constexpr int kRounds = 300;
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    auto arena = make(sizeof(int), 6);
    EXPECT_EQ(arena.set_reserve(2 * kBacked), 4u);
    std::atomic<int> unbacked_in_use{0};
    std::atomic<int> unbacked_max{0};
    std::vector<rt::JoinHandle<bool>> tasks;
    for (int t = 0; t < kUnbacked + kBacked; ++t) {
      const bool backed = t >= kUnbacked;
      tasks.push_back(rt::spawn([](ArenaRef arena, int id, bool backed, std::atomic<int>& in_use,
                                   std::atomic<int>& max_seen) -> Task<bool> {
        for (int i = 0; i < kRounds; ++i) {
          if (backed) {
            // Two windows at once, as a session with a backend uses.
            auto a = arena.try_acquire();
            if (!a) a.emplace(co_await arena.acquire());
            auto b = arena.try_acquire();
            if (!b) b.emplace(co_await arena.acquire());
            std::memcpy(a->data(), &id, sizeof id);
            std::memcpy(b->data(), &id, sizeof id);
            if (i % 5 == 0) co_await rt::sleep(0ms);
            int x = 0, y = 0;
            std::memcpy(&x, a->data(), sizeof x);
            std::memcpy(&y, b->data(), sizeof y);
            if (x != id || y != id) co_return false;
            continue;
          }
          auto c = arena.try_acquire_unreserved();
          if (!c) c.emplace(co_await arena.acquire_unreserved());
          const int now = in_use.fetch_add(1) + 1;
          int seen = max_seen.load();
          while (now > seen && !max_seen.compare_exchange_weak(seen, now)) {
          }
          std::memcpy(c->data(), &id, sizeof id);
          if (i % 3 == 0) co_await rt::sleep(0ms);
          int back = 0;
          std::memcpy(&back, c->data(), sizeof back);
          in_use.fetch_sub(1);
          if (back != id) co_return false;
        }
        co_return true;
      }(arena, t, backed, unbacked_in_use, unbacked_max)));
    }
    for (auto& t : tasks) {
      auto r = co_await rt::timeout(120s, t.join());
      CO_ASSERT(r && *r);
      EXPECT_TRUE(**r);
    }
    EXPECT_LE(unbacked_max.load(), 2);
    EXPECT_EQ(arena.waiters(), 0u);
    std::vector<Chunk> all;
    while (auto c = arena.try_acquire()) all.push_back(std::move(*c));
    EXPECT_EQ(all.size(), 6u);
  }());
}

}  // namespace
