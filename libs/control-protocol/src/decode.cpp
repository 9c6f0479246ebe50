/*
 * Cuts length-prefixed frames from the front of the caller's byte buffer and turns each payload
 * into a command or a reply. Between calls the decoder holds only a length it has taken off, while
 * the bytes stay with the caller, so one decoder and one buffer belong together for a whole
 * stream. At the end of the stream the same step runs once more, and then what is left over is
 * judged.
 */
#include "dunvo/control/decode.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/escape.hpp"
#include "dunvo/control/command.hpp"
#include "dunvo/control/reply.hpp"

namespace dunvo::control::decode {

namespace {

// The unnamed pointer is never read; its type alone picks the overload, which lets the template
// below choose a parser by message type.
std::expected<Command, base::bincode::DecodeError> read_message(base::bincode::Decoder& in, Command*) {
  return decode_command(in);
}

std::expected<reply::Reply, base::bincode::DecodeError> read_message(base::bincode::Decoder& in, reply::Reply*) {
  return reply::Reply::decode(in);
}

// Needs at least four bytes in `b`. The low byte comes first: 00 01 00 00 gives 256.
std::uint32_t read_u32(const std::vector<std::uint8_t>& b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

Error io_error(const base::IoError& cause) {
  Error e;
  e.kind = ErrorKind::Io;
  e.message = "I/O error while decoding command";
  e.source = cause.as_source();
  return e;
}

Error encoding_error(std::span<const std::uint8_t> payload, const base::bincode::DecodeError& cause) {
  Error e;
  e.kind = ErrorKind::Encoding;
  e.message = fmt::format(
      "Decoding error on data {}",
      base::escape::bytes_debug(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
  e.source = cause.as_source();
  e.data_frame.assign(payload.begin(), payload.end());
  return e;
}

base::IoError bytes_remaining() { return base::io_error(base::IoKind::Other, "bytes remaining on stream"); }

base::IoError frame_too_long(std::uint32_t length, std::uint32_t limit) {
  return base::io_error(base::IoKind::InvalidData,
                        fmt::format("frame length {} exceeds the limit of {} bytes", length, limit));
}

template <typename M>
std::expected<std::optional<M>, Error> DataDecoder<M>::decode(std::vector<std::uint8_t>& buffer) {
  if (!pending_) {
    if (buffer.size() < 4) return std::optional<M>();
    const std::uint32_t length = read_u32(buffer);
    // Refused before a payload byte is waited for: the peer's length alone
    // must not decide how much we buffer.
    if (length > max_payload_) return std::unexpected(io_error(frame_too_long(length, max_payload_)));
    // From here on only pending_ knows the length. With 04 00 00 00 01 00 buffered, 01 00 stays
    // and the next call goes straight to waiting for 4 bytes.
    buffer.erase(buffer.begin(), buffer.begin() + 4);
    pending_ = length;
  }
  const std::size_t length = *pending_;
  if (buffer.size() < length) return std::optional<M>();

  // A view into `buffer`, so the parsing and the error's copy must both be done before the erase
  // below.
  const std::span<const std::uint8_t> payload(buffer.data(), length);
  base::bincode::Decoder in(payload);
  auto message = read_message(in, static_cast<M*>(nullptr));
  // The pending length stays on an error: the stream is out of step and
  // whoever reads it ends the session.
  if (!message) return std::unexpected(encoding_error(payload, message.error()));
  // Drops the announced length, not just what the parser used: with 8 announced and a 4-byte
  // command, all 8 go.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  pending_.reset();
  return std::optional<M>(std::move(*message));
}

template <typename M>
std::expected<std::optional<M>, Error> DataDecoder<M>::decode_eof(std::vector<std::uint8_t>& buffer) {
  auto r = decode(buffer);
  if (!r || *r) return r;
  if (!buffer.empty()) return std::unexpected(io_error(bytes_remaining()));
  return std::optional<M>();
}

template class DataDecoder<Command>;
template class DataDecoder<reply::Reply>;

}  // namespace dunvo::control::decode
