// Framing and the hot writers and readers of the protocol codecs.
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "../tests/memory_stream.hpp"
#include "postgre_sql_errors/error.hpp"
#include "protocol/auth.hpp"
#include "protocol/cancellation.hpp"
#include "protocol/common.hpp"
#include "protocol/data_row.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/sql.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::string_literals;
using protocol::packet_kind::backend::BackendPacket;

std::string frame(char id, const std::string& body) {
  // The length counts its own four bytes but not the id: a body of 100 bytes gets the length 104
  // and makes a frame of 105.
  const auto len = static_cast<std::uint32_t>(body.size() + 4);
  std::string out(1, id);
  // The length goes out highest byte first; each cast keeps the low eight bits of the shifted
  // value.
  out += static_cast<char>(len >> 24);
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  return out + body;
}

// Frames of `body_size` bytes, many back to back.
std::string frames(std::size_t body_size, std::size_t count) {
  std::string one = frame('D', std::string(body_size, 'x'));
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

// load_packet over an in-memory stream: the loader's own cost plus one
// posted completion per read.
void BM_LoadPacketMemory(benchmark::State& state) {
  const auto body_size = static_cast<std::size_t>(state.range(0));
  const std::string data = frames(body_size, 64);
  asio::io_context io;
  protocol_test::MemoryStream stream(io.get_executor(),
                                     {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, 1 << 20, true);
  std::vector<std::uint8_t> buffer(65536);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The timing loop runs inside the coroutine because co_await is allowed only there. The
        // lambda refers to locals of the benchmark, which stay valid since io.run() returns only
        // after the coroutine has finished.
        for (auto _ : state) {
          auto r = co_await protocol::async_load::load_packet<BackendPacket>(stream, std::span(buffer));
          benchmark::DoNotOptimize(r);
        }
      },
      asio::detached);
  io.run();
  // Counts the five header bytes with each body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (body_size + 5)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LoadPacketMemory)->Arg(1)->Arg(100)->Arg(8192);

// load_packet over a Unix socket pair fed by a writer thread: two reads per
// frame, as on a real connection.
void BM_LoadPacketSocketPair(benchmark::State& state) {
  const auto body_size = static_cast<std::size_t>(state.range(0));
  // Joins as many whole frames as fit in 64 KiB, so that one write feeds many loads: for bodies of
  // 100 bytes 65536 / 105 gives 624 frames. The lower bound of one covers a frame larger than
  // that.
  const std::string chunk = frames(body_size, std::max<std::size_t>(1, 65536 / (body_size + 5)));
  asio::io_context io;
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  // Relaxed order is enough for this flag, as it only ends the feeder's loop and hands over no
  // other data.
  std::atomic<bool> stop{false};
  // The error_code overload lets a failed write end the loop instead of throwing out of the
  // thread, which would terminate the program.
  std::thread feeder([&] {
    boost::system::error_code ec;
    while (!stop.load(std::memory_order_relaxed) && !ec) asio::write(writer, asio::buffer(chunk), ec);
  });
  std::vector<std::uint8_t> buffer(65536);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto r = co_await protocol::async_load::load_packet<BackendPacket>(reader, std::span(buffer));
          if (!r) state.SkipWithError("load failed");
        }
      },
      asio::detached);
  io.run();
  // The order matters: the feeder may be blocked in a write on a full socket, where it cannot see
  // the flag. Closing the reader makes that write fail, and only then can join return.
  stop = true;
  reader.close();
  feeder.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (body_size + 5)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LoadPacketSocketPair)->Arg(1)->Arg(100)->Arg(8192);

void BM_WriteReadyForQuery(benchmark::State& state) {
  std::array<std::uint8_t, 64> area{};
  for (auto _ : state) {
    // A new cursor for each turn starts again at the front of the area, which would otherwise fill
    // up after a few writes.
    base::Cursor c(area);
    auto n = protocol::common::ReadyForQuery(protocol::common::ReadyForQuery::Idle).write_to(c);
    benchmark::DoNotOptimize(n);
    // Makes the compiler treat the area as read, so that the stores into it are not dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteReadyForQuery);

void BM_WriteParameterStatus(benchmark::State& state) {
  std::array<std::uint8_t, 128> area{};
  for (auto _ : state) {
    base::Cursor c(area);
    auto n = protocol::parameter_status::ParameterStatus::write_to("server_version", "15.6 (Debian 15.6-0+deb12u1)", c);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteParameterStatus);

void BM_WriteBackendKeyData(benchmark::State& state) {
  std::array<std::uint8_t, 64> area{};
  for (auto _ : state) {
    base::Cursor c(area);
    auto n = protocol::cancellation::BackendKeyData::write_to(12345, 67890, c);
    // Both numbers are constants, so the loop measures the writing alone.
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteBackendKeyData);

void BM_SimpleQuery(benchmark::State& state) {
  const std::string query = "SELECT abalance FROM pgbench_accounts WHERE aid = 48213; -- " + std::string(40, 'x');
  // The query is 100 characters long, 106 with its framing, so it fits with room to spare.
  std::array<std::uint8_t, 256> area{};
  for (auto _ : state) {
    auto n = protocol::sql::simple_query(area, query);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // The six extra bytes are the id, the four length bytes and the zero after the query text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (query.size() + 6)));
}
BENCHMARK(BM_SimpleQuery);

void BM_WriteErrorResponse(benchmark::State& state) {
  // Built once, outside the loop, so that only the writing is timed; the frame takes 38 of the 128
  // bytes.
  const auto e = postgre_sql_errors::PostgreError::invalid_password();
  std::array<std::uint8_t, 128> area{};
  for (auto _ : state) {
    base::Cursor c(area);
    auto n = e.write_to(c);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteErrorResponse);

void BM_ParseErrorResponse(benchmark::State& state) {
  // Only the body, without id and length, as parse expects it. The file, line and routine fields
  // come on top of the ones with their own members, so the list of other fields is part of the
  // cost.
  const std::string body =
      "SERROR\0VERROR\0C25006\0Mcannot execute UPDATE in a read-only transaction\0Fpostgres.c\0L123\0Rfn\0\0"s;
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  for (auto _ : state) {
    auto e = postgre_sql_errors::PostgreErrorBorrowed::parse(b);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ParseErrorResponse);

void BM_DataRowColumns(benchmark::State& state) {
  // The column count in two bytes, highest first: 0x000a is 10.
  std::string body = "\0\x0a"s;
  // Each column is a four-byte length of 8 and eight characters, which makes 122 bytes with the
  // count. The literal is split because a, b and c are hex digits and would be taken into the \x08
  // escape.
  for (int i = 0; i < 10; ++i) body += "\0\0\0\x08" "abcdefgh"s;
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  for (auto _ : state) {
    auto it = protocol::data_row::DataRow::parse(b);
    // Summing the sizes, 80 in total, makes the loop use every column it steps over.
    std::size_t total = 0;
    while (auto col = it->next()) total += (**col)->size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_DataRowColumns);

void BM_WriteAuthenticationSasl(benchmark::State& state) {
  // The list of mechanisms is allocated here once, so the loop does not pay for it.
  const protocol::auth::Authentication req = protocol::auth::SASL{
      {c_strings::CStr::literal("SCRAM-SHA-256"), c_strings::CStr::literal("SCRAM-SHA-256-PLUS")}};
  std::array<std::uint8_t, 128> area{};
  for (auto _ : state) {
    base::Cursor c(area);
    auto n = req.write_to(c);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteAuthenticationSasl);

}  // namespace
