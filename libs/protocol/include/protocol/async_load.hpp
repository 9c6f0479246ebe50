#pragma once
// The frame loader's result and error. The loader itself, a coroutine over an
// Asio stream, is in "protocol/load_packet.hpp", so that code which only
// looks at frames does not pull Asio in.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "protocol/packet_kind.hpp"

namespace protocol::async_load {

enum class LoadErrorKind : std::uint8_t {
  MessageID,
  Length,
  InvalidLength,
  Body,
  BufferTooShort,
  UnknownPacketKind,
};

struct LoadError : base::Error<LoadErrorKind> {
  using base::Error<LoadErrorKind>::Error;
  std::optional<base::IoError> io;  // MessageID, Length, Body
  std::int32_t raw_length = 0;      // InvalidLength, BufferTooShort
  std::uint8_t packet_kind = 0;     // BufferTooShort, UnknownPacketKind: the id byte
  std::size_t buffer_length = 0;    // BufferTooShort
  std::size_t body_length = 0;      // BufferTooShort
};

LoadError message_id_error(base::IoError io);
LoadError length_error(base::IoError io);
LoadError invalid_length(std::int32_t length);
LoadError body_error(base::IoError io);
LoadError buffer_too_short(std::uint8_t packet_kind, std::int32_t raw_length, std::size_t buffer_length,
                           std::size_t body_length);
LoadError unknown_packet_kind(packet_kind::UnknownKind kind);

// One loaded frame; its body is at the start of the caller's buffer.
template <typename Kind>
struct Loaded {
  Kind kind;
  std::size_t body_length;
  std::int32_t raw_length;
  // The body was longer than the buffer and dropped (`load_or_skip_packet`):
  // `body_length` is 0, `raw_length` tells its size.
  bool skipped = false;
};

inline constexpr std::size_t kHeaderSize = 5;

// The length field of a frame header: big-endian, signed.
inline std::int32_t header_length(const std::uint8_t* header) noexcept {
  return static_cast<std::int32_t>((std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                                   (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]});
}

// Checks a received header against the caller's buffer before any body byte
// is read: the body length, or InvalidLength / BufferTooShort.
std::expected<std::size_t, LoadError> check_header(std::uint8_t id, std::int32_t length, std::size_t buffer_length);

}  // namespace protocol::async_load
