// The waiting mechanism itself: steady-state waits build no frames and
// allocate nothing, ready waits in a loop keep the stack flat, and the
// per-worker queue of deadlines fires each wait at its own time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "rt/rt.hpp"

using namespace std::chrono_literals;
using rt::Task;

#include "base/testing/count_allocations.hpp"

using base::testing::g_allocations;
using base::testing::g_counting;

namespace {

struct Peer {
  rt::Notify ping, pong;
};

// Answers every request on `rx` with a reply, and every ping with a pong,
// until the requests end.
Task<void> echo(rt::mpsc::Receiver<int> rx, rt::mpsc::UnboundedSender<int> tx, std::shared_ptr<Peer> peer) {
  for (;;) {
    auto ev = co_await rt::select(rt::recv(rx), rt::notified(peer->ping));
    if (ev.index() == 1) {
      peer->pong.notify_one();
      continue;
    }
    auto& v = std::get<0>(ev);
    if (!v) co_return;
    (void)tx.send(*v);
  }
}

std::size_t frames_made() {
  auto c = asio_impl::frames::thread_counters();
  return c.heap_allocations + c.reuses;
}

}  // namespace

// Every kind of wait a transaction makes, waiting each time (the peer is
// on the same worker, so every wait suspends and is woken): once warm, no
// heap allocation and no coroutine frame at all.
TEST(Wait, SteadyStateWaitsBuildNoFramesAndAllocateNothing) {
  rt::Runtime runtime(1);
  auto [req_tx, req_rx] = rt::mpsc::channel<int>(4);
  auto [rep_tx, rep_rx] = rt::mpsc::unbounded<int>();
  auto peer = std::make_shared<Peer>();
  auto echoing = runtime.spawn(echo(std::move(req_rx), std::move(rep_tx), peer));
  struct Counts {
    std::size_t allocations = 0;
    std::size_t frames = 0;
    int failures = 0;
  };
  Counts counts = runtime.block_on([](rt::mpsc::Sender<int> tx, rt::mpsc::Receiver<int> rx,
                                      std::shared_ptr<Peer> peer) -> Task<Counts> {
    auto [watch_tx, watch_rx] = rt::watch::channel<int>(0);
    Counts c;
    std::size_t frames_before = 0;
    for (int round = 0; round < 4000; ++round) {
      if (round == 2000) {
        frames_before = frames_made();
        g_allocations.store(0);
        g_counting.store(true);
      }
      if (!co_await tx.send(round)) ++c.failures;
      if (auto r = co_await rx.recv(); !r || *r != round) ++c.failures;
      (void)co_await tx.send(round);
      auto ev = co_await rt::select(rt::changed(watch_rx), rt::recv(rx));
      if (ev.index() != 1) ++c.failures;
      (void)co_await tx.send(round);
      if (auto r = co_await rt::timeout(30s, rt::recv(rx)); !r) ++c.failures;
      (void)co_await tx.send(round);
      if (auto r = co_await rt::timeout(30s, rx.recv()); !r) ++c.failures;
      peer->ping.notify_one();
      co_await peer->pong.notified();
    }
    g_counting.store(false);
    c.allocations = g_allocations.load();
    c.frames = frames_made() - frames_before;
    co_return c;
  }(std::move(req_tx), std::move(rep_rx), peer));
  EXPECT_EQ(counts.failures, 0);
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frames, 0u);
  (void)runtime.block_on(echoing.join());
}

// Waits that are ready at once complete without a trip through the queue,
// but a long run of them must not nest ever deeper on the stack.
TEST(Wait, LongRunsOfReadyWaitsKeepTheStackFlat) {
  rt::Runtime runtime(1);
  const int received = runtime.block_on([]() -> Task<int> {
    constexpr int kItems = 200000;
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    auto [other_tx, other_rx] = rt::mpsc::unbounded<int>();
    for (int i = 0; i < kItems; ++i) (void)tx.send(i);
    int n = 0;
    for (int i = 0; i < kItems / 2; ++i) {
      if (auto r = co_await rx.recv(); r && *r == n) ++n;
    }
    for (int i = kItems / 2; i < kItems; ++i) {
      auto ev = co_await rt::select(rt::recv(other_rx), rt::recv(rx));
      if (ev.index() == 1 && std::get<1>(ev) && *std::get<1>(ev) == n) ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(received, 200000);
}

// One worker's timed waits share one timer: a wait whose deadline comes
// before the one the timer is set for still ends at its own time, and
// deadlines taken out of the middle (aborted waits) leave the others in
// order.
TEST(Wait, DeadlinesOnOneWorkerFireInTheirOwnOrder) {
  rt::Runtime runtime(1);
  struct Log {
    std::mutex mu;
    std::vector<int> ended;
  };
  auto log = std::make_shared<Log>();
  auto [never_tx, never_rx] = rt::watch::channel<int>(0);
  // A wait far off sets the timer first.
  auto far = runtime.spawn([](rt::watch::Receiver<int> rx) -> Task<bool> {
    auto r = co_await rt::timeout(1h, rx.changed());
    co_return r.has_value();
  }(never_rx));
  // Then waits with deadlines in scrambled order, some of them aborted. The
  // deadlines are fixed up front, far enough ahead that every wait has
  // started before the first one passes.
  constexpr int kWaits = 12;
  const int order[kWaits] = {7, 2, 11, 0, 5, 9, 3, 10, 1, 8, 4, 6};
  const rt::Clock::time_point base = rt::Clock::now() + 300ms;
  std::vector<rt::JoinHandle<void>> waits;
  for (int i = 0; i < kWaits; ++i) {
    const int slot = order[i];
    waits.push_back(runtime.spawn([](rt::watch::Receiver<int> rx, std::shared_ptr<Log> log, int slot,
                                     rt::Clock::time_point at) -> Task<void> {
      auto r = co_await rt::timeout_at(at, rx.changed());
      if (!r) {
        std::lock_guard lock(log->mu);
        log->ended.push_back(slot);
      }
    }(never_rx, log, slot, base + slot * 20ms)));
  }
  for (int i = 0; i < kWaits; i += 3) waits[i].abort();
  std::vector<int> expected;
  for (int slot = 0; slot < kWaits; ++slot) {
    bool aborted = false;
    for (int i = 0; i < kWaits; i += 3) aborted = aborted || order[i] == slot;
    if (!aborted) expected.push_back(slot);
  }
  // Bounded by a timer of its own, not by the queue under test.
  auto joined = runtime.block_on([](std::vector<rt::JoinHandle<void>> waits) -> Task<bool> {
    auto all = [](std::vector<rt::JoinHandle<void>> waits) -> Task<void> {
      for (auto& w : waits) (void)co_await w.join();
    };
    auto r = co_await rt::timeout(60s, all(std::move(waits)));
    co_return r.has_value();
  }(std::move(waits)));
  ASSERT_TRUE(joined) << "a wait did not end at its deadline";
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->ended, expected);
  }
  EXPECT_FALSE(far.is_finished());
  far.abort();
  auto far_end = runtime.block_on(far.join());
  ASSERT_FALSE(far_end.has_value());
  EXPECT_TRUE(far_end.error().is(rt::JoinErrorKind::Cancelled));
}
