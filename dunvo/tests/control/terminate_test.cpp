// The terminate channel between control sessions and the signal watcher.
#include "dunvo/control/terminate.hpp"

#include <gtest/gtest.h>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"

namespace {

namespace terminate = dunvo::control::terminate;
using base::log::Level;
using namespace std::chrono_literals;
constexpr const char* kTerminateTarget = "dunvo::control::terminate";

TEST(Terminate, FirstRequestCompletesTheWait) {
  rt::Runtime runtime(2);
  base::testing::LogCapture log;
  runtime.block_on([](const base::testing::LogCapture& log) -> rt::Task<void> {
    auto [tx, rx] = terminate::channel();
    terminate::Wait wait(std::move(rx));
    // A second sender for the spawned task. `tx` stays alive here, so the wait can only complete
    // through the request and not see its senders vanish.
    auto from_elsewhere = tx;
    // The sender is a parameter because parameters are kept in the coroutine frame. A capture
    // would live in the lambda object, which is gone once this statement ends, perhaps before the
    // task runs.
    auto sender = rt::spawn([](terminate::Sender s) -> rt::Task<void> {
      s.terminate();
      co_return;
    }(from_elsewhere));
    auto r = co_await rt::timeout(60s, wait.wait());
    EXPECT_TRUE(r);
    EXPECT_EQ(log.messages(Level::Info, kTerminateTarget), std::vector<std::string>{"Received a termination signal"});
    co_await sender.join();
  }(log));
}

TEST(Terminate, AllSendersGoneLogsOnceAndNeverCompletes) {
  rt::Runtime runtime(2);
  base::testing::LogCapture log;
  runtime.block_on([](const base::testing::LogCapture& log) -> rt::Task<void> {
    auto [tx, rx] = terminate::channel();
    terminate::Wait wait(std::move(rx));
    { auto gone = std::move(tx); }
    // The wait is left with the other source, however often it is polled.
    for (int i = 0; i < 3; ++i) {
      // Index 1 is the 20ms timer. If the closed channel counted as a completed wait, index 0
      // would win at once.
      auto ev = co_await rt::select(wait.source(), rt::until(rt::Clock::now() + 20ms));
      EXPECT_EQ(ev.index(), 1u);
    }
    // Three polls but one line: the loss of the senders is reported the first time only.
    EXPECT_EQ(log.messages(Level::Debug, kTerminateTarget), std::vector<std::string>{"Termination sender dropped"});
    EXPECT_TRUE(log.messages(Level::Info, kTerminateTarget).empty());
  }(log));
}

TEST(Terminate, SendAfterTheWatcherIsGoneWarnsAndCarriesOn) {
  base::testing::LogCapture log;
  auto [tx, rx] = terminate::channel();
  { terminate::Wait gone(std::move(rx)); }
  // Works without a runtime, and each call warns anew, so two calls give two lines.
  tx.terminate();
  tx.terminate();
  EXPECT_EQ(log.messages(Level::Warn, kTerminateTarget),
            (std::vector<std::string>{"Unable to send termination signal: send failed because receiver is gone",
                                      "Unable to send termination signal: send failed because receiver is gone"}));
}

}  // namespace
