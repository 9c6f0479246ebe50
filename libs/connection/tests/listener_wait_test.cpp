// The TCP listener's wait after an accept that found no client: queued
// without re-arming the listener where that is safe, and woken by every
// client that comes after that accept.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection/listener_wait.hpp"
#include "rearm_count.hpp"

// Named: a unity build puts this file beside others with helpers of their own.
namespace listener_wait_test {
namespace {

namespace asio = boost::asio;
using connection::TcpAcceptor;

// Only catches a hang: holds on a slow, loaded machine.
constexpr std::chrono::milliseconds kReady = std::chrono::seconds(60);

// A non-blocking listener on loopback, as the pooler makes them.
struct Listening {
  explicit Listening(asio::io_context& io) : acceptor(io.get_executor()) {
    const asio::ip::tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(any_port.protocol());
    acceptor.bind(any_port);
    acceptor.listen();
    acceptor.non_blocking(true);
    endpoint = acceptor.local_endpoint();
  }
  int fd() { return acceptor.native_handle(); }

  TcpAcceptor acceptor;
  asio::ip::tcp::endpoint endpoint;
};

struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A client of `listening` that is pending in its accept queue when this
// returns (the wait for that is bounded and asks the socket, not the
// reactor).
Fd connect_pending(Listening& listening) {
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (client.fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::connect(client.fd, listening.endpoint.data(), static_cast<socklen_t>(listening.endpoint.size())) != 0 &&
      errno != EINPROGRESS) {
    throw std::system_error(errno, std::generic_category(), "connect");
  }
  pollfd pending{listening.fd(), POLLIN, 0};
  if (::poll(&pending, 1, static_cast<int>(kReady.count())) != 1) throw std::runtime_error("no client pending");
  return client;
}

// Accepts until the listener has nothing more: how many clients it took,
// then "-" for the accept that found nothing, or the error that ended it.
std::string accept_all(int listener) {
  int taken = 0;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return std::to_string(taken) + (err == EAGAIN || err == EWOULDBLOCK ? " -" : " " + std::string(std::strerror(err)));
    }
    ::close(fd);
    ++taken;
  }
}

template <typename Done>
void run_until(asio::io_context& io, const Done& done) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + kReady;
  while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(kReady);
}

// The accept loop of a worker, one client at a time: each wait follows an
// accept that found nothing, and no wait re-arms the listener. A client
// that comes between that accept and the wait (when the reactor cannot have
// seen it yet) wakes the wait as one that comes after the wait is queued.
TEST(ListenerWait, EachClientWakesAWaitThatDidNotRearm) {
  constexpr int kClients = 3;
  for (const bool before_wait : {false, true}) {
    SCOPED_TRACE(before_wait ? "clients between the empty accept and the wait" : "clients after the wait is queued");
    asio::io_context io;
    Listening listening(io);
    const connection::test::Rearms rearms(listening.fd());
    std::vector<Fd> clients;
    std::string log;
    int waits = 0;  // queued
    int wakes = 0;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < kClients; ++round) {
            log += accept_all(listening.fd()) + ", ";
            if (before_wait) clients.push_back(connect_pending(listening));
            ++waits;
            auto [ec] = co_await connection::wait_drained_listener(listening.acceptor);
            ++wakes;
            if (ec) {
              log += ec.message();
              break;
            }
          }
          log += accept_all(listening.fd());
          done = true;
        },
        asio::detached);
    for (int round = 0; round < kClients && !done; ++round) {
      run_until(io, [&] { return waits > round || done; });
      ASSERT_EQ(waits, round + 1) << log;
      // The reactor has had its turn: the wait is queued.
      io.poll();
      if (!before_wait) clients.push_back(connect_pending(listening));
      run_until(io, [&] { return wakes > round || done; });
    }
    run_until(io, [&] { return done; });
    ASSERT_TRUE(done) << log;
    EXPECT_EQ(log, "0 -, 1 -, 1 -, 1 -");
    EXPECT_EQ(rearms.count(), 0) << "a wait after an empty accept re-armed the listener";
  }
}

// A wait from a thread that does not run the listener's reactor cannot know
// what that thread's reactor saw since the accept: it re-arms, and wakes.
TEST(ListenerWait, AWaitOffTheReactorThreadRearms) {
  asio::io_context home;
  asio::io_context other;
  Listening listening(home);
  auto work = asio::make_work_guard(home);
  std::thread reactor([&] { home.run(); });
  std::optional<std::string> outcome;
  bool waiting = false;
  std::optional<connection::test::Rearms> rearms;
  rearms.emplace(listening.fd());
  asio::co_spawn(
      other,
      [&]() -> asio::awaitable<void> {
        std::string seen = accept_all(listening.fd());
        waiting = true;
        auto [ec] = co_await connection::wait_drained_listener(listening.acceptor);
        seen += ec ? ", " + ec.message() : ", readable, " + accept_all(listening.fd());
        outcome = seen;
      },
      asio::detached);
  run_until(other, [&] { return waiting; });
  ASSERT_TRUE(waiting);
  Fd client = connect_pending(listening);
  run_until(other, [&] { return outcome.has_value(); });
  const int rearmed = rearms->count();
  rearms.reset();
  work.reset();
  home.stop();
  reactor.join();
  EXPECT_EQ(outcome, std::optional<std::string>("0 -, readable, 1 -"));
  EXPECT_EQ(rearmed, 1);
}

// A wait queued without the re-arm is cancelled as Asio's own wait is (the
// cancellation a task's abort delivers), and leaves nothing behind: the next
// wait is woken by the next client.
TEST(ListenerWait, ACancelledWaitEndsAndTheNextOneWakes) {
  asio::io_context io;
  Listening listening(io);
  const connection::test::Rearms rearms(listening.fd());
  asio::cancellation_signal cancel;
  std::vector<std::string> outcomes;
  bool waiting = false;
  auto wait_once = [&]() -> asio::awaitable<void> {
    std::string seen = accept_all(listening.fd());
    waiting = true;
    auto [ec] = co_await connection::wait_drained_listener(listening.acceptor);
    waiting = false;
    seen += ec == asio::error::operation_aborted ? ", aborted" : ec ? ", " + ec.message() : ", readable";
    outcomes.push_back(seen);
  };
  asio::co_spawn(io, wait_once(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  run_until(io, [&] { return waiting; });
  ASSERT_TRUE(waiting);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return !outcomes.empty(); });

  asio::co_spawn(io, wait_once(), asio::detached);
  run_until(io, [&] { return waiting; });
  ASSERT_TRUE(waiting);
  io.poll();
  Fd client = connect_pending(listening);
  run_until(io, [&] { return outcomes.size() == 2; });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"0 -, aborted", "0 -, readable"}));
  EXPECT_EQ(rearms.count(), 0);
}

}  // namespace
}  // namespace listener_wait_test
