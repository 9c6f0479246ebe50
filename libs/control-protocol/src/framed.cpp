/*
 * Moves frames between a socket and the caller's byte vector in coroutines. Reading alternates
 * between asking the decoder for a message and appending what the socket delivers; writing encodes
 * the whole frame before the first byte is sent. Socket errors come back as values, while a
 * cancelled operation leaves as an exception. Socket, decoder, message and buffers are taken by
 * reference and must outlive the coroutine.
 */
#include "dunvo/control/framed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "dunvo/control/command.hpp"
#include "dunvo/control/reply.hpp"

namespace dunvo::control::framed {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 8192;
// Awaited operations return their error code and byte count instead of throwing, so the end of the
// stream can be told from a failure in line.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A cancelled operation is the task being aborted, not a peer's failure.
void rethrow_cancellation(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

template <typename M>
rt::Task<std::expected<std::optional<M>, decode::Error>> read_frame(TcpSocket& socket, decode::DataDecoder<M>& decoder,
                                                                    std::vector<std::uint8_t>& buffer) {
  for (;;) {
    // Decoding comes before reading, because an earlier read may have left a whole frame behind;
    // waiting for the socket first could then stall with the answer already here.
    auto r = decoder.decode(buffer);
    if (!r || *r) co_return r;
    const std::size_t used = buffer.size();
    buffer.resize(used + kReadChunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + used, kReadChunk), kTuple);
    // Runs before the error checks so that the unfilled part of the chunk is never taken for
    // received data, even when the wait was cancelled. With 10 bytes kept and 100 read, the size
    // goes from 10 to 8202 to 110.
    buffer.resize(used + n);
    if (ec == asio::error::eof) co_return decoder.decode_eof(buffer);
    if (ec) {
      rethrow_cancellation(ec);
      co_return std::unexpected(decode::io_error(base::io_error_from(ec)));
    }
  }
}

template <typename M>
rt::Task<std::expected<void, encode::Error<M>>> write_frame(TcpSocket& socket, const M& message,
                                                            std::vector<std::uint8_t>& scratch) {
  scratch.clear();
  if (auto r = encode::DataEncoder<M>().encode(message, scratch); !r) co_return std::unexpected(std::move(r.error()));
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(scratch), kTuple);
  if (ec) {
    rethrow_cancellation(ec);
    co_return std::unexpected(encode::io_error<M>(base::io_error_from(ec)));
  }
  if (n != scratch.size()) {
    co_return std::unexpected(
        encode::io_error<M>(base::io_error(base::IoKind::WriteZero, "failed to write frame to transport")));
  }
  co_return std::expected<void, encode::Error<M>>();
}

template rt::Task<std::expected<std::optional<Command>, decode::Error>> read_frame<Command>(
    TcpSocket&, decode::DataDecoder<Command>&, std::vector<std::uint8_t>&);
template rt::Task<std::expected<std::optional<reply::Reply>, decode::Error>> read_frame<reply::Reply>(
    TcpSocket&, decode::DataDecoder<reply::Reply>&, std::vector<std::uint8_t>&);
template rt::Task<std::expected<void, encode::Error<Command>>> write_frame<Command>(TcpSocket&, const Command&,
                                                                                   std::vector<std::uint8_t>&);
template rt::Task<std::expected<void, encode::Error<reply::Reply>>> write_frame<reply::Reply>(
    TcpSocket&, const reply::Reply&, std::vector<std::uint8_t>&);

}  // namespace dunvo::control::framed
