// The retry back-off: the wait formula with a seeded random source, which
// failures wait, retry at once or give up, the log lines of a retry; the
// random spread; and abortable attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "base/duration.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "servers_pool/back_off.hpp"
#include "servers_pool/futures_util/abort.hpp"
#include "servers_pool/randomness.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::back_off::BackOff;
using servers_pool::back_off::BackOffConfig;
using servers_pool::back_off::GiveUp;
using servers_pool::back_off::RetryNow;
using servers_pool::back_off::WaitAndRetry;
using servers_pool::randomness::Rng;
using servers_pool::server::establish::Error;
using servers_pool::server::establish::ErrorKind;
using Level = base::log::Level;

// The source is taken while io still holds the error; only then is io moved into transport.
// Without io the source is null and transport stays empty, which stands for a failure that did not
// come from the socket.
Error failure(ErrorKind kind, std::optional<base::IoError> io) {
  Error e(kind, "Connection establish error", io ? io->as_source() : nullptr);
  e.transport = std::move(io);
  return e;
}
// The plain failure that waits; the tests of wait lengths use it so that only the configuration
// and the random source vary.
Error refused() { return failure(ErrorKind::ConnectionEstablish, base::io_error_from_errno(ECONNREFUSED)); }
// The server's error response to the login, with its SQLSTATE.
Error login_refused(ErrorKind kind, const char* sqlstate) {
  // No transport error is set, so the decision can rest only on the kind and the SQLSTATE.
  Error e(kind, "Login error");
  // Six bytes are the five characters of the code and the literal's closing NUL, so sqlstate must
  // be exactly five characters long.
  e.refusal = postgre_sql_errors_generated::ErrorCode::from_bytes(std::string_view(sqlstate, 6));
  EXPECT_TRUE(e.refusal) << sqlstate;
  return e;
}

// The expected base after failure n is min + (max - min) * n / (max_wait_at - 1), held at max. For
// {5, 1s, 20s} the step is 19s / 4 = 4.75s, which gives 5.75s, 10.5s, 15.25s and then 20s from the
// fourth failure on. With the largest max_wait_at the step is far below a nanosecond, so the wait
// stays at 1s.
TEST(BackOffWait, GrowsLinearlyToTheMaximum) {
  struct Case {
    BackOffConfig config;
    std::vector<std::chrono::nanoseconds> waits;  // after failures 1, 2, ...
  };
  const Case cases[] = {
      {{5, 1s, 20s}, {5750ms, 10500ms, 15250ms, 20s, 20s, 20s}},
      {{0, 1s, 20s}, {20s, 20s, 20s}},
      {{1, 1s, 20s}, {20s, 20s}},  // no growth to spread: the maximum at once
      {{2, 1s, 4s}, {4s, 4s, 4s}},
      {{3, 2s, 2s}, {2s, 2s}},
      {{3, 5s, 1s}, {5s, 5s}},  // a maximum below the minimum is the minimum
      {{std::numeric_limits<std::uint64_t>::max(), 1s, 20s}, {1s, 1s}},
  };
  for (const auto& c : cases) {
    // One back-off lives through all failures of a case, since the growth comes from its attempt
    // count.
    BackOff b(c.config);
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      Rng rng(7);
      auto d = b.handle(refused(), rng);
      ASSERT_TRUE(std::holds_alternative<WaitAndRetry>(d));
      // The base is compared exactly; the returned wait adds a random part, so it is only held
      // between the base and 2999ms above it.
      EXPECT_EQ(b.base_wait(), c.waits[i]) << "max_wait_at " << c.config.max_wait_at << " failure " << i + 1;
      const auto wait = std::get<WaitAndRetry>(d).wait;
      EXPECT_GE(wait, b.base_wait());
      EXPECT_LE(wait, b.base_wait() + 2999ms);
    }
  }
}

// With max_wait_at 2 the first failure already reaches the maximum, here the largest duration
// there is. Adding the random part must then stop at that value instead of wrapping to a negative
// wait.
TEST(BackOffWait, HugeDurationsSaturate) {
  Rng rng(5);
  BackOff b(BackOffConfig{2, 1s, std::chrono::nanoseconds::max()});
  auto d = b.handle(refused(), rng);
  EXPECT_EQ(std::get<WaitAndRetry>(d).wait, std::chrono::nanoseconds::max());
  // The first of two steps from zero is about half the largest duration. The bounds of one and two
  // thirds catch an overflow in the scaling, and dividing by 3 before doubling keeps the bound
  // itself from overflowing.
  BackOff half(BackOffConfig{3, 0s, std::chrono::nanoseconds::max()});
  (void)half.handle(refused(), rng);
  EXPECT_GT(half.base_wait(), std::chrono::nanoseconds::max() / 3);
  EXPECT_LT(half.base_wait(), std::chrono::nanoseconds::max() / 3 * 2);
}

TEST(BackOffWait, RandomPartIsWholeMillisecondsBelowThreeSeconds) {
  Rng rng(42);
  std::set<std::chrono::nanoseconds> seen;
  // Minimum and maximum are equal, so the base is 1s after every failure and subtracting 1s leaves
  // just the random part.
  BackOff b(BackOffConfig{0, 1s, 1s});
  for (int i = 0; i < 5000; ++i) {
    auto wait = std::get<WaitAndRetry>(b.handle(refused(), rng)).wait - 1s;
    ASSERT_GE(wait, 0ms);
    ASSERT_LE(wait, 2999ms);
    ASSERT_EQ(wait % 1ms, 0ns);
    seen.insert(wait);
  }
  // 5000 even draws from the 3000 possible values would hit about 2400 different ones, so 1500
  // leaves ample room yet fails for a source that repeats itself or is coarser than a millisecond.
  EXPECT_GT(seen.size(), 1500u);
  EXPECT_LT(*seen.begin(), 100ms);
  EXPECT_GT(*seen.rbegin(), 2900ms);

  // The same seed gives the same waits.
  Rng a(9), c(9);
  // Each back-off has its own generator, so equal waits can only come from the equal seeds and the
  // equal attempt counts.
  BackOff x(BackOffConfig{}), y(BackOffConfig{});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::get<WaitAndRetry>(x.handle(refused(), a)).wait, std::get<WaitAndRetry>(y.handle(refused(), c)).wait);
  }
}

// The kind is weighed together with the cause: a refused or reset connection waits while
// connecting or logging in, but the same errno gives up in the SSL request or the TLS upgrade. A
// login failure with neither a transport error nor a SQLSTATE gives up too.
TEST(BackOffDecision, ByFailure) {
  enum Expect { Wait, Now, Give };
  struct Case {
    const char* name;
    Error error;
    Expect expect;
  };
  const Case cases[] = {
      {"refused", refused(), Wait},
      {"reset in login", failure(ErrorKind::Login, base::io_error_from_errno(ECONNRESET)), Wait},
      {"aborted", failure(ErrorKind::ConnectionEstablish, base::io_error_from_errno(ECONNABORTED)), Wait},
      {"not connected", failure(ErrorKind::Login, base::io_error_from_errno(ENOTCONN)), Wait},
      {"address not available", failure(ErrorKind::ConnectionEstablish, base::io_error_from_errno(EADDRNOTAVAIL)), Wait},
      {"broken pipe while waiting", failure(ErrorKind::WaitForReady, base::io_error_from_errno(EPIPE)), Wait},
      {"interrupted", failure(ErrorKind::ConnectionEstablish, base::io_error_from_errno(EINTR)), Now},
      {"timed out", failure(ErrorKind::ConnectionEstablish, base::io_error_from_errno(ETIMEDOUT)), Give},
      {"end of stream in login", failure(ErrorKind::Login, base::early_eof()), Give},
      {"unreachable", failure(ErrorKind::ConnectionEstablish, base::io_error_from_errno(EHOSTUNREACH)), Give},
      {"server error", failure(ErrorKind::Login, std::nullopt), Give},
      {"no peer address", failure(ErrorKind::ConnectionEstablish, std::nullopt), Give},
      {"ssl request", failure(ErrorKind::SslRequest, base::io_error_from_errno(ECONNREFUSED)), Give},
      {"tls upgrade", failure(ErrorKind::TlsUpgrade, base::io_error_from_errno(ECONNRESET)), Give},
      {"tls required", failure(ErrorKind::TlsRequired, std::nullopt), Give},
      // Logins the server refused for a reason that can pass, before or
      // after authentication.
      {"too many connections", login_refused(ErrorKind::Login, "53300"), Wait},
      {"too many connections for the role", login_refused(ErrorKind::WaitForReady, "53300"), Wait},
      {"starting up", login_refused(ErrorKind::Login, "57P03"), Wait},
      {"no such role, no hba entry", login_refused(ErrorKind::Login, "28000"), Wait},
      {"wrong password", login_refused(ErrorKind::Login, "28P01"), Wait},
      // ... and for one that waiting does not mend.
      {"no such database", login_refused(ErrorKind::WaitForReady, "3D000"), Give},
      {"no connect privilege", login_refused(ErrorKind::WaitForReady, "42501"), Give},
      {"server shutting the backend down", login_refused(ErrorKind::WaitForReady, "57P01"), Give},
  };
  for (const auto& c : cases) {
    // A new back-off for each case, so that attempt() must be 1 afterwards; the failure is counted
    // even when the decision is to give up.
    BackOff b(BackOffConfig{});
    Rng rng(1);
    auto d = b.handle(c.error, rng);
    EXPECT_EQ(b.attempt(), 1u) << c.name;
    switch (c.expect) {
      case Wait:
        EXPECT_TRUE(std::holds_alternative<WaitAndRetry>(d)) << c.name;
        break;
      case Now:
        EXPECT_TRUE(std::holds_alternative<RetryNow>(d)) << c.name;
        break;
      case Give:
        // A fatal check, because the next line reads the GiveUp alternative and std::get would
        // throw on another one. The error must come back with its kind, so that the caller can
        // still report it.
        ASSERT_TRUE(std::holds_alternative<GiveUp>(d)) << c.name;
        EXPECT_EQ(std::get<GiveUp>(d).error.kind, c.error.kind) << c.name;
        break;
    }
  }
}

// Two back-offs with the same configuration are driven side by side, one by SQLSTATE refusals and
// one by refused connects. The step is (3s - 1s) / 2 = 1s, so the base is 2s after the first
// failure and 3s from the second on.
TEST(BackOffDecision, ARefusedLoginWaitsAsARefusedConnectWould) {
  BackOff by_refusal(BackOffConfig{3, 1s, 3s});
  BackOff by_connect(BackOffConfig{3, 1s, 3s});
  for (int i = 0; i < 4; ++i) {
    // Both generators get the same seed in each round, so the random parts match and the full
    // waits can be compared for equality.
    Rng a(17 + i), b(17 + i);
    auto refusal = by_refusal.handle(login_refused(ErrorKind::Login, "53300"), a);
    auto connect = by_connect.handle(refused(), b);
    ASSERT_TRUE(std::holds_alternative<WaitAndRetry>(refusal));
    EXPECT_EQ(std::get<WaitAndRetry>(refusal).wait, std::get<WaitAndRetry>(connect).wait) << "failure " << i + 1;
    EXPECT_EQ(by_refusal.base_wait(), i == 0 ? 2s : 3s);
  }
  EXPECT_EQ(by_refusal.attempt(), 4u);
}

TEST(BackOffDecision, LogsEachRetryWithItsCauses) {
  base::testing::LogCapture log;
  BackOff b(BackOffConfig{0, 2s, 2s});
  Rng rng(3);
  auto first = b.handle(refused(), rng);
  (void)b.handle(failure(ErrorKind::ConnectionEstablish, base::io_error_from_errno(EINTR)), rng);
  (void)b.handle(failure(ErrorKind::Login, base::early_eof()), rng);
  // Three failures went in: one that waits, one retried at once and one given up.
  const auto lines = log.messages(Level::Warn, "servers_pool::back_off");
  ASSERT_EQ(lines.size(), 2u);  // giving up is the caller's to log
  const auto wait = std::get<WaitAndRetry>(first).wait;
  // The wait has a random part, so the expected text is built from the decision that was returned.
  // The attempt number runs on across different failures, which makes the interrupted call below
  // attempt #2.
  EXPECT_EQ(lines[0], "Connection establish error\nCaused by:\n  -> Connection refused (os error 111), attempt #1, will "
                      "retry in " + base::duration::format(wait));
  EXPECT_EQ(lines[1],
            "Connection establish error\nCaused by:\n  -> Interrupted system call (os error 4), attempt #2, will retry "
            "immediately");
}

// ---- random spread ----

TEST(AddRandomness, StaysWithinTheSpread) {
  using servers_pool::randomness::add_randomness;
  // A spread of 0.2 around 600s allows 600s * 0.8 = 480s up to, but not including, 600s * 1.2 =
  // 720s.
  Rng rng(11);
  std::chrono::nanoseconds lo = std::chrono::nanoseconds::max(), hi{0};
  for (int i = 0; i < 2000; ++i) {
    auto d = add_randomness(600s, 0.2, rng);
    ASSERT_GE(d, 480s);
    ASSERT_LT(d, 720s);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // The draws must also come within 10s of both ends, or a spread that is too narrow would pass
  // the range checks above.
  EXPECT_LT(lo, 490s);
  EXPECT_GT(hi, 710s);
  // A spread of zero returns the duration unchanged, whatever the generator yields.
  EXPECT_EQ(add_randomness(600s, 0.0, rng), 600s);
  EXPECT_EQ(add_randomness(500ms, 0.0, rng), 500ms);
  auto sub = add_randomness(500ms, 0.2, rng);
  EXPECT_GE(sub, 400ms);
  EXPECT_LT(sub, 600ms);
  EXPECT_NE(sub % 1s, 0ns);  // the sub-second part is kept
  EXPECT_LE(add_randomness(std::chrono::nanoseconds::max(), 1.0, rng), std::chrono::nanoseconds::max());
  EXPECT_EQ(add_randomness(0s, 1.0, rng), 0s);
}

// NaN has its own case because it compares false with both bounds: a check written as "below 0 or
// above 1" would let it through. The patterns are regular expressions, hence the escaped brackets.
TEST(AddRandomnessDeathTest, RefusesASpreadOutsideTheUnitRange) {
  using servers_pool::randomness::add_randomness;
  EXPECT_DEATH((void)add_randomness(1s, 1.5), "spread \\(1.5\\) must be in \\[0, 1\\] range");
  EXPECT_DEATH((void)add_randomness(1s, -0.1), "must be in \\[0, 1\\] range");
  EXPECT_DEATH((void)add_randomness(1s, std::nan("")), "must be in \\[0, 1\\] range");
}

// ---- abortable attempts ----

namespace abort_ns = servers_pool::futures_util::abort;

// Lives in the test and is handed on by pointer, so it can be read after the coroutine frame is
// gone. The flags are atomic because the operation may run on another thread than the one that
// checks them.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
};

rt::Task<int> slow_operation(Probe* probe, std::chrono::nanoseconds d) {
  // The destructor runs when the coroutine returns and also when its frame is destroyed at the
  // sleep, so unwound shows that the operation's locals were released in either case.
  struct Unwind {
    Probe* p;
    ~Unwind() { p->unwound = true; }
  } guard{probe};
  probe->started = true;
  co_await rt::sleep(d);
  co_return 7;
}

// The receiver is taken by value, so it lives in this coroutine's frame and not in that of a
// caller that may be gone. The result is the operation's 7, or Aborted.
rt::Task<std::expected<int, abort_ns::Aborted>> run(abort_ns::AbortReceiver rx, Probe* probe,
                                                    std::chrono::nanoseconds d) {
  co_return co_await abort_ns::abortable(std::move(rx), slow_operation(probe, d));
}

// The signal is given before the attempt is first run. The operation would finish at once with its
// zero sleep, so an unset started flag shows that its body was never entered.
TEST(Abortable, AbortedBeforeItStartsNeverRuns) {
  rt::Runtime runtime(2);
  Probe probe;
  auto [handle, rx] = abort_ns::AbortHandle::create();
  handle.abort();
  auto r = runtime.block_on(run(std::move(rx), &probe, 0s));
  EXPECT_FALSE(r);
  EXPECT_FALSE(probe.started);
}

// The handle is moved into an inner scope and destroyed there before the attempt runs. Losing the
// handle must not count as an abort, so the operation sleeps its 10ms and returns 7.
TEST(Abortable, DroppedHandleLetsItFinish) {
  rt::Runtime runtime(2);
  Probe probe;
  auto [handle, rx] = abort_ns::AbortHandle::create();
  { auto dropped = std::move(handle); }
  auto r = runtime.block_on(run(std::move(rx), &probe, 10ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

rt::Task<std::expected<int, abort_ns::Aborted>> abort_while_sleeping(Probe* probe) {
  auto [handle, rx] = abort_ns::AbortHandle::create();
  auto running = rt::spawn(run(std::move(rx), probe, 1h));
  // Waits until the body has been entered; an earlier signal would only repeat the case of an
  // attempt aborted before it starts.
  EXPECT_TRUE(co_await rt::testing::eventually([probe] { return probe->started.load(); }));
  handle.abort();
  handle.abort();  // a second signal changes nothing
  auto joined = co_await running.join();
  // There are two layers: the join result of the spawned task, which must hold a value as the task
  // itself ran to its end, and inside it the attempt's own result.
  co_return joined.value();
}

TEST(Abortable, AbortWhileWaitingEndsItAndDropsTheOperation) {
  rt::Runtime runtime(2);
  Probe probe;
  const auto start = std::chrono::steady_clock::now();
  auto r = runtime.block_on(abort_while_sleeping(&probe));
  EXPECT_FALSE(r);
  EXPECT_TRUE(probe.unwound);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10min);  // the sleep it ended was an hour
}

// Here the spawned task is aborted and not the attempt: the abort handle stays alive and unused to
// the end, so the operation can only be unwound by the loss of the task that awaits it.
rt::Task<bool> waiter_aborted_from_outside(Probe* probe) {
  auto [handle, rx] = abort_ns::AbortHandle::create();
  auto running = rt::spawn(run(std::move(rx), probe, 1h));
  EXPECT_TRUE(co_await rt::testing::eventually([probe] { return probe->started.load(); }));
  running.abort();  // the task awaiting the attempt goes away
  auto joined = co_await running.join();
  // The operation may be unwound a little after the join reports, so the flag is polled. After 30s
  // the loop ends anyway, and the caller's check of unwound fails instead of the test hanging.
  const auto deadline = rt::Clock::now() + 30s;
  while (!probe->unwound && rt::Clock::now() < deadline) co_await rt::sleep(1ms);
  // An aborted task has no value to join, so true means that the abort took effect.
  co_return !joined.has_value();
}

TEST(Abortable, AWaiterThatGoesAwayTakesTheOperationWithIt) {
  rt::Runtime runtime(2);
  Probe probe;
  EXPECT_TRUE(runtime.block_on(waiter_aborted_from_outside(&probe)));
  EXPECT_TRUE(probe.unwound);
}

}  // namespace
