// The rate limiter on a real multi-threaded runtime with short periods.
//
// Timing checks only use lower bounds (a timer never fires early): the k-th
// completed acquisition, counted from 0, can only happen once at least
// k / limit resets have passed, each a full period after the one before.
#include "async_rate_limit/rate_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "rt/rt.hpp"

using namespace std::chrono_literals;
using async_rate_limit::RateLimit;
using rt::Clock;
using rt::Task;

namespace {

// Completion times of acquisitions, from any thread.
class Completions {
 public:
  void add() {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    times_.push_back(now);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  // Never more than `limit` in one period: completion k (sorted) is at least
  // (k / limit) periods after the limiter was created.
  void expect_paced(Clock::time_point created, std::chrono::nanoseconds period, std::uint64_t limit) const {
    std::lock_guard lock(mu_);
    auto times = times_;
    std::sort(times.begin(), times.end());
    for (std::size_t k = 0; k < times.size(); ++k) {
      const auto earliest = created + period * static_cast<long>(k / limit);
      EXPECT_GE(times[k], earliest) << "acquisition " << k << " came "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(earliest - times[k]).count()
                                    << " us too early";
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

Task<void> acquire_and_record(RateLimit limit, Completions& done) {
  co_await limit.acquire();
  done.add();
}

TEST(RateLimit, ElevenAcquisitionsOfTenPerPeriod) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    const auto period = 300ms;
    const auto created = Clock::now();
    auto limit = RateLimit::create(period, 10);
    for (int i = 0; i < 10; ++i) {
      auto r = co_await rt::timeout(period / 2, limit.acquire());
      CO_ASSERT(r);  // at once
    }
    EXPECT_FALSE(limit.try_acquire());
    co_await limit.acquire();
    EXPECT_GE(Clock::now(), created + period);
  }());
}

TEST(RateLimit, TwentyWaitersAtATick) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    const auto period = 200ms;
    const auto created = Clock::now();
    auto limit = RateLimit::create(period, 10);
    Completions done;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 30; ++i) tasks.push_back(rt::spawn(acquire_and_record(limit, done)));
    for (auto& t : tasks) {
      auto r = co_await rt::timeout(10s, t.join());
      CO_ASSERT(r && *r);
    }
    EXPECT_EQ(done.size(), 30u);
    // 10 at once, 10 after the first reset, 10 after the second.
    done.expect_paced(created, period, 10);
  }());
}

TEST(RateLimit, ZeroLimitNeverAdmits) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto limit = RateLimit::create(10ms, 0);
    EXPECT_FALSE(limit.try_acquire());
    // Woken at every reset and queued again, for several resets.
    auto r = co_await rt::timeout(100ms, limit.acquire());
    EXPECT_FALSE(r);
  }());
}

TEST(RateLimit, ZeroPeriodStillPacesInsteadOfSpinning) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    const auto created = Clock::now();
    auto limit = RateLimit::create(0s, 1);
    EXPECT_EQ(limit.period(), 1ms);
    CO_ASSERT(limit.try_acquire());
    auto r = co_await rt::timeout(5s, limit.acquire());
    EXPECT_TRUE(r);
    EXPECT_GE(Clock::now(), created + 1ms);
  }());
}

TEST(RateLimit, CancelledWaiterLeavesNothingBehind) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    // A period far longer than the give-up limit: a stalled machine must not
    // let the reset land inside it.
    auto limit = RateLimit::create(1s, 1);
    CO_ASSERT(limit.try_acquire());
    auto gave_up = co_await rt::timeout(10ms, limit.acquire());
    EXPECT_FALSE(gave_up);
    // The next reset wakes the stale registration harmlessly; the permit of
    // that period is still there for a real acquirer.
    auto r = co_await rt::timeout(5s, limit.acquire());
    EXPECT_TRUE(r);
  }());
}

TEST(RateLimit, AcquisitionOutlivesTheLimiter) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    Completions done;
    rt::JoinHandle<void> waiter;
    {
      auto limit = RateLimit::create(30ms, 1);
      CO_ASSERT(limit.try_acquire());
      waiter = rt::spawn(acquire_and_record(limit, done));
    }
    auto r = co_await rt::timeout(5s, waiter.join());
    CO_ASSERT(r && *r);
    EXPECT_EQ(done.size(), 1u);
  }());
}

TEST(RateLimit, RacingThreadsNeverExceedTheLimit) {
  constexpr int kTasks = 16;
  constexpr int kEach = 15;
  constexpr std::uint64_t kLimit = 20;
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    const auto period = 40ms;
    const auto created = Clock::now();
    auto limit = RateLimit::create(period, kLimit);
    Completions done;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(rt::spawn([](RateLimit limit, Completions& done) -> Task<void> {
        for (int i = 0; i < kEach; ++i) co_await acquire_and_record(limit, done);
      }(limit, done)));
    }
    // Plain threads take permits without waiting at the same time.
    std::atomic<int> sync_taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          if (limit.try_acquire()) {
            done.add();
            ++sync_taken;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& t : tasks) {
      auto r = co_await rt::timeout(30s, t.join());
      CO_ASSERT(r && *r);
    }
    EXPECT_EQ(done.size(), static_cast<std::size_t>(kTasks * kEach + sync_taken.load()));
    done.expect_paced(created, period, kLimit);
  }());
}

}  // namespace
