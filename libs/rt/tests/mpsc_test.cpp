// mpsc channels: close, drop and cancel while waiting; many producers on
// several threads; no inline resumption of the receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "rt/detail/wait.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"

using namespace std::chrono_literals;
using rt::ChannelErrorKind;
using rt::Task;
using rt::testing::settle;

TEST(Mpsc, LastSenderGoneEndsWaitingReceiverAfterDrain) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    auto tx2 = tx;
    auto receiver = rt::spawn([](rt::mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) {
          EXPECT_EQ(r.error().kind, ChannelErrorKind::Closed);
          EXPECT_EQ(r.error().what(), "channel closed");
          co_return got;
        }
        got.push_back(*r);
      }
    }(std::move(rx)));
    EXPECT_TRUE(tx.send(1));
    co_await settle();  // the receiver is waiting again
    EXPECT_TRUE(tx2.send(2));
    tx = {};
    co_await settle();
    EXPECT_FALSE(receiver.is_finished());  // one sender still lives
    tx2 = {};
    auto got = co_await receiver.join();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, (std::vector<int>{1, 2}));
  }());
}

TEST(Mpsc, ReceiverCloseRefusesSendersButDrainsQueue) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<std::string>(1);
    CO_ASSERT(tx.try_send("queued"));
    // A second sender waits for the slot.
    auto waiting = rt::spawn([](rt::mpsc::Sender<std::string> tx) -> Task<std::string> {
      auto r = co_await tx.send("late");
      co_return r ? std::string("sent") : r.error().value;
    }(tx));
    co_await settle();
    rx.close();
    auto back = co_await waiting.join();
    EXPECT_EQ(back.value(), "late");  // the value came back
    auto t = tx.try_send("after");
    CO_ASSERT(!t);
    EXPECT_EQ(t.error().kind, ChannelErrorKind::Closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ((co_await rx.recv()).value(), "queued");
    auto end = co_await rx.recv();  // a sender lives, but the channel is closed
    CO_ASSERT(!end);
    EXPECT_EQ(end.error().kind, ChannelErrorKind::Closed);
  }());
}

TEST(Mpsc, TrySendFullAndTryRecvEmpty) {
  auto [tx, rx] = rt::mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ChannelErrorKind::Full);
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error().kind, ChannelErrorKind::Empty);
  tx = {};
  EXPECT_EQ(rx.try_recv().error().kind, ChannelErrorKind::Closed);
}

TEST(Mpsc, DroppingReceiverFailsWaitingSenderAndDestroysQueue) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<std::shared_ptr<int>>(1);
    auto item = std::make_shared<int>(1);
    CO_ASSERT(tx.try_send(item));
    auto waiting = rt::spawn([](rt::mpsc::Sender<std::shared_ptr<int>> tx) -> Task<bool> {
      auto r = co_await tx.send(std::make_shared<int>(2));
      co_return r.has_value();
    }(tx));
    co_await settle();
    { auto gone = std::move(rx); }
    EXPECT_EQ(item.use_count(), 1);  // the queued copy was destroyed
    EXPECT_FALSE((co_await waiting.join()).value());
  }());
}

TEST(Mpsc, CancelledSendLetsOtherSendersThrough) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    CO_ASSERT(tx.try_send(0));
    auto first = rt::spawn([](rt::mpsc::Sender<int> tx) -> Task<void> { (void)co_await tx.send(1); }(tx));
    co_await settle();
    auto second = rt::spawn([](rt::mpsc::Sender<int> tx) -> Task<bool> {
      co_return (co_await tx.send(2)).has_value();
    }(tx));
    co_await settle();
    first.abort();
    EXPECT_TRUE((co_await first.join()).error().is(rt::JoinErrorKind::Cancelled));
    EXPECT_EQ((co_await rx.recv()).value(), 0);
    EXPECT_TRUE((co_await second.join()).value());
    EXPECT_EQ((co_await rx.recv()).value(), 2);
    EXPECT_EQ(rx.try_recv().error().kind, ChannelErrorKind::Empty);
  }());
}

// A slot freed by the receiver belongs to the sender that waited for it:
// try_send (and a send that arrives later) cannot barge in before the woken
// sender has run, and waiting senders get in in their order.
TEST(Mpsc, WaitingSendersGetFreedSlotsBeforeNewcomers) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    CO_ASSERT(tx.try_send(0));
    auto send = [](rt::mpsc::Sender<int> tx, int v) -> Task<bool> { co_return (co_await tx.send(v)).has_value(); };
    auto first = rt::spawn(send(tx, 1));
    co_await settle();
    auto second = rt::spawn(send(tx, 2));
    co_await settle();
    for (int expected = 0; expected < 3; ++expected) {
      EXPECT_EQ((co_await rx.recv()).value(), expected);
      // The freed slot is promised to a waiter that has not run yet.
      auto barged = tx.try_send(100 + expected);
      if (expected < 2) {
        EXPECT_FALSE(barged.has_value()) << "try_send took the slot of a waiting sender";
        if (!barged) {
          EXPECT_EQ(barged.error().kind, ChannelErrorKind::Full);
        }
      } else {
        EXPECT_TRUE(barged.has_value());  // nobody waits any more
      }
      co_await settle();
    }
    EXPECT_TRUE((co_await first.join()).value());
    EXPECT_TRUE((co_await second.join()).value());
    EXPECT_EQ((co_await rx.recv()).value(), 102);
  }());
}

// A send raced in a select against other sources: it queues in turn with
// the senders that waited before it, a select that another source wins
// drops its value, and one that leaves with a slot promised to it passes
// the slot on to the next waiting sender.
TEST(Mpsc, SendSourceWaitsInTurnAndPassesOnASlotItDoesNotUse) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    using Item = std::shared_ptr<int>;
    auto [tx, rx] = rt::mpsc::channel<Item>(1);
    CO_ASSERT(tx.try_send(std::make_shared<int>(0)));
    auto [stop_tx, stop_rx] = rt::mpsc::unbounded<int>();
    // Index of the select's winner, or -1 when the send failed.
    auto selecting = [](rt::mpsc::Sender<Item> tx, Item v, rt::mpsc::Receiver<int>* stop) -> Task<int> {
      auto ev = co_await rt::select(tx.send_source(std::move(v)), rt::recv(*stop));
      if (ev.index() == 0 && !std::get<0>(ev)) co_return -1;
      co_return static_cast<int>(ev.index());
    };
    auto plain = [](rt::mpsc::Sender<Item> tx, Item v) -> Task<bool> { co_return (co_await tx.send(v)).has_value(); };

    auto first = rt::spawn(plain(tx, std::make_shared<int>(1)));
    co_await settle();
    auto second = rt::spawn(selecting(tx, std::make_shared<int>(2), &stop_rx));
    co_await settle();
    EXPECT_EQ(*(co_await rx.recv()).value(), 0);
    EXPECT_EQ(*(co_await rx.recv()).value(), 1);  // the plain send waited first
    EXPECT_TRUE((co_await first.join()).value());
    EXPECT_EQ((co_await second.join()).value(), 0);
    EXPECT_EQ(*(co_await rx.recv()).value(), 2);

    // Full again; a select that the other source wins leaves nothing queued.
    CO_ASSERT(tx.try_send(std::make_shared<int>(3)));
    auto dropped = std::make_shared<int>(4);
    auto loser = rt::spawn(selecting(tx, dropped, &stop_rx));
    co_await settle();
    CO_ASSERT(stop_tx.send(0));
    EXPECT_EQ((co_await loser.join()).value(), 1);
    EXPECT_EQ(dropped.use_count(), 1);

    // A slot promised to a select whose abort is already on its way goes to
    // the sender behind it.
    auto promised = std::make_shared<int>(5);
    auto aborted = rt::spawn(selecting(tx, promised, &stop_rx));
    co_await settle();
    auto behind = rt::spawn(plain(tx, std::make_shared<int>(6)));
    co_await settle();
    aborted.abort();
    EXPECT_EQ(*(co_await rx.recv()).value(), 3);  // the slot is promised to `aborted`
    EXPECT_TRUE((co_await aborted.join()).error().is(rt::JoinErrorKind::Cancelled));
    // Bounded: a slot kept by the aborted select would leave it waiting.
    auto went = co_await rt::timeout(10s, behind.join());
    CO_ASSERT(went.has_value());
    EXPECT_TRUE(went->value());
    EXPECT_EQ(*(co_await rx.recv()).value(), 6);
    EXPECT_EQ(promised.use_count(), 1);

    // A closed channel hands the value back.
    CO_ASSERT(tx.try_send(std::make_shared<int>(7)));
    auto refused = rt::spawn(selecting(tx, std::make_shared<int>(8), &stop_rx));
    co_await settle();
    rx.close();
    EXPECT_EQ((co_await refused.join()).value(), -1);
  }());
}

TEST(Mpsc, TimedOutSendDoesNotHoldTheSlot) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    CO_ASSERT(tx.try_send(0));
    auto r = co_await rt::timeout(2ms, tx.send(1));
    EXPECT_FALSE(r);
    EXPECT_EQ((co_await rx.recv()).value(), 0);
    EXPECT_TRUE(tx.try_send(2));
  }());
}

// A wake is posted to the receiver's executor, never run inside send().
TEST(Mpsc, SendDoesNotRunReceiverInline) {
  rt::Runtime runtime(0);  // one thread: anything inline would show at once
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto receiver = rt::spawn([](rt::mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
      (void)co_await rx.recv();
      flag->store(true);
    }(std::move(rx), flag));
    co_await settle();
    CO_ASSERT(tx.send(1));
    EXPECT_FALSE(flag->load());
    co_await receiver.join();
    EXPECT_TRUE(flag->load());
  }());
}

namespace {

template <typename Sender>
Task<void> produce(Sender tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    std::pair<int, int> v{producer, i};
    if constexpr (std::is_same_v<Sender, rt::mpsc::Sender<std::pair<int, int>>>) {
      auto r = co_await tx.send(v);
      EXPECT_TRUE(r);
    } else {
      EXPECT_TRUE(tx.send(v));
      if (i % 64 == 0) co_await rt::sleep(0ms);
    }
  }
}

template <typename Sender>
void many_producers(Sender tx, rt::mpsc::Receiver<std::pair<int, int>> rx) {
  constexpr int kProducers = 8;
  constexpr int kEach = 5000;
  rt::Runtime runtime(4);
  runtime.block_on([](Sender tx, rt::mpsc::Receiver<std::pair<int, int>> rx) -> Task<void> {
    for (int p = 0; p < kProducers; ++p) rt::spawn(produce(tx, p, kEach));
    tx = {};
    std::map<int, int> next;
    int total = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) break;
      auto [p, i] = *r;
      EXPECT_EQ(next[p], i) << "producer " << p << " out of order";
      next[p] = i + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
  }(std::move(tx), std::move(rx)));
}

}  // namespace

TEST(Mpsc, ManyProducersOnSeveralThreadsBounded) {
  auto [tx, rx] = rt::mpsc::channel<std::pair<int, int>>(4);
  many_producers(std::move(tx), std::move(rx));
}

TEST(Mpsc, ManyProducersOnSeveralThreadsUnbounded) {
  auto [tx, rx] = rt::mpsc::unbounded<std::pair<int, int>>();
  many_producers(std::move(tx), std::move(rx));
}

// Senders give up at random moments (timeouts racing with free slots): every
// send that reported success is received exactly once, and nobody hangs.
TEST(Mpsc, SendersTimingOutRaceWithFreedSlots) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    auto sent = std::make_shared<std::atomic<long>>(0);
    rt::JoinSet<void> producers;
    for (int p = 0; p < 6; ++p) {
      producers.spawn([](rt::mpsc::Sender<int> tx, int p, std::shared_ptr<std::atomic<long>> sent) -> Task<void> {
        for (int i = 0; i < 400; ++i) {
          int v = p * 1000 + i;
          auto r = co_await rt::timeout(std::chrono::microseconds(rt::detail::random_below(200)), tx.send(v));
          if (r && r->has_value()) sent->fetch_add(v + 1);
        }
      }(tx, p, sent));
    }
    tx = {};
    long received = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) break;
      received += *r + 1;
      if (rt::detail::random_below(4) == 0) co_await rt::sleep(std::chrono::microseconds(50));
    }
    while (auto r = co_await producers.join_next()) EXPECT_TRUE(r->has_value());
    EXPECT_EQ(received, sent->load());
  }());
}
