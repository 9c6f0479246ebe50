// The idle queue's lock under more threads than processors: holders are
// preempted and yield inside the lock, so waiters run out of spins and
// sleep on the lock word. Exclusion holds (the plain counter would race,
// which ThreadSanitizer reports) and every sleeper wakes: a forgotten one
// leaves its thread unfinished, which the time limit shows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "servers_pool/server/detail/short_mutex.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using server::detail::ShortMutex;

TEST(ShortMutex, ExcludesAndWakesEverySleeper) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  ShortMutex mu;
  long counter = 0;  // guarded by `mu` alone
  long tried = 0;    // guarded by `mu` alone

  std::mutex done_mu;
  std::condition_variable done_cv;
  int done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 5 == 0 && mu.try_lock()) {
          ++tried;
          mu.unlock();
          continue;
        }
        std::lock_guard lock(mu);
        const long seen = counter;
        // A holder that gives up the processor keeps the others waiting
        // beyond their spins.
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
      std::lock_guard lock(done_mu);
      ++done;
      done_cv.notify_one();
    });
  }
  {
    std::unique_lock lock(done_mu);
    if (!done_cv.wait_for(lock, 120s, [&] { return done == kThreads; })) {
      ADD_FAILURE() << "only " << done << " of " << kThreads << " threads finished: a sleeper was not woken";
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(counter + tried, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
}  // namespace servers_pool
