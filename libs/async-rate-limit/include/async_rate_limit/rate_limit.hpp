#pragma once
// At most `limit` acquisitions per `period`; further acquirers wait for the
// next period. One limiter per configured connection paces the opening of
// backend connections.
//
//   auto limit = async_rate_limit::RateLimit::create(1s, 10);  // on the runtime
//   co_await limit.acquire();   // once before a connection's attempts
//
// A reset task of the limiter empties the count at every period boundary and
// wakes every waiter; woken waiters compete for the fresh permits in no
// particular order, and those that lose wait for the next boundary.
#include <chrono>
#include <cstdint>
#include <memory>

#include "rt/detail/wait.hpp"

namespace async_rate_limit {

class RateLimit {
 public:
  // Starts the reset task on the current runtime (call it from a task or
  // inside Runtime::block_on). The first period begins now. `period` must be
  // positive (the `server` section refuses a zero `interval` and a zero
  // `allowance`); a non-positive one is taken as one millisecond rather than
  // letting the reset task spin.
  static RateLimit create(std::chrono::nanoseconds period, std::uint64_t limit);

  // Completes when a permit was taken. Holds its own reference to the
  // limiter's state, so it stays valid when the limiter goes first.
  // Cancelling it takes nothing and gives nothing back.
  rt::Task<void> acquire() const;

  // Takes a permit of the current period if one is left; never waits.
  bool try_acquire() const noexcept;

  std::uint64_t limit() const noexcept;
  std::chrono::nanoseconds period() const noexcept;

  struct State;

 private:
  explicit RateLimit(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace async_rate_limit
