// oneshot, watch and Notify.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/testing/co_assert.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"

using namespace std::chrono_literals;
using rt::ChannelErrorKind;
using rt::Task;
using rt::testing::settle;

TEST(Oneshot, SendToGoneReceiverHandsValueBack) {
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("reply");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reply");
}

TEST(Oneshot, CancelledRecvLeavesValueForNextRecv) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_FALSE(co_await rt::timeout(1ms, rx.recv()));
    EXPECT_EQ(rx.try_recv().error().kind, ChannelErrorKind::Empty);
    CO_ASSERT(tx.send(5));
    EXPECT_EQ((co_await rx.recv()).value(), 5);
    // Taken once: a second receive reports Closed.
    EXPECT_EQ((co_await rx.recv()).error().kind, ChannelErrorKind::Closed);
  }());
}

TEST(Oneshot, ValueCrossesThreads) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto [tx, rx] = rt::oneshot::channel<int>();
      rt::spawn([](rt::oneshot::Sender<int> tx, int i) -> Task<void> {
        (void)tx.send(i);
        co_return;
      }(std::move(tx), i));
      EXPECT_EQ((co_await rx.recv()).value(), i);
    }
  }());
}

TEST(Oneshot, RenewReadiesAFinishedExchangeOnly) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::oneshot::channel<int>();
    // Under way: the sender is still there.
    EXPECT_FALSE(rx.renew().has_value());
    CO_ASSERT(tx.send(1));
    // Sent but not received: the value would be lost.
    EXPECT_FALSE(rx.renew().has_value());
    EXPECT_EQ((co_await rx.recv()).value(), 1);
    auto again = rx.renew();
    CO_ASSERT(again.has_value());
    EXPECT_FALSE(again->is_closed());
    // The renewed slot carries a second exchange, across threads.
    rt::spawn([](rt::oneshot::Sender<int> tx) -> Task<void> {
      (void)tx.send(2);
      co_return;
    }(std::move(*again)));
    EXPECT_EQ((co_await rx.recv()).value(), 2);
    // A sender dropped without sending ends an exchange too: the receiver
    // sees Closed, and the slot can be renewed once more.
    auto third = rx.renew();
    CO_ASSERT(third.has_value());
    third.reset();
    EXPECT_EQ((co_await rx.recv()).error().kind, ChannelErrorKind::Closed);
    EXPECT_TRUE(rx.renew().has_value());
  }());
}

TEST(Watch, ChangedSeenAndCoalescing) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::watch::channel<int>(0);
    EXPECT_FALSE(rx.has_changed().value());
    EXPECT_FALSE(co_await rt::timeout(1ms, rx.changed()));  // initial value counts as seen
    tx.send_replace(1);
    tx.send_replace(2);
    EXPECT_TRUE(rx.has_changed().value());
    auto other = rx;  // a copy starts with the same seen version
    CO_ASSERT(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed().value());  // two sends, one change
    EXPECT_TRUE(other.has_changed().value());
    EXPECT_EQ(other.borrow_and_update(), 2);
    EXPECT_FALSE(other.has_changed().value());
    other.mark_changed();
    EXPECT_TRUE(other.has_changed().value());
  }());
}

TEST(Watch, WaitersWakeOnSendAndOnSenderGone) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::watch::channel<std::string>("a");
    rt::JoinSet<int> set;
    for (int i = 0; i < 4; ++i) {
      set.spawn([](rt::watch::Receiver<std::string> rx) -> Task<int> {
        int changes = 0;
        for (;;) {
          auto r = co_await rx.changed();
          if (!r) {
            EXPECT_EQ(r.error().kind, ChannelErrorKind::Closed);
            co_return changes;
          }
          ++changes;
          EXPECT_EQ(rx.borrow(), "b");
        }
      }(rx));
    }
    co_await settle();
    tx.send_replace("b");
    co_await settle();
    tx = {};
    while (auto r = co_await set.join_next()) EXPECT_EQ(r->value(), 1);
  }());
}

TEST(Watch, SendFailsWithoutReceiversButSendReplaceStores) {
  auto [tx, rx] = rt::watch::channel<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 2);
  EXPECT_EQ(tx.borrow(), 1);
  EXPECT_EQ(tx.send_replace(3), 1);
  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), 3);
  EXPECT_FALSE(late.has_changed().value());
}

TEST(Watch, SenderSeesTheLastReceiverGo) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::watch::channel<int>(0);
    auto copy = rx;
    // Receivers alive: the wait loses to a deadline and takes nothing.
    auto early = co_await rt::select(tx.closed_source(), rt::until(rt::Clock::now() + 5ms));
    EXPECT_EQ(early.index(), 1u);

    std::atomic<bool> closed{false};
    auto waiter = rt::spawn([](rt::watch::Sender<int> tx, std::atomic<bool>* closed) -> Task<rt::watch::Sender<int>> {
      co_await tx.closed();
      closed->store(true);
      co_return std::move(tx);
    }(std::move(tx), &closed));
    { auto gone = std::move(rx); }
    co_await settle();
    EXPECT_FALSE(closed.load());  // one receiver is left
    rt::spawn([](rt::watch::Receiver<int>) -> Task<void> { co_return; }(std::move(copy)));
    auto back = co_await rt::timeout(10s, waiter.join());
    CO_ASSERT(back.has_value() && back->has_value());
    EXPECT_TRUE(closed.load());
    // Already closed: at once, also for a sender that holds nothing.
    co_await (*back)->closed();
    co_await rt::watch::Sender<int>{}.closed();
  }());
}

TEST(Notify, OnePermitIsStored) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    rt::Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
    EXPECT_TRUE(co_await rt::timeout(30s, n.notified()));
    EXPECT_FALSE(co_await rt::timeout(2ms, n.notified()));
    n.notify_waiters();  // nobody waits: stores nothing
    EXPECT_FALSE(co_await rt::timeout(2ms, n.notified()));
  }());
}

TEST(Notify, NotifyWaitersWakesEveryWaiter) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto n = std::make_shared<rt::Notify>();
    auto [started_tx, started_rx] = rt::mpsc::unbounded<int>();
    rt::JoinSet<void> set;
    for (int i = 0; i < 5; ++i) {
      set.spawn([](std::shared_ptr<rt::Notify> n, rt::mpsc::UnboundedSender<int> started) -> Task<void> {
        CO_ASSERT(started.send(0));
        co_await n->notified();
      }(n, started_tx));
    }
    // One worker thread: a waiter's start is seen only after that waiter has
    // run on to its wait and suspended there.
    for (int i = 0; i < 5; ++i) CO_ASSERT((co_await rt::timeout(30s, started_rx.recv())).has_value());
    n->notify_waiters();
    int done = 0;
    while (auto r = co_await rt::timeout(30s, set.join_next())) {
      if (!*r) break;
      EXPECT_TRUE((*r)->has_value());
      ++done;
    }
    EXPECT_EQ(done, 5);
  }());
}

// A waiter picked by notify_one that leaves without using the notification
// (another select source won) passes it to the next waiter.
TEST(Notify, UnusedNotificationIsPassedOn) {
  rt::Runtime runtime(0);  // one thread: the order below is exact
  runtime.block_on([]() -> Task<void> {
    for (int round = 0; round < 50; ++round) {
      auto n = std::make_shared<rt::Notify>();
      auto [tx, rx] = rt::mpsc::unbounded<int>();
      auto first = rt::spawn([](std::shared_ptr<rt::Notify> n, rt::mpsc::Receiver<int> rx) -> Task<bool> {
        auto ev = co_await rt::select(rt::notified(*n), rt::recv(rx));
        co_return ev.index() == 0;  // true: it used the notification
      }(n, std::move(rx)));
      co_await settle();
      auto second = rt::spawn([](std::shared_ptr<rt::Notify> n) -> Task<void> { co_await n->notified(); }(n));
      co_await settle();
      // Both sources of the first waiter become ready before it runs.
      CO_ASSERT(tx.send(1));
      n->notify_one();
      bool first_used = (co_await first.join()).value();
      if (first_used) {
        co_await settle();
        EXPECT_FALSE(second.is_finished()) << "round " << round;
        second.abort();
        (void)co_await second.join();
      } else {
        EXPECT_TRUE(co_await rt::timeout(30s, second.join())) << "round " << round;
      }
    }
  }());
}
