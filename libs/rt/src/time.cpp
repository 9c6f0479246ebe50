// sleep, Interval::tick and the time limit behind rt::timeout.
#include "rt/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace rt {

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

namespace detail {

Task<bool> run_until(Clock::time_point deadline, Task<void> inner) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  // Both run on this task's executor; the first to finish cancels the other and
  // the group completes only when both have.
  auto [order, inner_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(inner), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
  (void)order;
  // An inner operation that completed although the timer fired first keeps
  // its result: it may have taken something that must not be lost.
  if (!inner_error) co_return true;
  if (order[0] == 0 || !is_cancellation(inner_error)) std::rethrow_exception(inner_error);
  co_return false;
}

}  // namespace detail
}  // namespace rt
