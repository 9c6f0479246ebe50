#pragma once
// Waiting helpers for tests on an rt runtime: settle for a one-thread runtime,
// eventually for a state another thread brings about.
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/task.hpp"
#include "rt/time.hpp"

namespace rt::testing {

// Lets every task that is ready run until it waits. Exact on a runtime with
// one worker thread (or none), where ready tasks run in the order they were
// queued.
inline rt::Task<void> settle(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

// Polls `done` every `every` until it holds (true) or `limit` has passed
// (false). Pass a lambda that captures by reference only.
template <typename F>
rt::Task<bool> eventually(F done, std::chrono::nanoseconds limit = std::chrono::seconds(5),
                          std::chrono::nanoseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (rt::Clock::now() >= deadline) co_return false;
    co_await rt::sleep(every);
  }
}

}  // namespace rt::testing
