/*
 * Sends and receives length-prefixed frames over a connected socket and decodes the reply. Sending
 * checks the body size, writes a four-byte header and then the body; receiving reads the header,
 * checks the announced size, and only then allocates and reads the body. Each direction has a
 * blocking path and a deadline path, the latter run inside run_in_nonblocking. One absolute
 * deadline covers header and body together. Low-level errors become the source of an error whose
 * kind tells the stage that failed.
 */
#include "ipc_spsc/protocol.hpp"

#include <cerrno>
#include <limits>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "wait.hpp"

namespace ipc_spsc::protocol {

// Doubled braces are fmt's escape for literal ones, so the result reads "Hello { version: 2 }".
std::string Hello::debug() const { return fmt::format("Hello {{ version: {} }}", version); }

// Fields are read strictly in wire order from one decoder, and each is checked before the next is
// read. Variant 0 holds a version; variant 1 holds a name, a slot count and a batch size.
std::expected<Reply, base::bincode::DecodeError> Reply::decode(std::span<const std::uint8_t> body) {
  base::bincode::Decoder d(body);
  // The 2 is the number of variants, so index 0 or 1 is accepted and index 2 is a decode error.
  auto index = d.get_variant(2);
  if (!index) return std::unexpected(index.error());
  if (*index == 0) {
    auto version = d.get<std::uint64_t>();
    if (!version) return std::unexpected(version.error());
    return Reply{WrongVersion{*version}};
  }
  auto name = d.get_string();
  if (!name) return std::unexpected(name.error());
  auto length = d.get<std::uint64_t>();
  if (!length) return std::unexpected(length.error());
  // Zero is refused here and for the batch size below, so a decoded QueueCreated has at least 1 in
  // both fields.
  if (*length == 0) return std::unexpected(base::bincode::invalid_value(0, "a slot count of at least 1"));
  auto batch = d.get<std::uint64_t>();
  if (!batch) return std::unexpected(batch.error());
  if (*batch == 0) return std::unexpected(base::bincode::invalid_value(0, "a batch size of at least 1"));
  return Reply{QueueCreated{std::move(*name), *length, *batch}};
}

// Wraps the shared helper and records the wanted mode as the error kind, which tells a failure to
// enter non-blocking mode from a failure to leave it.
std::expected<void, SetNonblockingError> set_nonblocking(int fd, bool nonblocking) {
  auto r = ipc_spsc::detail::set_nonblocking(fd, nonblocking);
  if (!r) {
    return std::unexpected(SetNonblockingError(
        nonblocking ? SetNonblockingKind::NonBlocking : SetNonblockingKind::Blocking,
        fmt::format("Unable to set a socket into a {}", nonblocking ? "non-blocking mode" : "blocking mode"),
        r.error().as_source()));
  }
  return {};
}

namespace {

using ipc_spsc::detail::WaitFailure;

// Blocking exact write; EINTR retried. MSG_NOSIGNAL: a gone peer is EPIPE.
std::expected<void, base::IoError> write_all_blocking(int fd, std::span<const std::uint8_t> bytes) {
  // One send may take only part of the data. If 4 of 10 bytes are accepted, the span shrinks to
  // the last 6 and the loop goes on.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::io_error_from_errno(errno));
    }
    // A result of zero makes no progress, so it ends the loop with an error instead of repeating
    // forever.
    if (n == 0) return std::unexpected(base::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Succeeds only when the buffer is full. A stream that ends earlier gives early_eof, even if some
// bytes have already been stored; an empty buffer succeeds without a read.
std::expected<void, base::IoError> read_exact_blocking(int fd, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(base::early_eof());
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The send and receive sides have separate error types whose kinds share these three names.
// Neither type can be deduced from the argument, so callers must name both.
template <typename Error, typename Kind>
Error from_wait(const ipc_spsc::detail::WaitFail& f) {
  switch (f.kind) {
    case WaitFailure::TimeoutTooLong: return Error(Kind::TimeoutTooLong, "Timeout doesn't fit into i32", f.source);
    case WaitFailure::Poll: return Error(Kind::Poll, "`poll` failed", f.source);
    case WaitFailure::TimeoutExpired: break;
  }
  return Error(Kind::TimeoutExpired, "Timeout expired");
}

}  // namespace

namespace send {

namespace nb_write {
// The deadline is a point in time, not a budget per round, so many partial writes together still
// end by it. The descriptor must already be non-blocking; otherwise a send could block past the
// deadline after poll() reported room.
std::expected<void, Error> write_all_timeout(int fd, std::span<const std::uint8_t> bytes, Deadline deadline) {
  while (!bytes.empty()) {
    auto ready = ipc_spsc::detail::wait_ready(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(from_wait<Error, ErrorKind>(ready.error()));
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      // None of these is final. The loop returns to wait_ready, which works out the remaining time
      // again.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      return std::unexpected(Error(ErrorKind::Writing, "Unable to write data to the writer",
                                   base::io_error_from_errno(err).as_source()));
    }
    if (n == 0) {
      return std::unexpected(Error(ErrorKind::Writing, "Unable to write data to the writer", base::write_zero().as_source()));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace nb_write

namespace detail {

// Both size checks come before the first write, so a refused body leaves the stream untouched. A
// failure during writing can leave part of a frame in the stream, after which the peer no longer
// finds the next frame boundary.
std::expected<void, FrameFailure> send_frame(int fd, std::span<const std::uint8_t> body,
                                             std::optional<Deadline> deadline) {
  if (body.empty()) return std::unexpected(FrameFailure{ErrorKind::ZeroSized, 0, nullptr});
  // The header holds a u32, so a longer body would have its length cut off by the cast below.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(FrameFailure{
        ErrorKind::Serialization, body.size(),
        base::make_source(fmt::format("a body of {} bytes does not fit a frame", body.size()))});
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes, 0x012C, gives the header 0, 0, 1, 44.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (!deadline) {
    if (auto r = write_all_blocking(fd, header); !r) {
      return std::unexpected(FrameFailure{ErrorKind::Header, body.size(), r.error().as_source()});
    }
    if (auto r = write_all_blocking(fd, body); !r) {
      return std::unexpected(FrameFailure{ErrorKind::Body, body.size(), r.error().as_source()});
    }
    return {};
  }
  // The result has two layers: the outer one fails when the mode switch fails, the inner one when
  // a write does. The two must be unpacked separately to keep the right error kind.
  auto result = run_in_nonblocking(fd, [&]() -> std::expected<void, FrameFailure> {
    if (auto r = nb_write::write_all_timeout(fd, header, *deadline); !r) {
      return std::unexpected(FrameFailure{ErrorKind::HeaderNonBlocking, body.size(), r.error().as_source()});
    }
    if (auto r = nb_write::write_all_timeout(fd, body, *deadline); !r) {
      return std::unexpected(FrameFailure{ErrorKind::BodyNonBlocking, body.size(), r.error().as_source()});
    }
    return {};
  });
  if (!result) return std::unexpected(FrameFailure{ErrorKind::ChangeNonblocking, body.size(), result.error().as_source()});
  return *result;
}

// Blocking and non-blocking kinds share one text but keep their own kind. The size in the header
// message is that of the body alone, so a Hello reports 8, not 12.
Error make_error(const FrameFailure& f, std::string_view name, std::string_view message) {
  switch (f.kind) {
    case ErrorKind::Serialization:
      return Error(f.kind, fmt::format("Unable to serialize an item {} of type {}", message, name), f.source);
    case ErrorKind::ZeroSized:
      return Error(f.kind,
                   fmt::format("Unable to send a value {} of type {} that serializes into a zero-sized buffer",
                               message, name));
    case ErrorKind::Header:
    case ErrorKind::HeaderNonBlocking:
      return Error(f.kind, fmt::format("Unable to send a header (size {}) of an item {} of type {}", f.size, message, name),
                   f.source);
    case ErrorKind::Body:
    case ErrorKind::BodyNonBlocking:
      return Error(f.kind, fmt::format("Unable to send a body an item {} of type {}", message, name), f.source);
    case ErrorKind::ChangeNonblocking: break;
  }
  return Error(ErrorKind::ChangeNonblocking, "Unable to change a socket's non-blocking mode", f.source);
}

}  // namespace detail
}  // namespace send

namespace receive {

namespace nb_read {
// Mirrors write_all_timeout with POLLIN. A closed peer makes the descriptor ready and the read
// return 0, so the end of the stream fails at once instead of at the deadline.
std::expected<void, Error> read_exact_timeout(int fd, std::span<std::uint8_t> buffer, Deadline deadline) {
  while (!buffer.empty()) {
    auto ready = ipc_spsc::detail::wait_ready(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(from_wait<Error, ErrorKind>(ready.error()));
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      return std::unexpected(Error(ErrorKind::Reading, "Unable to read data from the reader",
                                   base::io_error_from_errno(err).as_source()));
    }
    if (n == 0) {
      return std::unexpected(Error(ErrorKind::Reading, "Unable to read data from the reader", base::early_eof().as_source()));
    }
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace nb_read

namespace {

constexpr std::string_view kName = Reply::kMessageName;

Error header_error(ErrorKind kind, const base::Source& cause) {
  return Error(kind, fmt::format("Unable to receive header of a message {}", kName), cause);
}
Error body_error(ErrorKind kind, std::uint32_t size, const base::Source& cause) {
  return Error(kind, fmt::format("Unable to receive body of a message {} (size {})", kName, size), cause);
}
Error decoding_error(std::uint32_t size, const base::Source& cause) {
  return Error(ErrorKind::Decoding, fmt::format("Unable to decode a message {} (size {})", kName, size), cause);
}

// Reads the header and the body; the body is refused before allocation when
// it announces nothing or more than a reply can hold.
std::expected<std::vector<std::uint8_t>, Error> read_frame(int fd, std::optional<Deadline> deadline) {
  std::uint8_t header[4];
  // Both deadline reads expect the descriptor to be non-blocking already; receive_sync sees to
  // that before it calls this function.
  if (deadline) {
    if (auto r = nb_read::read_exact_timeout(fd, header, *deadline); !r) {
      return std::unexpected(header_error(ErrorKind::HeaderNonBlocking, r.error().as_source()));
    }
  } else if (auto r = read_exact_blocking(fd, header); !r) {
    return std::unexpected(header_error(ErrorKind::Header, r.error().as_source()));
  }
  // Each byte is widened before shifting, because a plain byte is promoted to int, where 0xFF <<
  // 24 does not fit. The bytes 0, 0, 0x20, 0x01 give 8193.
  const std::uint32_t size = static_cast<std::uint32_t>(header[0]) << 24 | static_cast<std::uint32_t>(header[1]) << 16 |
                             static_cast<std::uint32_t>(header[2]) << 8 | header[3];
  if (size == 0) {
    return std::unexpected(Error(ErrorKind::ZeroSized, fmt::format("Received a zero-sized message {}", kName)));
  }
  // A size of 8192 passes and 8193 is refused. The refusal is reported as a decoding error and
  // leaves the announced body unread in the socket.
  if (size > kMaxReplyBody) {
    return std::unexpected(decoding_error(
        size, base::bincode::DecodeError(base::bincode::DecodeKind::LengthTooLarge,
                                         fmt::format("a reply of {} bytes exceeds the limit of {} bytes", size,
                                                     kMaxReplyBody))
                  .as_source()));
  }
  std::vector<std::uint8_t> body(size);
  if (deadline) {
    if (auto r = nb_read::read_exact_timeout(fd, body, *deadline); !r) {
      return std::unexpected(body_error(ErrorKind::BodyNonBlocking, size, r.error().as_source()));
    }
  } else if (auto r = read_exact_blocking(fd, body); !r) {
    return std::unexpected(body_error(ErrorKind::Body, size, r.error().as_source()));
  }
  return body;
}

}  // namespace

// Without a deadline the socket's mode is left alone. With one, a failed switch back to blocking
// mode replaces even a frame that was read in full.
std::expected<Reply, Error> receive_sync(int fd, std::optional<Deadline> deadline) {
  std::expected<std::vector<std::uint8_t>, Error> body;
  if (deadline) {
    auto r = run_in_nonblocking(fd, [&] { return read_frame(fd, deadline); });
    if (!r) {
      return std::unexpected(
          Error(ErrorKind::ChangeNonblocking, "Unable to change a socket's non-blocking mode", r.error().as_source()));
    }
    // The outer result is known to hold a value here; what moves out is the inner one, which may
    // still be a framing error.
    body = std::move(*r);
  } else {
    body = read_frame(fd, std::nullopt);
  }
  if (!body) return std::unexpected(std::move(body.error()));
  // The narrowing loses nothing, since read_frame returns no body above kMaxReplyBody.
  const auto size = static_cast<std::uint32_t>(body->size());
  LOG_TRACE("ipc_spsc::protocol::receive", "Received a message {} of size {}", kName, size);
  auto reply = Reply::decode(*body);
  // A decoding failure here comes after the whole body was read, so the stream stands at the next
  // frame boundary.
  if (!reply) return std::unexpected(decoding_error(size, reply.error().as_source()));
  return std::move(*reply);
}

}  // namespace receive
}  // namespace ipc_spsc::protocol
