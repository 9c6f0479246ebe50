#pragma once
// Runs coroutines to completion on a private io_context in tests.
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace connection::test {

// Runs `task` and returns its result; rethrows what it threw.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Two tasks side by side (both sides of one connection); both results.
template <typename A, typename B>
std::pair<A, B> run_both(boost::asio::io_context& io, boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [](boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) -> boost::asio::awaitable<std::pair<A, B>> {
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return std::pair<A, B>(std::move(x), std::move(y));
  };
  return run(io, both(std::move(a), std::move(b)));
}

// Waits on a timer: the bound of a wait that must not complete.
inline boost::asio::awaitable<bool> elapsed(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace connection::test
