#pragma once
// Frames between the pooler and the metrics collector: a u32 BIG-endian body
// length, then the body in the fixed-width little-endian encoding. This side
// sends "Hello" and "Meta" frames and reads one "Reply".
//
// Every operation takes an optional deadline on the monotonic clock; with one
// it runs the socket in non-blocking mode and waits at most until then.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bincode.hpp"
#include "base/error.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "ipc_spsc/domain_socket.hpp"

namespace ipc_spsc::protocol {

inline constexpr std::uint64_t kProtocolVersion = 2;

// A valid reply is a few dozen bytes plus an object name of under 4 KiB; a
// frame announcing more is refused before anything is allocated for it.
inline constexpr std::uint32_t kMaxReplyBody = 8192;

struct Hello {
  static constexpr std::string_view kMessageName = "Hello";
  std::uint64_t version = kProtocolVersion;

  void serialize(std::vector<std::uint8_t>& out) const { base::bincode::Encoder(out).put<std::uint64_t>(version); }
  std::string debug() const;
};

struct WrongVersion {
  std::uint64_t supported_version = 0;
  friend bool operator==(const WrongVersion&, const WrongVersion&) = default;
};
struct QueueCreated {
  std::string name;  // the shared-memory object, passed to shm_open unchanged
  std::uint64_t length = 0;
  std::uint64_t batch_size = 0;
  friend bool operator==(const QueueCreated&, const QueueCreated&) = default;
};

struct Reply {
  static constexpr std::string_view kMessageName = "Reply";
  std::variant<WrongVersion, QueueCreated> value;

  // Decodes a body; bytes after a complete reply are ignored.
  static std::expected<Reply, base::bincode::DecodeError> decode(std::span<const std::uint8_t> body);
};

enum class SetNonblockingKind { NonBlocking, Blocking };
using SetNonblockingError = base::Error<SetNonblockingKind>;

std::expected<void, SetNonblockingError> set_nonblocking(int fd, bool nonblocking);

// Runs `op` with the socket in non-blocking mode and switches it back. A
// failure to switch back discards the operation's own result.
template <typename F>
auto run_in_nonblocking(int fd, F&& op) -> std::expected<std::invoke_result_t<F>, SetNonblockingError> {
  if (auto r = set_nonblocking(fd, true); !r) return std::unexpected(r.error());
  auto result = op();
  if (auto r = set_nonblocking(fd, false); !r) return std::unexpected(r.error());
  return result;
}

}  // namespace ipc_spsc::protocol

namespace ipc_spsc::protocol::send {

namespace nb_write {
enum class ErrorKind { TimeoutTooLong, TimeoutExpired, Poll, Writing };
using Error = base::Error<ErrorKind>;

// Writes all of `bytes` to a non-blocking socket before `deadline`.
std::expected<void, Error> write_all_timeout(int fd, std::span<const std::uint8_t> bytes, Deadline deadline);
}  // namespace nb_write

enum class ErrorKind { Serialization, ZeroSized, Header, HeaderNonBlocking, Body, BodyNonBlocking, ChangeNonblocking };
using Error = base::Error<ErrorKind>;

namespace detail {
// A frame that could not be written, before the message's name and debug
// text are attached (they are rendered only on failure).
struct FrameFailure {
  ErrorKind kind;
  std::size_t size;
  base::Source source;
};
std::expected<void, FrameFailure> send_frame(int fd, std::span<const std::uint8_t> body,
                                             std::optional<Deadline> deadline);
Error make_error(const FrameFailure& failure, std::string_view name, std::string_view message);
}  // namespace detail

// Writes one frame holding `message` (which has kMessageName, serialize() and
// debug()). A peer that has gone away is a broken-pipe error, never a signal.
template <typename M>
std::expected<void, Error> send_sync(int fd, const M& message, std::optional<Deadline> deadline) {
  std::vector<std::uint8_t> body;
  message.serialize(body);
  LOG_TRACE("ipc_spsc::protocol::send", "Sending a message {} of size {} bytes", M::kMessageName, body.size());
  auto sent = detail::send_frame(fd, body, deadline);
  if (!sent) return std::unexpected(detail::make_error(sent.error(), M::kMessageName, message.debug()));
  return {};
}

}  // namespace ipc_spsc::protocol::send

namespace ipc_spsc::protocol::receive {

namespace nb_read {
enum class ErrorKind { TimeoutTooLong, TimeoutExpired, Poll, Reading };
using Error = base::Error<ErrorKind>;

// Fills all of `buffer` from a non-blocking socket before `deadline`; the end
// of the stream before that is an error.
std::expected<void, Error> read_exact_timeout(int fd, std::span<std::uint8_t> buffer, Deadline deadline);
}  // namespace nb_read

enum class ErrorKind { Header, HeaderNonBlocking, ZeroSized, Body, BodyNonBlocking, Decoding, ChangeNonblocking };
using Error = base::Error<ErrorKind>;

// Reads one frame and decodes the collector's Reply.
std::expected<Reply, Error> receive_sync(int fd, std::optional<Deadline> deadline);

}  // namespace ipc_spsc::protocol::receive
