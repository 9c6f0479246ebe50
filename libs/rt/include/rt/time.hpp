#pragma once
// Time: sleep, intervals, deadlines and time limits.
//
// All waits here are cancellable (operation_aborted). `timeout` runs the
// inner operation as a child of the calling task on the same executor and, when
// the limit passes first, cancels it and waits for it to unwind before
// returning Elapsed; rt's own waits are cancel-safe, so a timed-out
// `recv` leaves the item in the channel.
#include <cassert>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

namespace rt {

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Ticks every `period` (> 0). The first tick completes at once; ticks that
// were missed (the task was busy) are delivered back to back, each returning
// its scheduled time, until the schedule is caught up.
class Interval {
 public:
  explicit Interval(Clock::duration period, Clock::time_point first = Clock::now())
      : period_(period), next_(first) {
    assert(period > Clock::duration::zero() && "an interval needs a positive period");
  }

  // Restarts the schedule: the next tick is one period from now.
  void reset() { next_ = Clock::now() + period_; }
  Clock::duration period() const noexcept { return period_; }
  Clock::time_point next_tick() const noexcept { return next_; }

  // For rt::select. Owned by one task; takes no lock.
  struct TickSource {
    using result_type = Clock::time_point;
    Interval* iv;
    std::optional<result_type> poll(detail::WaitNode&) {
      if (Clock::now() < iv->next_) return std::nullopt;
      auto t = iv->next_;
      iv->next_ += iv->period_;
      return t;
    }
    bool arm(detail::WaitNode&) { return Clock::now() >= iv->next_; }
    void disarm(detail::WaitNode&) noexcept {}
    std::optional<Clock::time_point> deadline() const { return iv->next_; }
  };
  TickSource tick_source() noexcept { return {this}; }

  // The next tick (see above).
  detail::SourceWait<TickSource> tick() { return detail::wait_for(tick_source()); }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// A select source that becomes ready at a point in time (rt::until).
struct DeadlineSource {
  using result_type = std::monostate;
  Clock::time_point at;
  std::optional<result_type> poll(detail::WaitNode&) {
    if (Clock::now() < at) return std::nullopt;
    return std::monostate{};
  }
  bool arm(detail::WaitNode&) { return Clock::now() >= at; }
  void disarm(detail::WaitNode&) noexcept {}
  std::optional<Clock::time_point> deadline() const { return at; }
};

namespace detail {

// The poller of a time limit on another wait: that wait first, so that
// what is ready is taken even when the limit has passed too.
template <typename Poller>
struct TimeoutPoller {
  using result_type = std::expected<typename Poller::result_type, Elapsed>;
  Poller inner;
  Clock::time_point at;

  void bind(Waiter& w) noexcept { inner.bind(w); }
  std::optional<result_type> poll() {
    if (auto r = inner.poll()) return result_type(std::move(*r));
    if (Clock::now() >= at) return result_type(std::unexpect);
    return std::nullopt;
  }
  bool arm() { return inner.arm() || Clock::now() >= at; }
  void disarm() noexcept { inner.disarm(); }
  std::optional<Clock::time_point> deadline() const {
    auto d = inner.deadline();
    return d && *d < at ? d : std::optional<Clock::time_point>(at);
  }
  result_type cancelled_result() { return result_type(std::unexpect); }
};

template <typename Poller>
using TimeoutWait = WaitOp<TimeoutPoller<Poller>>;

// Runs `inner` as a child of the calling task; true when it ended before
// `deadline`, false when the deadline passed first (it was then cancelled and
// has unwound). An exception of `inner` other than its cancellation is
// rethrown.
Task<bool> run_until(Clock::time_point deadline, Task<void> inner);

template <typename T>
Task<void> store_result(std::optional<Stored<T>>& out, Task<T> inner) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(inner);
    out.emplace();
  } else {
    out.emplace(co_await std::move(inner));
  }
}

}  // namespace detail

template <typename T>
Task<std::expected<T, Elapsed>> timeout_at(Clock::time_point deadline, Task<T> inner) {
  std::optional<detail::Stored<T>> out;
  bool finished = co_await detail::run_until(deadline, detail::store_result<T>(out, std::move(inner)));
  if (!finished || !out) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(*out);
  }
}

// `inner`'s value, or Elapsed when it did not complete within `limit`.
template <typename T>
Task<std::expected<T, Elapsed>> timeout(Clock::duration limit, Task<T> inner) {
  return timeout_at(Clock::now() + limit, std::move(inner));
}

// The same for an rt wait not yet started (`rx.recv()`, `handle.join()`,
// `tx.send(v)`, `rt::select(...)`): as cheap, and as cancel-safe as the
// wait itself.
template <typename Poller>
detail::TimeoutWait<Poller> timeout_at(Clock::time_point deadline, detail::WaitOp<Poller> wait) {
  return detail::TimeoutWait<Poller>(detail::TimeoutPoller<Poller>{std::move(wait.poller()), deadline});
}

template <typename Poller>
detail::TimeoutWait<Poller> timeout(Clock::duration limit, detail::WaitOp<Poller> wait) {
  return timeout_at(Clock::now() + limit, std::move(wait));
}


}  // namespace rt
