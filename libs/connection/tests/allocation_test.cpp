// Relaying goes through a connection on every message: a steady stream of
// writes, readiness waits and reads must not allocate, plain or TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>

#include "connection/asio.hpp"
#include "connection/connection.hpp"
#include "run.hpp"
#include "tls_certs.hpp"

#include "base/testing/count_allocations.hpp"

using base::testing::g_allocations;
using base::testing::g_counting;

namespace {

namespace asio = boost::asio;
using connection::Connection;

// Sends `rounds` framed messages from `from` to `to`, reading each the way
// the relay does: wait until readable, then header and body.
asio::awaitable<std::string> relay_rounds(Connection& from, Connection& to, int rounds) {
  std::vector<std::uint8_t> message(69, 'm');
  message[0] = 'Q';
  message[1] = 0, message[2] = 0, message[3] = 0, message[4] = 68;
  std::vector<std::uint8_t> header(5), body(1024);
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  for (int i = 0; i < rounds; ++i) {
    if (auto w = co_await from.write_all(message); !w) co_return w.error().message;
    if (auto r = co_await to.wait_readable(); !r) co_return r.error().message;
    auto [ec1, n1] = co_await asio::async_read(to, asio::buffer(header), token);
    auto [ec2, n2] = co_await asio::async_read(to, asio::buffer(body.data(), 64), token);
    if (ec1 || ec2) co_return "read failed";
  }
  co_return "ok";
}

// Allocations of a run of `rounds` messages (after a warm-up).
asio::awaitable<std::string> count(Connection& from, Connection& to, int rounds, std::size_t& allocations) {
  g_allocations = 0;
  g_counting = true;
  auto result = co_await relay_rounds(from, to, rounds);
  g_counting = false;
  allocations = g_allocations;
  co_return result;
}

// The allocations of 100 and of 1000 messages: equal when no message
// allocates (what remains is the cost of starting the run itself).
asio::awaitable<std::string> measured(Connection& from, Connection& to, std::size_t& few, std::size_t& many) {
  if (auto warm = co_await relay_rounds(from, to, 50); warm != "ok") co_return warm;
  if (auto r = co_await count(from, to, 100, few); r != "ok") co_return r;
  co_return co_await count(from, to, 1000, many);
}

std::pair<Connection, Connection> connected_pair(asio::io_context& io) {
  connection::UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  return {std::move(*Connection::try_from(std::move(a))), std::move(*Connection::try_from(std::move(b)))};
}

TEST(Allocations, NoneInSteadyStateOnPlainStreams) {
  asio::io_context io;
  auto [a, b] = connected_pair(io);
  std::size_t few = 0, many = 0;
  EXPECT_EQ(connection::test::run(io, measured(a, b, few, many)), "ok");
  EXPECT_EQ(few, many);
}

TEST(Allocations, NoneInSteadyStateOnTls) {
  asio::io_context io;
  auto [server, client] = connected_pair(io);
  const auto identity = connection::test::make_identity(connection::test::KeyType::EcP384, EVP_sha384());
  auto acceptor = connection::test::server_context(identity);
  const connection::TlsConnector connector{connection::test::client_context(identity)};
  auto handshake = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [s, c] = co_await (server.tls_accept(*acceptor) && client.tls_connect(connector, "localhost"));
    co_return s.has_value() && c.has_value();
  };
  ASSERT_TRUE(connection::test::run(io, handshake()));
  for (auto* direction : {"to client", "to server"}) {
    SCOPED_TRACE(direction);
    std::size_t few = 0, many = 0;
    auto& from = std::string_view(direction) == "to client" ? server : client;
    auto& to = std::string_view(direction) == "to client" ? client : server;
    EXPECT_EQ(connection::test::run(io, measured(from, to, few, many)), "ok");
    EXPECT_EQ(few, many);
  }
}

}  // namespace
