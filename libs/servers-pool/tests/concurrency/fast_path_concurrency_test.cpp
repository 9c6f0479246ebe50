// Takes and give-backs on the clients' side racing the pool manager: more
// clients than backends on several workers, so that takes keep queueing in
// the manager while other clients give backends back on their own threads.
// A take queued while a give-back slips its backend into the idle queue
// must still be served. Any later give-back would cover for a missed one,
// so the clients come in short bursts: a take missed at the end of a burst
// waits for good, which the time limit shows. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "../manager_harness.hpp"
#include "base/testing/co_assert.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using manager_harness::Harness;
using manager_harness::Pair;
using pool_fixture::shared_c_string;

struct Tally {
  std::atomic<std::size_t> served{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> over_max{0};
};

rt::Task<void> client(handler::PoolHandler handle, rt::AbortHandle task, std::size_t rounds, std::size_t max,
                      std::shared_ptr<const pool::fast_path::Route> route, Tally* tally) {
  const auto user = shared_c_string("alice");
  const auto database = shared_c_string("sales");
  for (std::size_t i = 0; i < rounds; ++i) {
    // Now and then a take the manager must route, whose backend may still
    // come back on this side.
    const StatementKind kind = i % 7 == 3 ? StatementKind::readonly() : StatementKind::master();
    auto taken = co_await rt::timeout(30s, handle.take(kind, user, database, task));
    if (!taken || !*taken) {
      tally->failed.fetch_add(1);
      co_return;
    }
    tally->served.fetch_add(1);
    if (route->shared->connections_count() > max) tally->over_max.fetch_add(1);
    // Released here, on whichever worker this task runs.
  }
}

TEST(FastPathConcurrency, QueuedTakesAreServedWhileClientsGiveBackThemselves) {
  constexpr std::size_t kBursts = 400;
  constexpr std::size_t kClients = 3;
  constexpr std::size_t kRounds = 3;
  constexpr std::size_t kMax = 1;
  rt::Runtime runtime(4);
  Tally tally;
  runtime.block_on([&]() -> rt::Task<void> {
    const auto address = pool_fixture::tcp("127.0.0.1:1");
    Harness h;
    std::vector<Pair> pairs = {{.user = "alice", .idle = kMax, .max = kMax}};
    co_await h.start(address, std::move(pairs), cluster::Cluster(cluster::Cluster::Address{address}));
    const auto snapshot = h.handle->fast_index()->load().first;
    CO_ASSERT(snapshot != nullptr);
    auto route = snapshot->routes.begin()->second;

    for (std::size_t burst = 0; burst < kBursts && tally.failed.load() == 0; ++burst) {
      rt::JoinSet<void> clients;
      for (std::size_t i = 0; i < kClients; ++i) {
        clients.spawn(client(*h.handle, h.client.abort_handle(), kRounds, kMax, route, &tally));
      }
      while (co_await clients.join_next()) {
      }
    }
    // Every backend ends up idle again: none is lost on the way.
    const auto until = rt::Clock::now() + 30s;
    while (route->shared->idle_count() != kMax && rt::Clock::now() < until) co_await rt::sleep(1ms);
    EXPECT_EQ(route->shared->idle_count(), kMax);
    EXPECT_EQ(route->shared->given_away_count(), 0u);
    EXPECT_EQ(h.handle->waiting_takes(), 0u);
    EXPECT_EQ(route->state->waiting.load(), 0u);
    EXPECT_TRUE(co_await h.stop());
  }());
  EXPECT_EQ(tally.failed.load(), 0u);
  EXPECT_EQ(tally.served.load(), kBursts * kClients * kRounds);
  EXPECT_EQ(tally.over_max.load(), 0u);
}

}  // namespace
}  // namespace servers_pool
