/*
 * Exercises the per-thread frame cache two ways: coroutines run on one io_context, and direct
 * allocate and deallocate calls. Results are judged mostly by differences between counter
 * snapshots, because the counters belong to the calling thread and keep running from test to test.
 * Each snapshot is therefore taken on the thread that did the work.
 */
#include "asio_impl/frame_cache.hpp"

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace frames = asio_impl::frames;

asio::awaitable<int> leaf(int v) {
  // Suspends and resumes through the io_context, so the callers' frames stay alive meanwhile.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return v + 1;
}

// A frame far above Asio's own 1,020-byte recycling limit: the array lives
// across the waits.
asio::awaitable<int> large(int v) {
  std::array<std::uint8_t, 3000> bytes{};
  bytes[static_cast<std::size_t>(v) % bytes.size()] = 1;
  int sum = co_await leaf(v);
  sum += co_await leaf(v);
  co_return sum + bytes[static_cast<std::size_t>(v) % bytes.size()];
}

// A round adds 3i + 4: large(i) yields 2i + 3 and leaf(i) yields i + 1.
asio::awaitable<void> rounds(int n, int& total) {
  for (int i = 0; i < n; ++i) total += co_await large(i) + co_await leaf(i);
}

frames::Counters run_rounds(asio::io_context& io, int n, int& total) {
  asio::co_spawn(io, rounds(n, total), asio::detached);
  // The first run leaves the context stopped for lack of work; without this the second would
  // return at once.
  io.restart();
  io.run();
  return frames::thread_counters();
}

TEST(FrameCache, NestedCoroutinesWithLargeFramesReachAStateWithoutHeapAllocations) {
  asio::io_context io(1);
  int total = 0;
  const auto warm = run_rounds(io, 50, total);
  const auto after = run_rounds(io, 2000, total);
  // Only the spawned entry frames of the second run may be new.
  EXPECT_LE(after.heap_allocations - warm.heap_allocations, 4u);
  // Four per round are the frames of large and its two leaves plus the direct leaf; the bound
  // needs one more reused block.
  EXPECT_GE(after.reuses - warm.reuses, 2000u * 5);
  EXPECT_GT(total, 0);
}

TEST(FrameCache, BlocksFreedOnAnotherThreadServeThatThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(frames::allocate(700, alignof(std::max_align_t)));
  std::thread other([&] {
    const auto before = frames::thread_counters();
    for (void* b : blocks) frames::deallocate(b, 700);
    // 700 rounds up to 11 steps of 64, so each block counts as 704 bytes.
    EXPECT_EQ(frames::thread_counters().cached_bytes, before.cached_bytes + 8 * 704);
    // Any size of the same 64-byte class is served from them.
    void* again = frames::allocate(641, alignof(std::max_align_t));
    EXPECT_EQ(frames::thread_counters().reuses, before.reuses + 1);
    frames::deallocate(again, 641);
  });
  other.join();
}

TEST(FrameCache, WhatAThreadKeepsIsBounded) {
  // A new thread starts with an empty cache, so the absolute bound below holds regardless of
  // earlier tests.
  std::thread t([] {
    std::vector<void*> blocks;
    // All are held at once, so the frees overrun the class limit: 64 × 4032 is 258,048 bytes,
    // below the 512 KiB thread limit.
    for (int i = 0; i < 1000; ++i) blocks.push_back(frames::allocate(4000, alignof(std::max_align_t)));
    for (void* b : blocks) frames::deallocate(b, 4000);
    // At most 64 blocks of one class.
    EXPECT_LE(frames::thread_counters().cached_bytes, 64u * 4032);
    // Beyond the largest class nothing is kept.
    const auto before = frames::thread_counters();
    void* big = frames::allocate(64 * 1024, alignof(std::max_align_t));
    frames::deallocate(big, 64 * 1024);
    EXPECT_EQ(frames::thread_counters().cached_bytes, before.cached_bytes);
  });
  t.join();
}

// Later rounds get the block just freed, so reuse is checked too.
TEST(FrameCache, StrongerAlignmentIsHonoured) {
  for (int i = 0; i < 4; ++i) {
    void* p = frames::allocate(200, 64);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    frames::deallocate(p, 200);
  }
}

}  // namespace
