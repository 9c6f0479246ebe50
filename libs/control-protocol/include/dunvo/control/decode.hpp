#pragma once
// The frame reader: a u32 little-endian payload length, then the payload,
// decoded into one message; payload bytes after the message are ignored.
//
// The announced length is checked against a per-message limit as soon as it
// is read, before any payload byte is waited for, so a peer cannot make the
// reader buffer more than the limit. Readers grow their buffer as bytes
// arrive and never reserve the announced length up front.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/bincode.hpp"
#include "base/error.hpp"
#include "base/io_error.hpp"

namespace dunvo::control {
enum class Command : std::uint32_t;
namespace reply {
class Reply;
}
}  // namespace dunvo::control

namespace dunvo::control::decode {

enum class ErrorKind {
  Io,        // "I/O error while decoding command"
  Encoding,  // "Decoding error on data {payload as b"..."}"
};

struct Error : base::Error<ErrorKind> {
  std::vector<std::uint8_t> data_frame;  // Encoding: the payload that did not decode
};

Error io_error(const base::IoError& cause);
Error encoding_error(std::span<const std::uint8_t> payload, const base::bincode::DecodeError& cause);
// The cause of an Io error for a stream that ended inside a frame.
base::IoError bytes_remaining();
// The cause of an Io error for an announced length above the limit.
base::IoError frame_too_long(std::uint32_t length, std::uint32_t limit);

// A command is 4 bytes; the limit leaves room for trailing bytes a peer may
// add, which are ignored.
inline constexpr std::uint32_t kMaxCommandPayload = 256;
// Far above any real client or backend list, far below what would hurt.
inline constexpr std::uint32_t kMaxReplyPayload = 64u << 20;

template <typename M>
constexpr std::uint32_t default_max_payload() noexcept {
  if constexpr (std::is_same_v<M, Command>) {
    return kMaxCommandPayload;
  } else {
    return kMaxReplyPayload;
  }
}

// Instantiated for Command and reply::Reply.
template <typename M>
class DataDecoder {
 public:
  explicit DataDecoder(std::uint32_t max_payload = default_max_payload<M>()) noexcept : max_payload_(max_payload) {}

  // Takes one frame from the front of `buffer` (the bytes received and not
  // yet used): the message, nothing when more bytes are needed, or an error.
  std::expected<std::optional<M>, Error> decode(std::vector<std::uint8_t>& buffer);
  // The same once the stream has ended: nothing means it ended between
  // frames; part of a frame left over is an Io error ("bytes remaining on
  // stream").
  std::expected<std::optional<M>, Error> decode_eof(std::vector<std::uint8_t>& buffer);

  // The length read from the stream and still waiting for its payload.
  std::optional<std::uint32_t> pending_length() const noexcept { return pending_; }
  std::uint32_t max_payload() const noexcept { return max_payload_; }

 private:
  std::optional<std::uint32_t> pending_;
  std::uint32_t max_payload_;
};

}  // namespace dunvo::control::decode
