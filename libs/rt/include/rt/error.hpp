#pragma once
// Errors of the rt primitives.
//
// Channel errors are small values (no allocation): a kind with a fixed display
// text, and for sends the value that could not be delivered, handed back.
// Cancellation is not an error value: a cancelled wait throws
// boost::system::system_error(asio::error::operation_aborted), as every Asio
// operation awaited with use_awaitable does, so that an aborted task unwinds
// to its edge and its joiner sees "cancelled".
#include <exception>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace rt {

enum class ChannelErrorKind {
  Closed,  // every sender (or the receiver) is gone, or the channel was closed
  Full,    // a bounded channel has no free slot (try_send)
  Empty,   // nothing to receive yet (try_recv)
};

constexpr std::string_view channel_error_text(ChannelErrorKind k) noexcept {
  switch (k) {
    case ChannelErrorKind::Closed:
      return "channel closed";
    case ChannelErrorKind::Full:
      return "channel full";
    case ChannelErrorKind::Empty:
      return "channel empty";
  }
  return "channel closed";
}

// A receive that got nothing: Closed (recv, try_recv) or Empty (try_recv).
struct RecvError {
  ChannelErrorKind kind = ChannelErrorKind::Closed;

  bool is(ChannelErrorKind k) const noexcept { return kind == k; }
  std::string_view what() const noexcept { return channel_error_text(kind); }
  base::Source as_source() const { return base::make_source(std::string(what())); }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// A send that did not deliver: Closed (send, try_send) or Full (try_send).
// The value comes back to the sender.
template <typename T>
struct SendError {
  ChannelErrorKind kind = ChannelErrorKind::Closed;
  T value;

  bool is(ChannelErrorKind k) const noexcept { return kind == k; }
  std::string_view what() const noexcept { return channel_error_text(kind); }
  base::Source as_source() const { return base::make_source(std::string(what())); }
};

// A time limit passed before the operation completed (rt::timeout).
struct Elapsed {
  std::string_view what() const noexcept { return "deadline has elapsed"; }
  base::Source as_source() const { return base::make_source(std::string(what())); }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// How a task ended without a value.
enum class JoinErrorKind {
  Cancelled,  // aborted (or dropped by a runtime shutdown)
  Panicked,   // ended by an exception; its message is the source, if any
  Closed,     // no task to join: an empty (default-made or moved-from) handle
};

using JoinError = base::Error<JoinErrorKind>;

inline JoinError join_cancelled() { return JoinError(JoinErrorKind::Cancelled, "task was cancelled"); }
inline JoinError join_closed() { return JoinError(JoinErrorKind::Closed, "no task to join"); }
// `message` is the exception's text; none when the exception carried none.
inline JoinError join_panicked(const char* message) {
  return JoinError(JoinErrorKind::Panicked, "task panicked",
                   message ? base::make_source(message) : nullptr);
}

// True when `e` is the exception a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e) noexcept;

}  // namespace rt
