// What a look at a stream nobody reads tells (a pooled backend between
// clients): nothing, the first byte of what waits, or the end; and that what
// the reactor learned of unread input is not forgotten when the stream moves
// to another context.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include "connection/asio.hpp"
#include "connection/connection.hpp"
#include "connection/readable.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace {

namespace asio = boost::asio;
using connection::Connection;
using IdleWaiting = Connection::IdleWaiting;

constexpr std::chrono::seconds kIdleLimit(60);

// A connection on one end of a Unix socket pair; the test plays the peer on
// the other with system calls.
struct IdlePair {
  explicit IdlePair(asio::io_context& io) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.emplace(std::move(*Connection::try_from(connection::UnixSocket(io, asio::local::stream_protocol(), fds[0]))));
  }
  ~IdlePair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void send(std::string_view s) const { EXPECT_EQ(::send(fds[1], s.data(), s.size(), 0), std::ssize(s)); }
  void close_peer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
  std::optional<Connection> conn;
};

std::string describe_idle(Connection::IdleInput input) {
  switch (input.waiting) {
    case IdleWaiting::Nothing:
      return "nothing";
    case IdleWaiting::Data:
      return std::string("data ") + static_cast<char>(input.first);
    case IdleWaiting::Ended:
      return "ended";
  }
  return "?";
}

TEST(IdleInput, NothingTheFirstByteOrTheEnd) {
  struct Case {
    std::string name;
    std::function<void(IdlePair&)> peer;
    std::string expected;
  };
  const Case cases[] = {
      {"quiet", [](IdlePair&) {}, "nothing"},
      {"a notice", [](IdlePair& p) { p.send("N\0\0\0\4"); }, "data N"},
      {"an error", [](IdlePair& p) { p.send("E\0\0\0\4"); }, "data E"},
      {"closed", [](IdlePair& p) { p.close_peer(); }, "ended"},
      {"a notice and then closed", [](IdlePair& p) {
         p.send("N\0\0\0\4");
         p.close_peer();
       }, "ended"},
  };
  for (const auto& c : cases) {
    for (const bool trust_reactor : {false, true}) {
      SCOPED_TRACE(c.name + (trust_reactor ? ", reactor trusted" : ""));
      asio::io_context io;
      IdlePair pair(io);
      c.peer(pair);
      // A socket the reactor has not seen drained is looked at either way.
      EXPECT_EQ(describe_idle(pair.conn->idle_input(trust_reactor)), c.expected);
      // The look takes nothing.
      EXPECT_EQ(describe_idle(pair.conn->idle_input(false)), c.expected);
    }
  }
  asio::io_context io;
  Connection empty = std::move(*IdlePair(io).conn);
  empty.close();
  EXPECT_EQ(describe_idle(empty.idle_input(true)), "ended");
}

// A stream drained on its worker, then sent its end while idle; the
// reactor there reports it, and the stream moves to another worker before
// anyone reads: what that reactor learned goes along, so a look that trusts
// the reactor still finds the end.
TEST(IdleInput, WhatTheOldReactorLearnedSurvivesAMove) {
  asio::io_context from, to;
  IdlePair pair(from);
  Connection& idle = *pair.conn;
  std::optional<std::string> drained;
  asio::co_spawn(
      from,
      [&]() -> asio::awaitable<void> {
        // A first wait makes Asio take the socket as non-blocking, as a
        // worker's sockets are; then a read that finds it drained, on the
        // thread of its reactor.
        (void)co_await rt::select(connection::readable(idle), rt::until(rt::Clock::now() + std::chrono::milliseconds(10)));
        std::array<std::uint8_t, 8> buffer{};
        boost::system::error_code ec;
        (void)idle.read_now(buffer, ec);
        drained = describe_idle(idle.idle_input(true));
        pair.send("E\0\0\0\4");
        // The reactor hears of the bytes.
        auto ev = co_await rt::select(connection::readable(idle), rt::until(rt::Clock::now() + kIdleLimit));
        if (ev.index() != 0) drained = "no report";
      },
      asio::detached);
  from.run();
  ASSERT_EQ(drained, std::optional<std::string>("nothing"));

  std::optional<std::string> after_move;
  asio::co_spawn(
      to,
      [&]() -> asio::awaitable<void> {
        idle.move_to(co_await asio::this_coro::executor);
        after_move = describe_idle(idle.idle_input(true));
      },
      asio::detached);
  to.run();
  EXPECT_EQ(after_move, std::optional<std::string>("data E"));
}

}  // namespace
