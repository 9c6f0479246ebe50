// A TLS connection moved between io_contexts run by different threads, as a
// backend moves between the workers of the clients that take it; also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/asio.hpp"
#include "connection/connection.hpp"
#include "connection/detail/stream.hpp"
#include "connection/tls.hpp"
#include "../run.hpp"
#include "../tls_certs.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using connection::Connection;
using connection::test::elapsed;
using connection::test::run;
using connection::test::run_both;

// Only catches a hang: it holds on a slow, loaded machine.
constexpr std::chrono::milliseconds kReady = std::chrono::seconds(60);

bool lives_on(Connection& c, asio::io_context& io) {
  auto* context = static_cast<asio::execution_context*>(&io);
  auto& socket = std::get<connection::detail::TlsUnixStream>(c.stream()->io).next_layer();
  return &asio::query(c.get_executor(), asio::execution::context) == context &&
         &asio::query(socket.get_executor(), asio::execution::context) == context;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<std::string> read_text(Connection& c, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(c, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  co_return ec ? "error: " + ec.message() : out;
}

// The byte at `i` of the streams both ends send: a pattern whose period is
// no power of two, so that a lost or repeated piece shows.
std::uint8_t pattern_at(std::size_t i) { return static_cast<std::uint8_t>(i % 251); }

// Two ends of a TLS connection over a socket pair: `moving` is moved about
// by the test, `peer` is served by a thread of its own on `peer_io`.
class TlsMove : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto identity = connection::test::make_identity(connection::test::KeyType::EcP384, EVP_sha256());
    acceptor_ = connection::test::server_context(identity);
    connection::TlsConnector connector{connection::test::client_context(identity)};
    connection::UnixSocket a(home_), b(home_);
    asio::local::connect_pair(a, b);
    moving_.emplace(std::move(*Connection::try_from(std::move(a))));
    peer_.emplace(std::move(*Connection::try_from(std::move(b))));
    auto accept = [&]() -> asio::awaitable<bool> { co_return (co_await moving_->tls_accept(*acceptor_)).has_value(); };
    auto connect = [&]() -> asio::awaitable<bool> {
      co_return (co_await peer_->tls_connect(connector, "localhost")).has_value();
    };
    ASSERT_EQ(run_both(home_, accept(), connect()), std::make_pair(true, true));
    peer_->move_to(peer_io_.get_executor());
    ASSERT_TRUE(lives_on(*peer_, peer_io_));
    peer_thread_ = std::thread([this] { peer_io_.run(); });
  }
  void TearDown() override {
    // A peer task a failed test left waiting is dropped with the context.
    peer_io_.stop();
    if (peer_thread_.joinable()) peer_thread_.join();
  }

  // Declared first: the contexts outlive the connections on them.
  asio::io_context home_, peer_io_, x_, y_;
  asio::executor_work_guard<asio::io_context::executor_type> peer_work_{peer_io_.get_executor()};
  std::unique_ptr<asio::ssl::context> acceptor_;
  std::optional<Connection> moving_, peer_;
  std::thread peer_thread_;
};

// Each round a task on another context takes the connection there (as a
// client's task takes a backend) and makes a round trip, the context run by
// a thread of its own while no thread runs the one the connection came
// from: a wait still registered there would never end. The peer answers in
// two records, so that the next read finds data in the session.
TEST_F(TlsMove, RoundTripsOnTheThreadOfEachNewContext) {
  static constexpr int kRounds = 12;
  std::promise<std::string> peer_done;
  auto peer_result = peer_done.get_future();
  asio::co_spawn(
      peer_io_,
      [this]() -> asio::awaitable<std::string> {
        for (int i = 0; i < kRounds; ++i) {
          const std::string ping = co_await read_text(*peer_, 8);
          if (ping != "ping " + std::to_string(100 + i)) co_return "round " + std::to_string(i) + ": " + ping;
          const std::string n = std::to_string(100 + i);
          if (!(co_await peer_->write_all(bytes_of("po"))) || !(co_await peer_->write_all(bytes_of("ng " + n)))) {
            co_return "write failed";
          }
        }
        co_return "done";
      },
      [&peer_done](std::exception_ptr e, std::string s) { peer_done.set_value(e ? "threw" : s); });

  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    asio::io_context& target = i % 2 == 0 ? x_ : y_;
    std::optional<std::string> outcome;
    asio::co_spawn(
        target,
        [&]() -> asio::awaitable<void> {
          Connection& c = *moving_;
          c.move_to(co_await asio::this_coro::executor);
          if (!lives_on(c, target)) {
            outcome = "not moved";
            co_return;
          }
          if (!co_await c.write_all(bytes_of("ping " + std::to_string(100 + i)))) {
            outcome = "write failed";
            co_return;
          }
          std::string answer;
          while (answer.size() < 8) {
            auto ready = co_await c.wait_readable();
            if (!ready) {
              outcome = "wait: " + ready.error().message;
              co_return;
            }
            std::array<std::uint8_t, 8> buffer{};
            boost::system::error_code ec;
            const std::size_t n = c.read_now(std::span(buffer).first(8 - answer.size()), ec);
            if (ec) {
              outcome = "read: " + ec.message();
              co_return;
            }
            answer.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
          }
          outcome = answer;
        },
        asio::detached);
    std::thread thread([&] {
      target.restart();
      target.run_for(kReady);
    });
    thread.join();
    ASSERT_TRUE(outcome) << "the round trip did not end";
    EXPECT_EQ(*outcome, "pong " + std::to_string(100 + i));
  }
  ASSERT_EQ(peer_result.wait_for(kReady), std::future_status::ready);
  EXPECT_EQ(peer_result.get(), "done");
}

// Moved after every read and every write, whatever the stream holds at that
// moment (decrypted data, part of a record, records not yet decrypted,
// output the socket did not take), the connection carries a stream of a few
// megabytes each way whole and in order.
TEST_F(TlsMove, MovedBetweenEveryReadAndWriteNoByteIsLostOrReordered) {
  static constexpr std::size_t kTotal = 3 << 20;
  std::vector<std::uint8_t> sent(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) sent[i] = pattern_at(i);
  // Piece sizes that end reads and writes inside and across records.
  static constexpr std::array<std::size_t, 7> kPieces{1, 5, 300, 16384, 16385, 40000, 70001};
  asio::io_context* contexts[] = {&x_, &y_};
  int moves = 0;
  auto move_on = [&] {
    asio::io_context& next = *contexts[moves++ % 2];
    moving_->move_to(next.get_executor());
    return lives_on(*moving_, next);
  };

  // The peer sends in pieces of its own sizes; the moving end reads.
  std::promise<std::string> peer_done;
  auto peer_result = peer_done.get_future();
  asio::co_spawn(
      peer_io_,
      [&]() -> asio::awaitable<std::string> {
        std::size_t at = 0;
        for (std::size_t k = 0; at < kTotal; ++k) {
          const std::size_t n = std::min(kPieces[(k * 3) % kPieces.size()], kTotal - at);
          if (!co_await peer_->write_all(std::span(sent).subspan(at, n))) co_return "peer write failed";
          at += n;
        }
        co_return "sent";
      },
      [&peer_done](std::exception_ptr e, std::string s) { peer_done.set_value(e ? "threw" : s); });
  std::vector<std::uint8_t> received;
  received.reserve(kTotal);
  std::vector<std::uint8_t> buffer(kPieces.back());
  for (std::size_t k = 0; received.size() < kTotal; ++k) {
    ASSERT_TRUE(move_on()) << "move " << moves;
    const std::size_t want = std::min(kPieces[k % kPieces.size()], kTotal - received.size());
    boost::system::error_code ec;
    const std::size_t n = moving_->read_now(std::span(buffer).first(want), ec);
    ASSERT_FALSE(ec) << ec.message();
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (n != 0) continue;
    asio::io_context& here = *contexts[(moves - 1) % 2];
    auto ready = run(here, [&]() -> asio::awaitable<std::string> {
      auto r = co_await (moving_->wait_readable() || elapsed(kReady));
      if (r.index() == 1) co_return "no data came";
      co_return std::get<0>(r) ? "ready" : std::get<0>(r).error().message;
    }());
    ASSERT_EQ(ready, "ready");
  }
  ASSERT_EQ(peer_result.wait_for(kReady), std::future_status::ready);
  EXPECT_EQ(peer_result.get(), "sent");
  ASSERT_EQ(received.size(), kTotal);
  EXPECT_TRUE(received == sent) << "the stream the peer sent arrived altered";

  // The other way: the peer reads while the moving end writes.
  std::promise<std::vector<std::uint8_t>> peer_read;
  auto peer_got = peer_read.get_future();
  asio::co_spawn(
      peer_io_,
      [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> in(kTotal);
        auto [ec, got] = co_await asio::async_read(*peer_, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
        in.resize(got);
        co_return in;
      },
      [&peer_read](std::exception_ptr e, std::vector<std::uint8_t> in) {
        if (e) {
          peer_read.set_exception(e);
        } else {
          peer_read.set_value(std::move(in));
        }
      });
  std::size_t at = 0;
  for (std::size_t k = 0; at < kTotal; ++k) {
    ASSERT_TRUE(move_on()) << "move " << moves;
    const auto piece = std::span(sent).subspan(at, std::min(kPieces[k % kPieces.size()], kTotal - at));
    at += piece.size();
    if (moving_->write_now(piece)) continue;
    asio::io_context& here = *contexts[(moves - 1) % 2];
    // Moved once more before the write that must follow: output the socket
    // did not take goes with the stream.
    ASSERT_TRUE(move_on()) << "move " << moves;
    asio::io_context& there = *contexts[(moves - 1) % 2];
    ASSERT_NE(&here, &there);
    auto wrote = run(there, [&]() -> asio::awaitable<std::string> {
      auto r = co_await (moving_->write_all(piece) || elapsed(kReady));
      if (r.index() == 1) co_return "the peer took nothing";
      co_return std::get<0>(r) ? "written" : std::get<0>(r).error().message;
    }());
    ASSERT_EQ(wrote, "written");
  }
  ASSERT_EQ(peer_got.wait_for(kReady), std::future_status::ready);
  const auto got = peer_got.get();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == sent) << "the stream the moving end sent arrived altered";
  EXPECT_TRUE(moving_->usable());
}

}  // namespace
