// select: fairness, no loss under cancellation, mixed sources; intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/testing/co_assert.hpp"
#include "rt/detail/wait.hpp"
#include "rt/rt.hpp"

using namespace std::chrono_literals;
using rt::Task;

// Each channel is filled with as many items as there are rounds, so none can run dry even if one
// source won every time. All three sources are ready in each round, and the counts show nothing
// but the select's own choice.
TEST(Select, RandomStartIsFair) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [ta, ra] = rt::mpsc::unbounded<int>();
    auto [tb, rb] = rt::mpsc::unbounded<int>();
    auto [tc, rc] = rt::mpsc::unbounded<int>();
    constexpr int kRounds = 6000;
    for (int i = 0; i < kRounds; ++i) {
      (void)ta.send(i);
      (void)tb.send(i);
      (void)tc.send(i);
    }
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < kRounds; ++i) {
      auto ev = co_await rt::select(rt::recv(ra), rt::recv(rb), rt::recv(rc));
      ++counts[ev.index()];
    }
    // With 6000 rounds the fair share is 2000 and the margin 600, so each count must lie between
    // 1401 and 2599. A select that tried its sources in a fixed order would give 6000, 0 and 0.
    for (int c : counts) {
      EXPECT_GT(c, kRounds / 3 - kRounds / 10);
      EXPECT_LT(c, kRounds / 3 + kRounds / 10);
    }
  }());
}

TEST(Select, DisabledSourceIsNeverChosen) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [ta, ra] = rt::mpsc::unbounded<int>();
    auto [tb, rb] = rt::mpsc::unbounded<int>();
    (void)ta.send(1);
    (void)tb.send(2);
    // Each round takes one item from `rb` and puts one back, so the enabled source is ready every
    // time and the select has no reason to wait.
    for (int i = 0; i < 20; ++i) {
      auto ev = co_await rt::select(rt::when(false, rt::recv(ra)), rt::recv(rb));
      CO_ASSERT(ev.index() == 1);
      (void)tb.send(2);
    }
    // The item sent at the start is still queued: a disabled source must not take anything either,
    // even though it had an item ready all along.
    EXPECT_EQ(ra.len(), 1u);
  }());
}

// A consumer that keeps giving up (short time limits) while producers on other
// threads fill three channels: every item arrives exactly once.
TEST(Select, LosingSourcesLoseNothingUnderCancellation) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    auto [ta, ra] = rt::mpsc::channel<int>(3);
    auto [tb, rb] = rt::mpsc::unbounded<int>();
    auto [tc, rc] = rt::mpsc::channel<int>(1);
    constexpr int kEach = 2000;
    // The sender is a parameter and not a capture: parameters move into the coroutine's frame,
    // while captures would stay in the temporary lambda object, which is gone when the task
    // resumes. When the task ends, its sender goes too and closes the channel.
    rt::spawn([](rt::mpsc::Sender<int> tx) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        (void)co_await tx.send(i);
        if (i % 20 == 0) co_await rt::sleep(1ms);  // bursts: the consumer waits and times out
      }
    }(std::move(ta)));
    rt::spawn([](rt::mpsc::UnboundedSender<int> tx) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        (void)tx.send(kEach + i);
        if (i % 20 == 0) co_await rt::sleep(1ms);
      }
    }(std::move(tb)));
    rt::spawn([](rt::mpsc::Sender<int> tx) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        (void)co_await tx.send(2 * kEach + i);
        if (i % 20 == 0) co_await rt::sleep(1ms);
      }
    }(std::move(tc)));

    std::set<int> seen;
    // A closed channel is ready at once with an error, so its source is switched off after the
    // first one; left on, it could win again and again. The loop ends before a select would have
    // no enabled source.
    bool open[3] = {true, true, true};
    int timeouts = 0;
    while (open[0] || open[1] || open[2]) {
      auto limit = std::chrono::microseconds(rt::detail::random_below(300));
      auto r = co_await rt::timeout(limit, rt::select(rt::when(open[0], rt::recv(ra)), rt::when(open[1], rt::recv(rb)),
                                                     rt::when(open[2], rt::recv(rc))));
      // Here the select was cancelled while its sources were waiting. If one of them had already
      // taken an item, that item would be missing from `seen` at the end.
      if (!r) {
        ++timeouts;
        continue;
      }
      auto& ev = *r;
      auto i = ev.index();
      auto item = i == 0 ? std::get<0>(ev) : i == 1 ? std::get<1>(ev) : std::get<2>(ev);
      if (!item) {
        open[i] = false;
        continue;
      }
      EXPECT_TRUE(seen.insert(*item).second) << "received twice: " << *item;
    }
    // The producers send 0 to 1999, 2000 to 3999 and 4000 to 5999. The ranges do not overlap, so
    // one set finds duplicates across all channels, and a size of 6000 means that nothing was
    // lost.
    EXPECT_EQ(seen.size(), 3u * kEach);
    // Without a single timeout the test would have passed without trying any cancellation.
    EXPECT_GT(timeouts, 0);
  }());
}

TEST(Select, MixedSourcesWatchTickAndJoin) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [wtx, wrx] = rt::watch::channel<bool>(false);
    rt::Interval interval(20ms);
    auto worker = rt::spawn([]() -> Task<int> { co_return 7; }());
    int ticks = 0;
    bool joined = false;
    bool changed = false;
    bool sent = false;
    // The watch changes once two ticks and the join have been seen.
    auto maybe_send = [&] {
      // Either the second tick or the join may come last, so both cases call this. `sent` keeps
      // later ticks from storing the value again.
      if (ticks >= 2 && joined && !sent) {
        wtx.send_replace(true);
        sent = true;
      }
    };
    // Taken once outside the loop, so the ten seconds limit the whole loop and do not start afresh
    // with each select.
    auto started = rt::Clock::now();
    while (!changed) {
      auto ev = co_await rt::select(rt::changed(wrx), rt::tick(interval), rt::when(!joined, rt::joined(worker)),
                                    rt::until(started + 10s));
      switch (ev.index()) {
        case 0:
          changed = true;
          EXPECT_TRUE(std::get<0>(ev).has_value());
          break;
        case 1:
          ++ticks;
          maybe_send();
          break;
        case 2:
          joined = true;
          EXPECT_EQ(std::get<2>(ev).value(), 7);
          maybe_send();
          break;
        case 3:
          ADD_FAILURE() << "deadline reached";
          co_return;
      }
    }
    EXPECT_TRUE(joined);
    EXPECT_GE(ticks, 2);
  }());
}

TEST(Interval, FirstTickImmediateMissedTicksBackToBack) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    // A schedule that started three and a half periods ago: its first tick and
    // the three it missed are due. Periods of an hour keep "at once" and
    // "waits for its time" apart however slow the machine is.
    constexpr auto kPeriod = 1h;
    const auto t0 = rt::Clock::now() - 3 * kPeriod - kPeriod / 2;
    // With t0 three and a half hours back, the ticks for t0, +1h, +2h and +3h are due, and the
    // next one, +4h, is still half an hour away.
    rt::Interval interval(kPeriod, t0);
    for (int k = 0; k <= 3; ++k) {
      auto t = co_await rt::timeout(60s, interval.tick());
      if (!t) {
        ADD_FAILURE() << "missed tick " << k << " was not immediate";
        co_return;
      }
      EXPECT_EQ(*t, t0 + k * kPeriod);
    }
    EXPECT_EQ(interval.next_tick(), t0 + 4 * kPeriod);
    EXPECT_FALSE(co_await rt::timeout(5ms, interval.tick())) << "a tick came before its time";
  }());
  // A tick that is not due yet waits for its time.
  runtime.block_on([]() -> Task<void> {
    constexpr auto kPeriod = 20ms;
    const auto t0 = rt::Clock::now();
    rt::Interval interval(kPeriod, t0);
    EXPECT_EQ(co_await interval.tick(), t0);
    EXPECT_EQ(co_await interval.tick(), t0 + kPeriod);
    // tick() returns the scheduled time, not the time of waking, so only the clock can show that
    // it really waited.
    EXPECT_GE(rt::Clock::now(), t0 + kPeriod);
  }());
}

TEST(Select, TimeoutOnASource) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    // `tx` is still alive, so the empty channel makes the source wait instead of reporting Closed.
    // The abandoned wait must not swallow the 3 sent below.
    auto none = co_await rt::timeout(2ms, rt::recv(rx));
    EXPECT_FALSE(none);
    CO_ASSERT(tx.try_send(3));
    auto some = co_await rt::timeout(30s, rt::recv(rx));
    CO_ASSERT(some.has_value());
    EXPECT_EQ(some->value(), 3);
  }());
}
