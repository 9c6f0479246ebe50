#pragma once
// "This connection is readable" as a source for `rt::select`, so that a task
// can wait for a peer's data and for its own signals (a cancel request, a
// shutdown) at once, without a task or a timer of its own:
//
//   auto ev = co_await rt::select(connection::readable(backend), rt::recv(cancel_rx));
//
// Ready when a read would not block: bytes are there (for TLS, also bytes
// OpenSSL already holds or a readiness wait already took), or the stream has
// ended or failed. Losing the race takes nothing from the stream. A readiness
// wait on the socket may stay queued after the select ends; it completes on
// its own when data comes or the connection closes; a later source starts
// from a fresh state and checks a completion against the socket before it
// reports it, so an old completion never reads as readiness.
//
// TLS: the session decrypts one byte ahead to tell (kept for the next read):
// ready also while it holds data or raw records taken from the socket with
// earlier ones, and not for a readable socket that carries only a record
// without application data (a session ticket) or part of a record. A failure
// met then reads as ready; the read reports it.
#include <expected>
#include <optional>

#include "base/io_error.hpp"
#include "connection/connection.hpp"
#include "rt/detail/wait.hpp"

namespace connection {

namespace detail {
struct Readiness;
}

class ReadableSource {
 public:
  using result_type = std::expected<void, base::IoError>;

  explicit ReadableSource(Connection& connection);

  std::optional<result_type> poll(rt::detail::WaitNode& node);
  bool arm(rt::detail::WaitNode& node);
  void disarm(rt::detail::WaitNode& node) noexcept;

 private:
  Connection* connection_;
  detail::Readiness* readiness_;
};

inline ReadableSource readable(Connection& connection) { return ReadableSource(connection); }

}  // namespace connection
