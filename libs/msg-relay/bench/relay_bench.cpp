// Message::relay between two real socket pairs: a feeder writes framed
// messages into one, the window passes them on, a drain reads the other.
// Reported per run: bytes/s, reads and writes of the window per window's
// worth of data, and heap allocations per relayed message (every allocation
// of the process once the run is set up: the run's own coroutines make four
// per iteration, whatever the number of messages).
#include <benchmark/benchmark.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bench/process_allocations.hpp"
#include "connection/asio.hpp"
#include "connection/connection.hpp"
#include "msg_relay/relay.hpp"

namespace {

namespace asio = boost::asio;
using connection::Connection;
using Bytes = std::vector<std::uint8_t>;

std::pair<Connection, Connection> socket_pair(asio::io_context& io) {
  connection::UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  return {std::move(*Connection::try_from(std::move(a))), std::move(*Connection::try_from(std::move(b)))};
}

Bytes framed(std::size_t body) {
  Bytes m(body + 5, 'r');
  m[0] = 'D';
  const auto len = static_cast<std::uint32_t>(body + 4);
  m[1] = static_cast<std::uint8_t>(len >> 24);
  m[2] = static_cast<std::uint8_t>(len >> 16);
  m[3] = static_cast<std::uint8_t>(len >> 8);
  m[4] = static_cast<std::uint8_t>(len);
  return m;
}

asio::awaitable<void> feed(Connection& to, const Bytes& batch, std::size_t rounds) {
  for (std::size_t i = 0; i < rounds; ++i) {
    if (!co_await to.write_all(batch)) co_return;
  }
}

asio::awaitable<void> drain(Connection& from, std::size_t total) {
  static std::uint8_t buf[1 << 17];
  std::size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    got += n;
  }
}

asio::awaitable<void> pass_on(msg_relay::Relay& window, Connection& source, Connection& destination,
                              std::size_t messages, bool& ok) {
  for (std::size_t i = 0; i < messages; ++i) {
    auto header = co_await window.header(source, 5);
    if (!header) co_return;
    const auto v = header->view();
    const std::uint32_t len = (std::uint32_t{v[1]} << 24) | (std::uint32_t{v[2]} << 16) |
                              (std::uint32_t{v[3]} << 8) | v[4];
    msg_relay::Message message(window, len - 4, 5);
    if (!co_await message.relay(source, destination)) co_return;
  }
  ok = static_cast<bool>(co_await window.flush(destination, false));
}

// `body` bytes per message, `per_batch` messages per feeder write, through a
// window of `chunk` bytes.
void relay(benchmark::State& state, std::size_t body, std::size_t per_batch, std::size_t chunk_size) {
  asio::io_context io;
  auto [feeder, source] = socket_pair(io);
  auto [destination, sink] = socket_pair(io);
  Bytes batch;
  for (std::size_t i = 0; i < per_batch; ++i) {
    auto m = framed(body);
    batch.insert(batch.end(), m.begin(), m.end());
  }
  std::vector<std::uint8_t> chunk(chunk_size);
  constexpr std::size_t kRounds = 64;
  std::size_t messages = 0, reads = 0, writes = 0, allocations = 0;
  for (auto _ : state) {
    msg_relay::Relay window(chunk);
    bool ok = false;
    asio::co_spawn(io, feed(feeder, batch, kRounds), asio::detached);
    asio::co_spawn(io, pass_on(window, source, destination, per_batch * kRounds, ok), asio::detached);
    asio::co_spawn(io, drain(sink, batch.size() * kRounds), asio::detached);
    // Counted from here: the three coroutines' set-up is not the relay's.
    const std::size_t before = base::bench::process_allocations();
    io.restart();
    io.run();
    allocations += base::bench::process_allocations() - before;
    if (!ok) state.SkipWithError("relay failed");
    messages += per_batch * kRounds;
    reads += window.inner().reads();
    writes += window.inner().writes();
  }
  const double bytes = static_cast<double>(batch.size() * kRounds) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double windows = bytes / static_cast<double>(chunk_size);
  state.counters["reads_per_window"] = static_cast<double>(reads) / windows;
  state.counters["writes_per_window"] = static_cast<double>(writes) / windows;
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(messages);
}

// DataRows of 8 KiB through the default 64 KiB (66,560-byte) chunk.
void BM_Rows8KiB(benchmark::State& state) { relay(state, 8192, 16, 66'560); }
// Small rows, as in a pgbench select: many messages per window.
void BM_Rows100B(benchmark::State& state) { relay(state, 100, 512, 66'560); }
// One 1 MiB message through a 64 KiB chunk.
void BM_OneMiBThrough64KiB(benchmark::State& state) { relay(state, 1 << 20, 1, 65'536); }

BENCHMARK(BM_Rows8KiB);
BENCHMARK(BM_Rows100B);
BENCHMARK(BM_OneMiBThrough64KiB);

}  // namespace
