#pragma once
// Waiting helpers for tests on an rt runtime: eventually for a state another
// task or thread brings about, settle for a best-effort yield.
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/task.hpp"
#include "rt/time.hpp"

namespace rt::testing {

// Yields `rounds` times to the other handlers queued on this runtime. Not
// exact: how many rounds a wake-up takes depends on the runtime's internals,
// and on a runtime with several workers nothing is ordered at all. Use it only
// where the outcome does not depend on it: before checking that something did
// NOT happen, or to give a task the chance to reach a wait when the test
// passes either way. To wait for something to happen, wait on the event or
// use eventually() with the state that shows it.
inline rt::Task<void> settle(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

// Polls `done` every `every` until it holds (true) or `limit` has passed
// (false). Pass a lambda that captures by reference only. The default limit
// only catches a hang: it must hold on a slow, loaded machine under
// sanitizers, and costs nothing when the state comes early.
template <typename F>
rt::Task<bool> eventually(F done, std::chrono::nanoseconds limit = std::chrono::seconds(30),
                          std::chrono::nanoseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (rt::Clock::now() >= deadline) co_return false;
    co_await rt::sleep(every);
  }
}

}  // namespace rt::testing
