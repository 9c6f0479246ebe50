#include "async_rate_limit/rate_limit.hpp"

#include <atomic>
#include <optional>

#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace async_rate_limit {

// Shared by the limiter, every pending acquisition and (weakly) the reset task.
struct RateLimit::State {
  State(std::chrono::nanoseconds p, std::uint64_t l) noexcept : period(p), limit(l) {}

  const std::chrono::nanoseconds period;
  const std::uint64_t limit;
  // Permits handed out in the current period; never above `limit`.
  std::atomic<std::uint64_t> counter{0};
  rt::Notify reset;

  // Counts up only while below the limit: an add-then-undo would let a reset
  // that falls between the two turn the count into a huge number and lose the
  // whole period's permits.
  bool try_take() noexcept {
    std::uint64_t seen = counter.load(std::memory_order_relaxed);
    while (seen < limit) {
      if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
};

namespace {

using State = RateLimit::State;

// The next reset, for a waiting acquirer. Once linked for the reset's wake-up
// it tries once more, so that a reset between its failed attempt and the link
// is not missed.
class NextReset {
 public:
  // True: a permit was taken while linking; false: woken by a reset.
  using result_type = bool;

  explicit NextReset(State* state) noexcept : state_(state), notify_(state->reset.notified_source()) {}

  std::optional<result_type> poll(rt::detail::WaitNode& node) {
    if (taken_) {
      notify_.disarm(node);
      return true;
    }
    if (notify_.poll(node)) return false;
    return std::nullopt;
  }
  bool arm(rt::detail::WaitNode& node) {
    if (notify_.arm(node)) return true;
    taken_ = state_->try_take();
    return taken_;
  }
  void disarm(rt::detail::WaitNode& node) noexcept { notify_.disarm(node); }

 private:
  State* state_;
  rt::Notify::Source notify_;
  bool taken_ = false;
};

rt::Task<void> acquire_on(std::shared_ptr<State> state) {
  for (;;) {
    if (state->try_take()) co_return;
    auto r = co_await rt::select(NextReset(state.get()));
    if (std::get<0>(r)) co_return;
  }
}

// Ends at the first boundary after the limiter and every pending acquisition
// are gone.
rt::Task<void> reset_task(std::weak_ptr<State> weak, std::chrono::nanoseconds period) {
  // The state starts as a reset leaves it, so the first reset is one period
  // away; late resets are made up back to back.
  rt::Interval interval(period, rt::Clock::now() + period);
  for (;;) {
    co_await interval.tick();
    auto state = weak.lock();
    if (!state) co_return;
    state->counter.store(0, std::memory_order_release);
    state->reset.notify_waiters();
  }
}

}  // namespace

RateLimit RateLimit::create(std::chrono::nanoseconds period, std::uint64_t limit) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::milliseconds(1);
  auto state = std::make_shared<State>(period, limit);
  rt::spawn(reset_task(state, period));  // detached
  return RateLimit(std::move(state));
}

rt::Task<void> RateLimit::acquire() const { return acquire_on(state_); }

bool RateLimit::try_acquire() const noexcept { return state_->try_take(); }

std::uint64_t RateLimit::limit() const noexcept { return state_->limit; }
std::chrono::nanoseconds RateLimit::period() const noexcept { return state_->period; }

}  // namespace async_rate_limit
