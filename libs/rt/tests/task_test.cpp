// Tasks, task sets, the runtime, timeouts, blocking work and signals: main
// paths and the edges that matter (abort, drop and shutdown while waiting).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"

using namespace std::chrono_literals;
using rt::ChannelErrorKind;
using rt::Task;
using rt::testing::settle;

namespace {

Task<int> answer() { co_return 42; }

// Returns -1 if the channel closes first. The receiver is a by-value parameter and so lives in the
// coroutine's frame: destroying the frame closes the channel, which the tests observe through the
// sender they keep.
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
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto h = rt::spawn(waits_forever(std::move(rx)));
    // Lets the task run up to its recv() first, so that the abort meets a waiting task and not one
    // that has yet to start.
    co_await settle();
    h.abort();
    h.abort();  // twice is harmless
    auto r = co_await h.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().is(rt::JoinErrorKind::Cancelled));
    // The receiver went with the task: the channel is closed for senders.
    auto s = tx.try_send(1);
    CO_ASSERT(!(s));
    EXPECT_EQ(s.error().kind, ChannelErrorKind::Closed);
    EXPECT_EQ(s.error().value, 1);
  }());
}

TEST(Task, AbortOfFinishedTaskIsHarmless) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto h = rt::spawn(answer());
    // Taken before the join, so that both ways to abort are tried on a task that has ended and
    // whose result has already been collected.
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
    // The unreachable co_return makes this lambda a coroutine. Without it the lambda would be a
    // plain function and would throw in the caller, before spawn had a task to run.
    auto h = rt::spawn([]() -> Task<int> {
      throw std::runtime_error("boom");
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
    // With room for two strings and a hundred to send, the producer depends on the receiver to
    // free slots, so both the waiting and the waking of senders are used.
    auto [tx, rx] = rt::mpsc::channel<std::string>(2);
    auto producer = rt::spawn([](rt::mpsc::Sender<std::string> tx) -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto r = co_await tx.send(std::to_string(i));
        EXPECT_TRUE(r);
      }
    }(tx));
    // Drops the test's own sender, which leaves the producer's copy as the last one. Otherwise the
    // recv() after the loop would wait forever instead of reporting Closed.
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
      // The pause gives the receiver time to start waiting, so that the drop has to wake it and is
      // not merely noticed on arrival.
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
    // The recv() that timed out must leave no waiter behind; one that stayed registered could take
    // the 7 sent next, and the second recv() would miss it.
    auto r = co_await rt::timeout(5ms, rx.recv());
    EXPECT_FALSE(r);
    CO_ASSERT(tx.send(7));
    auto r2 = co_await rt::timeout(30s, rx.recv());
    CO_ASSERT(r2);
    EXPECT_EQ(r2->value(), 7);
  }());
}

TEST(Runtime, ShutdownDropsWaitingTasksAndJoinersSeeCancelled) {
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  // The handle and the sender are declared outside the block so that they outlive the runtime and
  // can be asked about the task after it is gone.
  rt::JoinHandle<int> h;
  {
    rt::Runtime runtime(2);
    h = runtime.spawn(waits_forever(std::move(rx)));
    runtime.block_on(settle());
    EXPECT_TRUE(runtime.shutdown_timeout(1s));
  }
  // The task's frame (and the receiver in it) is gone; nothing leaks.
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, BlockOnRethrowsAndRunsWithoutWorkers) {
  rt::Runtime runtime(0);
  EXPECT_EQ(runtime.block_on(answer()), 42);
  // The co_return matters here too: in a plain lambda the exception would come from the call
  // itself, and EXPECT_THROW would pass even if block_on did not rethrow anything.
  EXPECT_THROW(runtime.block_on([]() -> Task<void> {
    throw std::runtime_error("x");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Task, AbortFromForeignThreadsWhileTaskRuns) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    for (int round = 0; round < 50; ++round) {
      auto n = std::make_shared<rt::Notify>();
      // The loop has no exit of its own, so only the abort can end the task. It switches between
      // two kinds of wait, and over 50 rounds the abort can land in either of them or while the
      // task is running.
      auto h = rt::spawn([](std::shared_ptr<rt::Notify> n) -> Task<int> {
        for (;;) {
          co_await n->notified();
          co_await rt::sleep(0ms);
        }
      }(n));
      std::thread noise([n] {
        for (int i = 0; i < 100; ++i) n->notify_one();
      });
      std::thread killer([a = h.abort_handle()] { a.abort(); });
      auto r = co_await h.join();
      // Both threads are joined before the assertion, which may leave the coroutine early:
      // destroying a std::thread that is still joinable terminates the process.
      noise.join();
      killer.join();
      CO_ASSERT(!r);
      EXPECT_TRUE(r.error().is(rt::JoinErrorKind::Cancelled));
    }
  }());
}

TEST(Task, AbortBeforeFirstRunReportsCancelled) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto h = rt::spawn([]() -> Task<int> {
      co_await rt::sleep(1h);
      co_return 1;
    }());
    // There is no settle() before this, so the task may not have run at all yet. On two workers it
    // may also have reached its sleep; the result must be Cancelled in both cases.
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().is(rt::JoinErrorKind::Cancelled));
    EXPECT_EQ(r.error().what(), "task was cancelled");
  }());
}

TEST(JoinSet, JoinsInOrderOfEndingAndAbortAll) {
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    rt::JoinSet<int> set;
    // Each task waits for its own gate, so the test decides which one ends next.
    std::vector<rt::oneshot::Sender<int>> gates;
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = rt::oneshot::channel<int>();
      gates.push_back(std::move(tx));
      set.spawn([](rt::oneshot::Receiver<int> rx) -> Task<int> { co_return (co_await rx.recv()).value(); }(
          std::move(rx)));
    }
    // Only the task whose gate was just opened can end, so join_next() must yield 2, 0, 1. A set
    // that joined in the order of spawning would wait for task 0 first and hang.
    for (int i : {2, 0, 1}) {
      CO_ASSERT(gates[i].send(i));
      auto r = co_await set.join_next();
      CO_ASSERT(r.has_value());
      EXPECT_EQ(r->value(), i);
    }
    EXPECT_FALSE((co_await set.join_next()).has_value());  // empty

    for (int i = 0; i < 3; ++i) {
      set.spawn([]() -> Task<int> {
        co_await rt::sleep(1h);
        co_return 0;
      }());
    }
    // Aborted tasks stay in the set until they are joined: the loop below still gets one Cancelled
    // result for each of the three before the set reports that it is empty.
    set.abort_all();
    int cancelled = 0;
    while (auto r = co_await set.join_next()) cancelled += r->error().is(rt::JoinErrorKind::Cancelled);
    EXPECT_EQ(cancelled, 3);
  }());
}

TEST(JoinSet, DroppingTheSetAbortsItsTasks) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto [alive, ended] = rt::oneshot::channel<int>();  // dropped with the task's frame
    {
      // The inner block makes the set's destructor the only thing that can stop the task; nothing
      // here calls abort_all() or joins it.
      rt::JoinSet<void> set;
      set.spawn([](rt::mpsc::Receiver<int> rx, rt::oneshot::Sender<int> alive) -> Task<void> {
        (void)alive;
        (void)co_await rx.recv();
      }(std::move(rx), std::move(alive)));
      co_await settle();
    }
    // Nothing is ever sent through `alive`, so Closed can only mean that the sender was destroyed
    // along with the task's frame.
    EXPECT_EQ((co_await ended.recv()).error().kind, ChannelErrorKind::Closed);
    EXPECT_TRUE(tx.is_closed());  // the aborted task dropped its receiver
  }());
}

TEST(Blocking, ResultExceptionAndTimeLimit) {
  rt::Runtime runtime(2, 2);
  runtime.block_on([]() -> Task<void> {
    // Read before the first co_await, so that it names the thread that asked for the blocking job.
    auto caller = std::this_thread::get_id();
    auto id = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, caller);
    bool threw = false;
    try {
      // The exception is thrown on a blocking thread and has to come out of the co_await in this
      // coroutine, with its type and text kept.
      co_await rt::spawn_blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "disk";
    }
    EXPECT_TRUE(threw);
    // The job ends only when the test lets it, so the limit fires first
    // however late its timer runs.
    auto release = std::make_shared<std::promise<void>>();
    auto job = [released = release->get_future().share()] {  // named: see the g++ 12 note in blocking.hpp
      released.wait_for(60s);
      return 1;
    };
    auto slow = co_await rt::timeout(5ms, rt::spawn_blocking(std::move(job)));
    // Frees the job, which outlived its timeout, so that it does not sit out its own limit of 60
    // seconds.
    release->set_value();
    EXPECT_FALSE(slow);
  }());
}

TEST(Runtime, ShutdownGivesUpOnStuckBlockingWork) {
  rt::Runtime runtime(1, 1);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  runtime.spawn([](std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::promise<void>> started) -> Task<void> {
    // The job shares ownership of both objects, because it is still running when shutdown gives up
    // on it and must not depend on the frame of the task that started it.
    auto job = [release, started] {  // named: see the g++ 12 note in blocking.hpp
      started->set_value();
      while (!release->load()) std::this_thread::sleep_for(1ms);
    };
    co_await rt::spawn_blocking(std::move(job));
  }(release, started));
  // Waits until the job is really running. A shutdown that came earlier could find it not yet
  // started, and then nothing would be stuck.
  running.wait();
  EXPECT_FALSE(runtime.shutdown_timeout(20ms));
  // Ends the job's loop, which has no other way out, so that its thread can finish.
  release->store(true);
}

// A process may exit right after the shutdown: the blocking threads' own
// thread-local state must be gone by then (OpenSSL frees its error queue at
// thread exit; a thread still exiting raced the exit-time clean-up and
// leaked it). The slow destructor widens that window.
TEST(Runtime, ShutdownWaitsUntilBlockingThreadsHaveEnded) {
  // Static because a local class cannot use the function's automatic variables, and because the
  // destructor that sets it runs on another thread.
  static std::atomic<bool> destroyed{false};
  struct SlowLocal {
    ~SlowLocal() {
      std::this_thread::sleep_for(200ms);
      destroyed = true;
    }
  };
  rt::Runtime runtime(1, 1);
  runtime.block_on([]() -> Task<void> {
    auto job = [] {  // named: see the g++ 12 note in blocking.hpp
      // Constructed when the job first passes here, on the blocking thread, but destroyed only
      // when that thread exits. The job's result is therefore back long before `destroyed` is set.
      thread_local SlowLocal local;
      (void)&local;
    };
    co_await rt::spawn_blocking(std::move(job));
  }());
  // The limit is far above the destructor's 200 ms, so success must mean that the thread has
  // ended. A shutdown that waited only for the jobs would return with `destroyed` still false.
  EXPECT_TRUE(runtime.shutdown_timeout(60s));
  EXPECT_TRUE(destroyed.load());
}

TEST(Signal, DeliversRaisedSignal) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    // The stream has to exist before the signal is raised, since the default action of SIGUSR1
    // ends the process.
    rt::SignalStream usr1({SIGUSR1});
    std::raise(SIGUSR1);  // queued until recv
    auto r = co_await rt::timeout(5s, usr1.recv());
    CO_ASSERT(r.has_value());
    EXPECT_EQ(*r, SIGUSR1);
  }());
}

TEST(Time, TimeoutPassesValueAndExceptionAndOuterAbort) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto ok = co_await rt::timeout(30s, answer());
    EXPECT_EQ(ok.value(), 42);
    bool threw = false;
    try {
      (void)co_await rt::timeout(30s, []() -> Task<int> {
        throw std::logic_error("inner");
        co_return 0;
      }());
    } catch (const std::logic_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // Aborting a task that waits inside a timeout cancels it, not "elapsed".
    auto h = rt::spawn([]() -> Task<int> {
      // If the abort were mistaken for an elapsed limit, the task would go on and return 2, and
      // the join below would get a value instead of an error.
      auto r = co_await rt::timeout(1h, rt::sleep(1h));
      co_return r ? 1 : 2;
    }());
    co_await settle();
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().is(rt::JoinErrorKind::Cancelled));
  }());
}

// Handles without a task (default-made, moved-from) answer instead of
// dereferencing nothing; a moved-from set is empty and can be used again.
TEST(Task, EmptyHandlesAndSetsReportClosedAndEmpty) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    rt::JoinHandle<int> none;
    auto joined = co_await none.join();
    CO_ASSERT(!joined.has_value());
    EXPECT_TRUE(joined.error().is(rt::JoinErrorKind::Closed));
    none.abort();
    EXPECT_TRUE(none.is_finished());

    rt::JoinSet<int> first;
    first.spawn(answer());
    // The spawned task moves along with the set, so `second` now owns it and `first` has nothing
    // left to join.
    rt::JoinSet<int> second = std::move(first);
    EXPECT_FALSE((co_await first.join_next()).has_value());  // empty at once
    // Must not reach the task that moved to `second`; the 42 joined from there at the end shows
    // that it was left alone.
    first.abort_all();
    first.spawn(answer());
    auto again = co_await first.join_next();
    CO_ASSERT(again.has_value() && again->has_value());
    EXPECT_EQ(**again, 42);
    auto moved = co_await second.join_next();
    CO_ASSERT(moved.has_value() && moved->has_value());
    EXPECT_EQ(**moved, 42);
  }());
}

// A shutdown drops tasks whose frames own task sets: unwinding them aborts
// their children while the context is being destroyed, which must post
// nothing into it.
TEST(Runtime, ShutdownUnwindsTasksThatOwnTaskSets) {
  auto parent = [](std::shared_ptr<std::atomic<int>> started) -> Task<void> {
    rt::JoinSet<void> children;
    for (int i = 0; i < 4; ++i) {
      children.spawn([](std::shared_ptr<std::atomic<int>> started) -> Task<void> {
        started->fetch_add(1);
        co_await rt::sleep(std::chrono::hours(1));
      }(started));
    }
    co_await rt::sleep(std::chrono::hours(1));
  };
  // With no workers the tasks can run only on the thread inside block_on; with one or three they
  // also run on, and are dropped from, other threads.
  for (int workers : {0, 1, 3}) {
    rt::Runtime runtime(static_cast<std::size_t>(workers));
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::JoinHandle<void>> parents;
    // Everything comes in as parameters and not as captures, so the coroutine's frame holds it and
    // does not rely on the lambda object.
    runtime.block_on([](rt::Runtime& runtime, decltype(parent) make, std::shared_ptr<std::atomic<int>> started,
                        std::vector<rt::JoinHandle<void>>& parents) -> Task<void> {
      // Eight parents with four children each make the 32 starts awaited below, so every set is
      // filled when the shutdown begins. The sleep in that wait gives up the thread, without which
      // the tasks could not run when there are no workers.
      for (int i = 0; i < 8; ++i) parents.push_back(runtime.spawn(make(started)));
      while (started->load() < 32) co_await rt::sleep(1ms);
    }(runtime, parent, started, parents));
    EXPECT_TRUE(runtime.shutdown_timeout(5s));
    // The handles outlive the shutdown and must report an end for each parent, although none of
    // them got through its hour of sleep.
    for (auto& p : parents) EXPECT_TRUE(p.is_finished());
  }
}
