// The waiting mechanism itself: steady-state waits build no frames and
// allocate nothing, ready waits in a loop keep the stack flat, the
// per-worker queue of deadlines fires each wait at its own time whatever
// order the deadlines come in, and a worker's own set of suspended waits
// holds up under aborts from other threads and a shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"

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

namespace {

// What the timed waits of one round saw.
struct Outcomes {
  std::mutex mu;
  std::vector<int> elapsed;  // slots, in the order their limits passed
  std::vector<int> answered;
};

Task<void> timed_wait(rt::mpsc::Receiver<int> rx, rt::Clock::time_point at, int slot,
                      std::shared_ptr<Outcomes> out) {
  auto r = co_await rt::timeout_at(at, rx.recv());
  std::lock_guard lock(out->mu);
  if (!r) {
    out->elapsed.push_back(slot);
  } else if (*r) {
    out->answered.push_back(slot);
  }
}

struct DeadlineOrder {
  std::string name;
  std::vector<int> near;  // slots in the order their waits start; slot s has its limit at base + s ms
};

}  // namespace

// Deadlines come in whatever order their waits start: one limit length
// (rising), falling (more runs than the queue keeps, so some go to its
// heap), two limit lengths interleaved, scrambled. Between them start waits
// with limits an hour off, each earlier than the one before, which block
// their runs; those are answered from this thread while the near limits
// pass on the worker. Some near waits are aborted from this thread first.
// The near waits that are left end in the order of their limits, whatever
// else came and went around them.
TEST(Wait, DeadlinesEndInTheirOrderWhateverOrderTheyArriveIn) {
  const std::vector<DeadlineOrder> orders = {
      {"one limit length", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"falling", {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"two lengths interleaved", {8, 0, 9, 1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7}},
      {"scrambled", {7, 2, 11, 0, 5, 15, 9, 3, 13, 10, 1, 8, 14, 4, 12, 6}},
  };
  auto aborted = [](int slot) { return slot % 5 == 2; };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    // The aborts must land before the first limit passes: a round that was
    // too slow for that (a loaded machine) is run again with more time.
    bool in_time = false;
    for (auto headroom = std::chrono::milliseconds(100); !in_time && headroom <= 30s; headroom *= 4) {
      rt::Runtime runtime(1);
      auto out = std::make_shared<Outcomes>();
      const rt::Clock::time_point base = rt::Clock::now() + headroom;
      std::vector<rt::JoinHandle<void>> near(order.near.size());
      std::vector<rt::JoinHandle<void>> far;
      std::vector<rt::mpsc::UnboundedSender<int>> keep;   // near waits get no answer
      std::vector<rt::mpsc::UnboundedSender<int>> answer;  // far waits do
      for (std::size_t i = 0; i < order.near.size(); ++i) {
        const int slot = order.near[i];
        auto [tx, rx] = rt::mpsc::unbounded<int>();
        keep.push_back(std::move(tx));
        near[static_cast<std::size_t>(slot)] =
            runtime.spawn(timed_wait(std::move(rx), base + slot * 1ms, slot, out));
        if (i % 3 == 1) {
          auto [ftx, frx] = rt::mpsc::unbounded<int>();
          answer.push_back(std::move(ftx));
          const auto at = base + 1h - static_cast<int>(i) * 1s;
          far.push_back(runtime.spawn(timed_wait(std::move(frx), at, 100 + static_cast<int>(i), out)));
        }
      }
      for (std::size_t slot = 0; slot < near.size(); ++slot) {
        if (aborted(static_cast<int>(slot))) near[slot].abort();
      }
      // Queued on the one worker behind every start and abort above.
      in_time = runtime.block_on([](rt::Clock::time_point base) -> Task<bool> { co_return rt::Clock::now() < base; }(base));
      for (auto& tx : answer) ASSERT_TRUE(tx.send(1));
      // Bounded by a timer of its own, not by the queue under test.
      auto ended = runtime.block_on([](std::vector<rt::JoinHandle<void>> near,
                                       std::vector<rt::JoinHandle<void>> far) -> Task<std::vector<int>> {
        auto all = [](std::vector<rt::JoinHandle<void>>& near, std::vector<rt::JoinHandle<void>>& far,
                      std::vector<int>& cancelled) -> Task<void> {
          for (std::size_t slot = 0; slot < near.size(); ++slot) {
            auto r = co_await near[slot].join();
            if (!r && r.error().is(rt::JoinErrorKind::Cancelled)) cancelled.push_back(static_cast<int>(slot));
          }
          for (auto& h : far) (void)co_await h.join();
        };
        std::vector<int> cancelled;
        auto r = co_await rt::timeout(60s, all(near, far, cancelled));
        if (!r) cancelled.push_back(-1);
        co_return cancelled;
      }(std::move(near), std::move(far)));
      if (!in_time) continue;
      std::vector<int> expected_elapsed, expected_cancelled;
      for (int slot = 0; slot < static_cast<int>(order.near.size()); ++slot) {
        (aborted(slot) ? expected_cancelled : expected_elapsed).push_back(slot);
      }
      EXPECT_EQ(ended, expected_cancelled) << "-1: a wait did not end at its limit";
      std::lock_guard lock(out->mu);
      EXPECT_EQ(out->elapsed, expected_elapsed);
      EXPECT_EQ(out->answered.size(), answer.size());
    }
    EXPECT_TRUE(in_time) << "the aborts never landed before the first limit";
  }
}

// Waits suspended on two workers, with time limits in falling order (so
// each worker keeps them in all its runs and its heap) or none: a third are
// aborted from this thread, a third answered from it, and the rest are still
// waiting when the runtime shuts down, which unwinds every one of them.
// The set each worker keeps of its suspended waits has by then lost entries
// from everywhere in it.
TEST(Wait, AbortsFromOtherThreadsAndShutdownFindEveryWorkersWaits) {
  constexpr int kWaits = 60;
  struct Shared {
    std::atomic<int> started{0};
    std::atomic<int> unwound{0};
  };
  auto shared = std::make_shared<Shared>();
  struct Unwound {
    Shared* s;
    ~Unwound() { s->unwound.fetch_add(1); }
  };
  std::vector<rt::JoinHandle<int>> waits;
  std::vector<rt::mpsc::UnboundedSender<int>> senders;
  {
    rt::Runtime runtime(2);
    for (int i = 0; i < kWaits; ++i) {
      auto [tx, rx] = rt::mpsc::unbounded<int>();
      senders.push_back(std::move(tx));
      // From this thread: the tasks alternate between the two workers.
      waits.push_back(runtime.spawn([](rt::mpsc::Receiver<int> rx, std::shared_ptr<Shared> s, int i) -> Task<int> {
        Unwound guard{s.get()};
        s->started.fetch_add(1);
        if (i % 4 == 3) {
          auto r = co_await rx.recv();
          co_return r ? *r : -1;
        }
        auto r = co_await rt::timeout(24h - i * 1min, rx.recv());
        co_return r && *r ? **r : -1;
      }(std::move(rx), shared, i)));
    }
    // A task counts itself just before it suspends, in the same turn of its
    // worker: an abort, queued on that worker after this, finds it suspended.
    ASSERT_TRUE(runtime.block_on(rt::testing::eventually([&] { return shared->started.load() == kWaits; })));
    for (int i = 0; i < kWaits; i += 3) waits[static_cast<std::size_t>(i)].abort();
    for (int i = 1; i < kWaits; i += 3) ASSERT_TRUE(senders[static_cast<std::size_t>(i)].send(i));
    for (int i = 0; i < kWaits; ++i) {
      if (i % 3 == 2) continue;
      auto r = runtime.block_on(waits[static_cast<std::size_t>(i)].join());
      if (i % 3 == 0) {
        ASSERT_FALSE(r.has_value()) << i;
        EXPECT_TRUE(r.error().is(rt::JoinErrorKind::Cancelled)) << i;
      } else {
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(*r, i);
      }
    }
    EXPECT_EQ(shared->unwound.load(), kWaits / 3 * 2);
    EXPECT_TRUE(runtime.shutdown_timeout(1s));
  }
  EXPECT_EQ(shared->unwound.load(), kWaits);
  for (int i = 2; i < kWaits; i += 3) {
    EXPECT_TRUE(waits[static_cast<std::size_t>(i)].is_finished()) << i;
    EXPECT_TRUE(senders[static_cast<std::size_t>(i)].is_closed()) << i;
  }
}
