// One framed message through a socket pair per iteration: written whole,
// waited for, read as header and body — over raw Asio sockets, over plain
// connections, and over TLS connections.
#include <benchmark/benchmark.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../tests/tls_certs.hpp"
#include "connection/asio.hpp"
#include "connection/connection.hpp"

namespace {

namespace asio = boost::asio;
using connection::Connection;
// Completions deliver their error code inside a tuple instead of throwing it out of the coroutine.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Builds a tag byte, a four-byte big-endian length and the body. The length counts itself but not
// the tag: a body of 64 gives 68 in a message of 69 bytes, and 8192 gives 8196, stored as 00 00 20
// 04.
std::vector<std::uint8_t> frame(std::size_t body) {
  std::vector<std::uint8_t> m(body + 5, 'x');
  m[0] = 'Q';
  const auto n = static_cast<std::uint32_t>(body + 4);
  m[1] = n >> 24, m[2] = n >> 16, m[3] = n >> 8, m[4] = n;
  return m;
}

// Runs the whole measuring loop as one coroutine, so starting the context is not paid per
// iteration. `body` is held here by value until run() returns, which matters because a coroutine
// lambda reaches its captures through the closure object.
template <typename Body>
void drive(benchmark::State& state, asio::io_context& io, Body body) {
  asio::co_spawn(io, body(state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void raw_sockets(benchmark::State& state) {
  asio::io_context io;
  connection::UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  const auto message = frame(state.range(0));
  std::vector<std::uint8_t> header(5), body(state.range(0));
  drive(state, io, [&](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      // The same coroutine writes and then reads, so the message must fit in the socket buffers; a
      // larger one would leave the write waiting for a reader that never starts.
      co_await asio::async_write(a, asio::buffer(message), kToken);
      co_await b.async_wait(asio::socket_base::wait_read, kToken);
      co_await asio::async_read(b, asio::buffer(header), kToken);
      co_await asio::async_read(b, asio::buffer(body), kToken);
    }
  });
}

// Does the same steps as the raw loop through the Connection interface, for plain and TLS alike,
// so the results can be compared. Both connections are references and must outlive the coroutine.
asio::awaitable<void> through(benchmark::State& st, Connection& from, Connection& to, std::size_t size) {
  const auto message = frame(size);
  std::vector<std::uint8_t> header(5), body(size);
  for (auto _ : st) {
    (void)co_await from.write_all(message);
    (void)co_await to.wait_readable();
    co_await asio::async_read(to, asio::buffer(header), kToken);
    co_await asio::async_read(to, asio::buffer(body), kToken);
  }
}

// Both ends belong to `io`, so callers declare the context first and it is destroyed last.
std::pair<Connection, Connection> pair_of(asio::io_context& io) {
  connection::UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  return {std::move(*Connection::try_from(std::move(a))), std::move(*Connection::try_from(std::move(b)))};
}

void plain_connections(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = pair_of(io);
  drive(state, io, [&](benchmark::State& st) { return through(st, a, b, state.range(0)); });
}

void tls_connections(benchmark::State& state) {
  asio::io_context io;
  auto [server, client] = pair_of(io);
  const auto identity = connection::test::make_identity(connection::test::KeyType::EcP384, EVP_sha384());
  auto acceptor = connection::test::server_context(identity);
  const connection::TlsConnector connector{connection::test::client_context(identity)};
  auto handshake = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The two sides must progress together, since each waits for the other's handshake messages;
    // awaiting one before starting the other would never finish.
    co_await (server.tls_accept(*acceptor) && client.tls_connect(connector, "localhost"));
  };
  asio::co_spawn(io, handshake(), asio::detached);
  io.run();
  // run() leaves the context stopped once it is out of work, and without this the run in drive
  // would return at once.
  io.restart();
  drive(state, io, [&](benchmark::State& st) { return through(st, server, client, state.range(0)); });
}

}  // namespace

// The argument is the body size, so the messages are 69 and 8197 bytes long.
BENCHMARK(raw_sockets)->Arg(64)->Arg(8192);
BENCHMARK(plain_connections)->Arg(64)->Arg(8192);
BENCHMARK(tls_connections)->Arg(64)->Arg(8192);
