#include "base/ring_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {
using base::RingQueue;

std::vector<int> drain(RingQueue<std::unique_ptr<int>>& q) {
  std::vector<int> out;
  while (!q.empty()) out.push_back(*q.pop_front());
  return out;
}

// Growth while the live items wrap around the end of the buffer must keep
// their order; a mistake there reorders a channel or an idle list.
TEST(RingQueue, KeepsOrderWhenGrowingAcrossTheWrap) {
  RingQueue<std::unique_ptr<int>> q;
  EXPECT_EQ(q.capacity(), 0u);
  for (int i = 0; i < 6; ++i) q.push_back(std::make_unique<int>(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*q.pop_front(), i);
  for (int i = 6; i < 14; ++i) q.push_back(std::make_unique<int>(i));  // wraps, then grows
  EXPECT_EQ(q.capacity(), 16u);
  EXPECT_EQ(q.size(), 9u);
  EXPECT_EQ(*q.front(), 5);
  EXPECT_EQ(*q[8], 13);
  EXPECT_EQ(drain(q), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(RingQueue, SteadyStateReusesItsSlots) {
  RingQueue<std::unique_ptr<int>> q(10);
  EXPECT_EQ(q.capacity(), 16u);
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 16; ++i) q.push_back(std::make_unique<int>(i));
    EXPECT_EQ(drain(q).size(), 16u);
  }
  EXPECT_EQ(q.capacity(), 16u);
}

// Items still queued are destroyed with the queue or handed over by a move
// (the sanitizer build reports a leak or a double destruction).
TEST(RingQueue, MoveHandsOverAndDestructionFreesWhatIsLeft) {
  RingQueue<std::unique_ptr<int>> a;
  for (int i = 0; i < 3; ++i) a.push_back(std::make_unique<int>(i));
  RingQueue<std::unique_ptr<int>> b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);
  RingQueue<std::unique_ptr<int>> c;
  c.push_back(std::make_unique<int>(9));
  c = std::move(b);
  EXPECT_EQ(drain(c), (std::vector<int>{0, 1, 2}));
  c.push_back(std::make_unique<int>(4));
  a.push_back(std::make_unique<int>(5));  // a moved-from queue is usable again
  EXPECT_EQ(*a.front(), 5);
}

}  // namespace
