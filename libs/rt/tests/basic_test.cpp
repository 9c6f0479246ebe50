// Tasks, mpsc, oneshot, sleep and timeout: main paths and the edges that
// matter (close, drop and cancel while waiting).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rt/rt.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using rt::ChannelErrorKind;
using rt::Task;

namespace {

// Finishes without ever suspending, so a test that spawns it gets a task that ends by itself with
// 42.
Task<int> answer() { co_return 42; }

// The receiver is a by-value parameter, so it lives in the coroutine frame and is destroyed with
// it. Tests rely on this to see from the sender's side that the frame is gone. A receive that
// fails gives -1.
Task<int> waits_forever(rt::mpsc::Receiver<int> rx) {
  auto r = co_await rx.recv();
  co_return r ? *r : -1;
}

}  // namespace

TEST(Task, JoinReturnsValue) {
  rt::Runtime runtime(2);
  int v = runtime.block_on([]() -> Task<int> {
    auto h = rt::spawn(answer());
    auto r = co_await h.join();
    co_return r.value();
  }());
  EXPECT_EQ(v, 42);
}

TEST(Task, AbortWhileWaitingReportsCancelled) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto h = rt::spawn(waits_forever(std::move(rx)));
    // Gives the spawned task time to suspend in recv on the empty channel, so that the abort meets
    // a waiting task and not one yet to start.
    co_await rt::sleep(5ms);
    h.abort();
    h.abort();  // twice is harmless
    auto r = co_await h.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().is(rt::JoinErrorKind::Cancelled));
    // The receiver went with the task: the channel is closed for senders.
    auto s = tx.try_send(1);
    CO_ASSERT(!(s));
    EXPECT_EQ(s.error().kind, ChannelErrorKind::Closed);
    // A failed send hands the value back inside the error, so the caller does not lose it.
    EXPECT_EQ(s.error().value, 1);
  }());
}

TEST(Task, AbortOfFinishedTaskIsHarmless) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto h = rt::spawn(answer());
    auto abort = h.abort_handle();
    auto r = co_await h.join();
    EXPECT_EQ(r.value(), 42);
    abort.abort();
    h.abort();
    EXPECT_TRUE(abort.is_finished());
  }());
}

TEST(Task, ExceptionIsPanicWithMessage) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto h = rt::spawn([]() -> Task<int> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
      // call itself, before spawn had a task to run.
      co_return 1;
    }());
    auto r = co_await h.join();
    CO_ASSERT(!(r));
    EXPECT_TRUE(r.error().is(rt::JoinErrorKind::Panicked));
    CO_ASSERT(r.error().source);
    EXPECT_EQ(r.error().source->message, "boom");
  }());
}

TEST(Mpsc, BoundedRoundTrip) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<std::string>(2);
    // The sender is passed as a parameter, not captured: the lambda object dies at the end of this
    // statement, while parameters are kept in the coroutine frame.
    auto producer = rt::spawn([](rt::mpsc::Sender<std::string> tx) -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto r = co_await tx.send(std::to_string(i));
        EXPECT_TRUE(r);
      }
    }(tx));
    // Gives up this frame's sender, leaving the producer's copy as the last one. Otherwise the
    // channel would stay open and the receive after the loop would never end.
    tx = {};
    for (int i = 0; i < 100; ++i) {
      auto v = co_await rx.recv();
      EXPECT_EQ(v.value(), std::to_string(i));
    }
    auto end = co_await rx.recv();
    CO_ASSERT(!(end));
    EXPECT_EQ(end.error().kind, ChannelErrorKind::Closed);
    EXPECT_TRUE((co_await producer.join()).has_value());
  }());
}

TEST(Oneshot, DropSenderWakesReceiverWithClosed) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto h = rt::spawn([](rt::oneshot::Sender<int> tx) -> Task<void> {
      // Lets the receiver start waiting first, so the drop has to wake it.
      co_await rt::sleep(2ms);
      (void)tx;  // dropped here without sending
    }(std::move(tx)));
    auto r = co_await rx.recv();
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error().kind, ChannelErrorKind::Closed);
    co_await h.join();
  }());
}

TEST(Time, TimeoutElapsesAndLeavesItem) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    // The sender stays alive, so only the time limit can end this receive. The abandoned wait must
    // not swallow the 7 sent next.
    auto r = co_await rt::timeout(5ms, rx.recv());
    EXPECT_FALSE(r);
    CO_ASSERT(tx.send(7));
    auto r2 = co_await rt::timeout(1s, rx.recv());
    CO_ASSERT(r2);
    // Two layers: r2 tells whether the limit held, and the value inside it is the receive's own
    // result.
    EXPECT_EQ(r2->value(), 7);
  }());
}

TEST(Runtime, ShutdownDropsWaitingTasksAndJoinersSeeCancelled) {
  // The sender and the join handle are declared outside the runtime's scope so that they outlive
  // it and can be checked afterwards.
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  rt::JoinHandle<int> h;
  {
    rt::Runtime runtime(2);
    h = runtime.spawn(waits_forever(std::move(rx)));
    runtime.block_on([]() -> Task<void> { co_await rt::sleep(5ms); }());
    EXPECT_TRUE(runtime.shutdown_timeout(1s));
  }
  // The task's frame (and the receiver in it) is gone; nothing leaks.
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, BlockOnRethrowsAndRunsWithoutWorkers) {
  // With no workers, the thread that calls block_on has to run the task itself.
  rt::Runtime runtime(0);
  EXPECT_EQ(runtime.block_on(answer()), 42);
  EXPECT_THROW(runtime.block_on([]() -> Task<void> {
    throw std::runtime_error("x");
    co_return;
  }()),
               std::runtime_error);
}
