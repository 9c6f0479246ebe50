// Cancel requests and heart-beat checks against scripted servers: the exact
// bytes on the wire and every answer the routines judge.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "pool_fixture.hpp"
#include "rt/runtime.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/cancel.hpp"
#include "servers_pool/server/heart_beat.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pool_fixture::BackendFactory;
using pool_fixture::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string message(char kind, std::string body) {
  const auto len = static_cast<std::uint32_t>(body.size() + 4);
  std::string out(1, kind);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(len >> shift);
  return out + body;
}

std::string error_response(std::string_view code) {
  std::string body = "SERROR";
  body += '\0';
  body += 'C';
  body += code;
  body += '\0';
  body += "Mcanceling statement due to user request";
  body += '\0';
  body += '\0';
  return message('E', body);
}

// A server on 127.0.0.1 whose first accepted connection is the backend's;
// each later one is a cancel connection served by `serve`.
struct ScriptedServer {
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ip::tcp::socket> backend_side;

  explicit ScriptedServer(const asio::any_io_executor& ex)
      : acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // A backend connected to this server.
  rt::Task<server::backend::Backend> backend(BackendFactory& factory, std::optional<std::int32_t> pid) {
    const auto address = tcp("127.0.0.1:" + std::to_string(port()));
    auto pair = factory.make_backend(co_await asio::this_coro::executor, address, server::server_id::ServerId(0), pid);
    auto resolved = co_await address.resolve();
    auto conn = co_await connection::Connection::establish(*resolved);
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    backend_side.emplace(std::move(sock));
    pair.backend.connection = std::move(*conn);
    co_return std::move(pair.backend);
  }
};

struct Served {
  std::string received;  // everything read until the peer closed or the script ended
};

// Accepts one cancel connection, reads the 16 bytes, writes `answer`, then
// closes its side; a silent peer (`hang`) keeps it open. Either way it reads
// on until the client closes, a silent peer thus until the client gives up.
rt::Task<Served> serve_cancel(asio::ip::tcp::acceptor& acceptor, std::string answer, bool hang) {
  auto [ec, sock] = co_await acceptor.async_accept(kTuple);
  Served out;
  if (ec) co_return out;
  std::array<char, 16> request{};
  auto [rec, n] = co_await asio::async_read(sock, asio::buffer(request), kTuple);
  out.received.assign(request.data(), n);
  if (!answer.empty()) co_await asio::async_write(sock, asio::buffer(answer), kTuple);
  // Anything after the request would show up here before the close.
  std::array<char, 16> more{};
  if (!hang) sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  auto [mec, m] = co_await asio::async_read(sock, asio::buffer(more), kTuple);
  out.received.append(more.data(), m);
  co_return out;
}

struct CancelCase {
  std::string name;
  bool wait;
  std::string answer;
  bool hang;
  bool expected;
  std::string log;
};

TEST(Cancel, AnswersDecideTheOutcome) {
  const std::string request("\0\0\0\x10\x04\xd2\x16\x2e\0\0\x12\x67\0\0\x04\xd2", 16);
  const std::vector<CancelCase> cases = {
      {"close without waiting", false, "", false, true, "An ongoing request to backend at"},
      {"close while waiting", true, "", false, true, "An ongoing request to backend at"},
      {"query cancelled, then close", true, error_response("57014"), false, true, "has been cancelled"},
      {"ready for query", true, message('Z', "I"), false, true, "has been cancelled"},
      {"another error", true, error_response("28000"), false, false, "Received unexpected error from 127.0.0.1:"},
      {"silence", true, "", true, false, "Unable to cancel a request to backend backend at 127.0.0.1:"},
      {"garbage", true, std::string("\x01\0\0\0\x04", 5), false, false,
       "Unable to load a packet after sending a cancel request from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    rt::Runtime runtime(1);
    base::testing::LogCapture logs;
    runtime.block_on([](const CancelCase& c, const std::string& request) -> rt::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto factory = BackendFactory::make();
      ScriptedServer server(ex);
      auto backend = co_await server.backend(factory, 4711);
      auto served = rt::spawn(serve_cancel(server.acceptor, c.answer, c.hang));
      // Only the silent peer runs into the limit; the others answer at once,
      // and a limit that a stalled machine could outrun would decide for them.
      const bool ok = co_await server::cancel::cancel_request(backend, c.hang ? 1s : 30s, c.wait);
      EXPECT_EQ(ok, c.expected) << c.name;
      auto got = co_await served.join();
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_EQ(got->received, request) << c.name;  // exactly the 16 bytes, nothing after
      }
    }(c, request));
    EXPECT_TRUE(logs.contains(c.log)) << c.name << ": " << c.log;
  }
}

TEST(Cancel, NoKeyDataAndUnreachableServer) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  runtime.block_on([](base::testing::LogCapture& logs) -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto factory = BackendFactory::make();
    ScriptedServer server(ex);
    auto keyless = co_await server.backend(factory, std::nullopt);
    const auto id = keyless.id;
    EXPECT_FALSE(co_await server::cancel::cancel_request(keyless, 1s, false));
    const auto warns = logs.messages(base::log::Level::Warn, "servers_pool::server::cancel");
    EXPECT_EQ(warns.size(), 1u);
    if (!warns.empty()) {
      EXPECT_EQ(warns[0], "Unable to cancel a request: No cancellation token for " + id.to_string() +
                              " at 127.0.0.1:" + std::to_string(server.port()) + "\n");
    }

    auto keyed = co_await server.backend(factory, 4711);
    server.acceptor.close();  // nobody listens any more
    EXPECT_FALSE(co_await server::cancel::cancel_request(keyed, 1s, false));
  }(logs));
  EXPECT_TRUE(logs.contains("Connection to 127.0.0.1:"));
  EXPECT_TRUE(logs.contains("failed\ncaused by "));
}

// The test's end of a heart-beat check: reads the 17-byte "SELECT true"
// query, then answers `answer` (or closes when it is empty).
rt::Task<std::string> serve_check(pool_fixture::PeerSocket& peer, std::string answer) {
  std::array<char, 17> query{};
  auto [ec, n] = co_await asio::async_read(peer, asio::buffer(query), kTuple);
  if (answer.empty()) {
    peer.close();
  } else {
    co_await asio::async_write(peer, asio::buffer(answer), kTuple);
  }
  co_return std::string(query.data(), n);
}

std::string row_with(std::optional<std::string> value) {
  std::string description("\0\x01" "bool\0" "\0\0\0\0" "\0\0" "\0\0\0\x10" "\0\x01" "\xff\xff\xff\xff" "\0\0", 25);
  std::string row("\0\x01", 2);
  if (value) {
    const auto len = static_cast<std::uint32_t>(value->size());
    for (int shift : {24, 16, 8, 0}) row += static_cast<char>(len >> shift);
    row += *value;
  } else {
    row += std::string("\xff\xff\xff\xff", 4);
  }
  return message('T', description) + message('D', row) + message('C', std::string("SELECT 1\0", 9)) +
         message('Z', "I");
}

TEST(HeartBeat, ValueChecks) {
  struct Case {
    std::optional<std::string> value;
    bool closes;
    std::string error;  // empty: alive
  };
  const std::vector<Case> cases = {
      {"t", false, ""},
      {"f", false, "Invalid response received to query SELECT true: \"f\""},
      {std::nullopt, false, "Invalid response received to query SELECT true: NULL"},
      {"true", false, "Invalid response received to query SELECT true: \"true\""},
      {"t", true, "Simple query failed (SELECT true)\nCaused by:"},
  };
  for (const auto& c : cases) {
    rt::Runtime runtime(1);
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto factory = BackendFactory::make();
      auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
      auto served = rt::spawn(serve_check(pair.peer, c.closes ? std::string() : row_with(c.value)));
      auto checked = co_await server::heart_beat::heart_beat(pair.backend, 30s);
      auto query = co_await served.join();
      EXPECT_TRUE(query.has_value() && *query == std::string("Q\0\0\0\x10SELECT true\0", 17));
      if (c.error.empty()) {
        EXPECT_TRUE(checked.has_value());
      } else {
        EXPECT_FALSE(checked.has_value());
        if (!checked) {
          EXPECT_TRUE(base::chain_form(checked.error()).starts_with(c.error)) << base::chain_form(checked.error());
        }
      }
      if (c.closes && !checked) {
        EXPECT_NE(base::chain_form(checked.error()).find("early eof"), std::string::npos);
      }
    }(c));
  }
}

// Serves checks on one backend: answers each query with a row of `value`;
// counts the queries it saw (also in `*seen_so_far` as they come, if given).
rt::Task<int> serve_checks(pool_fixture::PeerSocket& peer, std::string value, int* seen_so_far = nullptr) {
  int seen = 0;
  for (;;) {
    std::array<char, 17> query{};
    auto [ec, n] = co_await asio::async_read(peer, asio::buffer(query), kTuple);
    if (ec) co_return seen;
    ++seen;
    if (seen_so_far) *seen_so_far = seen;
    auto [wec, w] = co_await asio::async_write(peer, asio::buffer(row_with(value)), kTuple);
    if (wec) co_return seen;
  }
}

TEST(HeartBeat, LoopChecksKeepsDropsAndEnds) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto factory = BackendFactory::make();
    const auto address = tcp("127.0.0.1:5432");
    auto state = server::shared::Shared::create(4, 50ms);
    int alive_checks = 0;  // one worker thread: read and written on it alone
    auto expired = factory.make_backend(ex, address, server::server_id::ServerId(0), 1, -1s);
    auto alive = factory.make_backend(ex, address);
    auto wrong = factory.make_backend(ex, address);
    state->return_back(std::move(expired.backend));
    state->return_back(std::move(alive.backend));
    state->return_back(std::move(wrong.backend));
    auto expired_served = rt::spawn(serve_checks(expired.peer, "t"));
    auto alive_served = rt::spawn(serve_checks(alive.peer, "t", &alive_checks));
    auto wrong_served = rt::spawn(serve_checks(wrong.peer, "f"));

    // The expired one is closed without a query, the wrong one after its
    // first; the live one stays and is checked again and again.
    auto expired_queries = co_await expired_served.join();
    EXPECT_TRUE(expired_queries.has_value() && *expired_queries == 0);
    auto wrong_queries = co_await wrong_served.join();
    EXPECT_TRUE(wrong_queries.has_value() && *wrong_queries == 1);
    bool down = false;
    for (int i = 0; i < 4 && !down; ++i) {
      auto report = co_await rt::timeout(30s, factory.reports.recv());
      down = report && *report && (*report)->down;
    }
    EXPECT_TRUE(down);
    CO_ASSERT(co_await rt::testing::eventually([&] { return alive_checks >= 2; }));
    EXPECT_EQ(state->connections_count(), 1u);
    EXPECT_FALSE(alive_served.is_finished());

    // Terminated: the task ends at its next pass and lets the state go; the
    // live backend goes with it.
    state->terminate();
    std::weak_ptr<server::shared::Shared> weak = state;
    state.reset();
    auto alive_queries = co_await rt::timeout(30s, alive_served.join());
    EXPECT_TRUE(alive_queries.has_value());
    if (alive_queries && *alive_queries) {
      EXPECT_GE(**alive_queries, 2);
    }
    EXPECT_TRUE(weak.expired());
  }());
  EXPECT_TRUE(logs.contains("Invalid response received to query SELECT true: \"f\""));
  EXPECT_TRUE(logs.contains("is alive"));
}

// Completes when the peer's side of the connection was closed.
rt::Task<bool> peer_sees_close(pool_fixture::PeerSocket& peer) {
  std::array<std::uint8_t, 1> byte{};
  auto [ec, n] = co_await asio::async_read(peer, asio::buffer(byte), kTuple);
  co_return ec == asio::error::eof && n == 0;
}

// A backend out for a check when its instance is swept (a switch-over moves
// the instance to another server) is closed when the check ends, not queued
// again: it is connected to the server the instance has left.
TEST(HeartBeat, BackendCheckedDuringASweepIsClosed) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto state = server::shared::Shared::create(4, 20ms);
    auto old_server = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    state->return_back(std::move(old_server.backend));

    // The check's query arrives: the backend is out of the queue.
    std::array<char, 17> query{};
    auto [ec, n] = co_await asio::async_read(old_server.peer, asio::buffer(query), kTuple);
    CO_ASSERT(!ec && n == query.size());
    EXPECT_EQ(state->idle_count(), 0u);
    EXPECT_EQ(state->checking(), 1u);

    state->close_all();
    auto [wec, w] = co_await asio::async_write(old_server.peer, asio::buffer(row_with("t")), kTuple);
    CO_ASSERT(!wec);

    // The check passed, but the backend is closed: no second query comes.
    auto closed = co_await rt::timeout(30s, peer_sees_close(old_server.peer));
    EXPECT_TRUE(closed.has_value() && *closed);
    EXPECT_EQ(state->idle_count(), 0u);
    EXPECT_EQ(state->connections_count(), 0u);
    state->terminate();
  }());
}

}  // namespace
}  // namespace servers_pool
