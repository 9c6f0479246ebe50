#pragma once
// Socket pairs of real connections and a loop that runs coroutines on them.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/asio.hpp"
#include "connection/connection.hpp"

namespace msg_relay::test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using connection::Connection;

inline std::pair<Connection, Connection> socket_pair(asio::io_context& io) {
  connection::UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  return {std::move(*Connection::try_from(std::move(a))), std::move(*Connection::try_from(std::move(b)))};
}

// Runs `task` to completion and returns its result; rethrows what it threw.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  // Results need not be default-constructible: the task stores its own.
  auto keep = [](asio::awaitable<T> task, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(task));
  };
  asio::co_spawn(io, keep(std::move(task), result), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Both tasks side by side; both results.
template <typename A, typename B>
std::pair<A, B> run_both(asio::io_context& io, asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  auto both = [](asio::awaitable<A> a, asio::awaitable<B> b) -> asio::awaitable<std::pair<A, B>> {
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return std::pair<A, B>(std::move(x), std::move(y));
  };
  return run(io, both(std::move(a), std::move(b)));
}

// A regular message: id, length counting itself, body.
inline Bytes message(char id, const Bytes& body) {
  Bytes out{static_cast<std::uint8_t>(id)};
  const auto len = static_cast<std::uint32_t>(body.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes all of `bytes` (the test's own peer side).
inline asio::awaitable<bool> send(Connection& to, Bytes bytes) {
  auto written = co_await to.write_all(bytes);
  co_return written.has_value();
}

// Reads until the peer closes.
inline asio::awaitable<Bytes> read_to_end(Connection& from) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.insert(out.end(), buf, buf + n);
    if (ec) co_return out;
  }
}

}  // namespace msg_relay::test
