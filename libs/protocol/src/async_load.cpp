/*
 * Checks a frame header and builds the errors for each way a frame read can fail. The loader
 * passes the id and length to check_header, then either reads the body size it returns or uses the
 * error's kind to decide whether the frame may be skipped.
 */
#include "protocol/async_load.hpp"

#include <fmt/format.h>

namespace protocol::async_load {

LoadError message_id_error(base::IoError io) {
  // The source is taken from io before io is moved into the error; the later move must stay
  // second.
  LoadError e(LoadErrorKind::MessageID, "Reading message id error", io.as_source());
  e.io = std::move(io);
  return e;
}

LoadError length_error(base::IoError io) {
  LoadError e(LoadErrorKind::Length, "Reading packet length error", io.as_source());
  e.io = std::move(io);
  return e;
}

LoadError invalid_length(std::int32_t length) {
  LoadError e(LoadErrorKind::InvalidLength, fmt::format("Invalid length received: {}", length));
  e.raw_length = length;
  return e;
}

LoadError body_error(base::IoError io) {
  LoadError e(LoadErrorKind::Body, "Reading packet body error", io.as_source());
  e.io = std::move(io);
  return e;
}

LoadError buffer_too_short(std::uint8_t packet_kind, std::int32_t raw_length, std::size_t buffer_length,
                           std::size_t body_length) {
  LoadError e(LoadErrorKind::BufferTooShort,
              fmt::format("Provided buffer ({}) is shorter than a packet length (body_length = {}, packet_id = {} "
                          "({}), raw_length = {}).",
                          buffer_length, body_length, packet_kind, packet_kind::byte_as_char(packet_kind), raw_length));
  e.packet_kind = packet_kind;
  e.raw_length = raw_length;
  e.buffer_length = buffer_length;
  e.body_length = body_length;
  return e;
}

// The loader returns this after it has read the body, so the stream is already at the next frame.
LoadError unknown_packet_kind(packet_kind::UnknownKind kind) {
  LoadError e(LoadErrorKind::UnknownPacketKind, "Unknown packet kind received", base::make_source(kind.to_string()));
  e.packet_kind = kind.byte;
  return e;
}

std::expected<std::size_t, LoadError> check_header(std::uint8_t id, std::int32_t length, std::size_t buffer_length) {
  // The length counts its own 4 bytes, so 4 means an empty body. Refusing less also keeps the
  // unsigned subtraction below from wrapping.
  if (length < 4) return std::unexpected(invalid_length(length));
  const auto body_length = static_cast<std::size_t>(length) - 4;
  // Length 10 means a 6-byte body: a 6-byte buffer passes, a 5-byte one fails.
  if (buffer_length < body_length) return std::unexpected(buffer_too_short(id, length, buffer_length, body_length));
  return body_length;
}

}  // namespace protocol::async_load
