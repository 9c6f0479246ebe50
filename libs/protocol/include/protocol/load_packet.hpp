#pragma once
// Reads one protocol frame (id byte, big-endian length that counts itself,
// body) from any Asio async read stream into a caller's buffer.
//
// No state is kept between calls and nothing is read beyond the frame, so the
// stream stays at a frame boundary after a success or an unknown id. An
// abandoned call (timeout, cancelled task) leaves the stream mid-frame; the
// caller must then give the connection up.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io_error.hpp"
#include "protocol/async_load.hpp"
#include "protocol/packet_kind.hpp"

namespace protocol::async_load {

// Reads one frame into `buffer`. A frame of a kind the caller has no use for
// (`skippable(kind)`, such as a notice or a notification, which PostgreSQL
// may send unasked and longer than any fixed buffer) whose body is longer
// than the buffer has its body read through the buffer and dropped, and
// comes back `skipped`, with no body; the stream stays at a frame boundary.
// Other frames must fit the buffer. `skippable` may be null: nothing is.
template <packet_kind::PacketKind Kind, typename Stream>
boost::asio::awaitable<std::expected<Loaded<Kind>, LoadError>> load_or_skip_packet(Stream& stream,
                                                                                   std::span<std::uint8_t> buffer,
                                                                                   bool (*skippable)(Kind)) {
  namespace asio = boost::asio;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);

  // Id and length in one read: a short count tells which of the two the
  // stream ended in.
  std::array<std::uint8_t, kHeaderSize> header;
  auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(header), token);
  if (hec) {
    auto io = base::io_error_from(hec);
    co_return std::unexpected(hn == 0 ? message_id_error(std::move(io)) : length_error(std::move(io)));
  }
  const std::uint8_t id = header[0];
  const std::int32_t length = header_length(header.data());
  auto body_length = check_header(id, length, buffer.size());
  auto kind = Kind::try_from(id);
  if (!body_length) {
    // The length is at least 4 here (a lower one is InvalidLength) and the
    // body is read no faster than the buffer takes it: no allocation, and
    // the caller's time limit bounds the whole.
    if (!body_length.error().is(LoadErrorKind::BufferTooShort) || !kind || skippable == nullptr ||
        !skippable(*kind) || buffer.empty()) {
      co_return std::unexpected(std::move(body_length.error()));
    }
    std::size_t remaining = static_cast<std::size_t>(length) - 4;
    while (remaining != 0) {
      const std::size_t piece = std::min(remaining, buffer.size());
      auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(buffer.data(), piece), token);
      (void)bn;
      if (bec) co_return std::unexpected(body_error(base::io_error_from(bec)));
      remaining -= piece;
    }
    co_return Loaded<Kind>{*kind, 0, length, true};
  }

  if (*body_length != 0) {
    auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(buffer.data(), *body_length), token);
    (void)bn;
    if (bec) co_return std::unexpected(body_error(base::io_error_from(bec)));
  }

  if (!kind) co_return std::unexpected(unknown_packet_kind(kind.error()));
  co_return Loaded<Kind>{*kind, *body_length, length};
}

// One frame whose body must fit `buffer`. A plain function: the frame read
// is the one coroutine.
template <packet_kind::PacketKind Kind, typename Stream>
boost::asio::awaitable<std::expected<Loaded<Kind>, LoadError>> load_packet(Stream& stream,
                                                                           std::span<std::uint8_t> buffer) {
  return load_or_skip_packet<Kind>(stream, buffer, nullptr);
}

}  // namespace protocol::async_load
