// The cancel channel between a client's cancel connections and its session:
// who waits for what, and that no requester is left waiting when the
// session's flag and the requests race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "relay/cancel_signal.hpp"

namespace relay {
namespace {

bool closed(CancelDone& done) {
  auto r = done.try_recv();
  return !r && r.error().kind == rt::ChannelErrorKind::Closed;
}

TEST(CancelSignal, ARequestWaitsOnlyWhileTheSessionLooksAtItsSignals) {
  auto [tx, rx] = cancel_channel();

  // Between exchanges: nothing to wait for; the next batch drops it.
  EXPECT_FALSE(tx.send().has_value());
  rx.watch();
  EXPECT_FALSE(rx.signals().try_recv().has_value());

  // During an exchange: the requester waits until the session is done with
  // the signal (a forward), and no longer.
  auto done = tx.send();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(closed(*done));
  // A second request while the first waits adds nothing.
  EXPECT_FALSE(tx.send().has_value());
  {
    auto signal = rx.signals().try_recv();
    ASSERT_TRUE(signal.has_value());
    EXPECT_FALSE(closed(*done));
  }
  EXPECT_TRUE(closed(*done));

  // One that the exchange never took is answered when it ends.
  auto left = tx.send();
  ASSERT_TRUE(left.has_value());
  rx.unwatch();
  EXPECT_TRUE(closed(*left));
  EXPECT_FALSE(tx.send().has_value());

  // A session that is gone: nothing to wait for.
  rx.watch();
  auto pending = tx.send();
  ASSERT_TRUE(pending.has_value());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(closed(*pending));
  EXPECT_FALSE(tx.send().has_value());
}

// Requests race the session's exchanges: each request either comes back
// with nothing to wait for or is answered, never left waiting.
TEST(CancelSignal, NoRequesterIsLeftWaitingWhenRequestsRaceExchanges) {
  auto [tx, rx] = cancel_channel();
  std::atomic<bool> stop{false};
  std::thread session([&, receiver = std::move(rx)]() mutable {
    for (unsigned i = 0; !stop.load(); ++i) {
      receiver.watch();
      // Some exchanges forward what came; the others leave it to the end.
      if (i % 3 == 0) (void)receiver.signals().try_recv();
      receiver.unwatch();
    }
  });
  int waited = 0;
  int unanswered = 0;
  // Until enough requests met an exchange (a bound only on a hang).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; (i < 20'000 || waited < 200) && std::chrono::steady_clock::now() < give_up; ++i) {
    auto done = tx.send();
    if (!done) continue;
    ++waited;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!closed(*done) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    if (!closed(*done)) ++unanswered;
  }
  stop.store(true);
  session.join();
  EXPECT_EQ(unanswered, 0);
  EXPECT_GE(waited, 200);
}

}  // namespace
}  // namespace relay
