#pragma once
// Stopping a request that runs on a backend: a CancelRequest with the
// backend's process id and secret key, sent on a separate connection to the
// same server, within a time limit of the caller's.
//
//   caller                                  limit  wait for answer
//   reset task of a given-back backend      10 s   yes
//   drop task of an expired backend         10 s   no
//   pool manager dropping a given-back one   1 s   no
//   relay, on a client's cancel             10 s   until the server closes
//                                                  (`cancel_and_settle`)
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "postgre_sql_errors/error.hpp"
#include "rt/task.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server::cancel {

enum class ErrorKind {
  NoCancelToken,    // "No cancellation token for Backend #3 at 10.0.0.5:5432"
  Connect,          // "Connection to {} failed"
  Send,             // "Unable to send a cancellation request to {}"
  LoadPacket,       // "Unable to load a packet after sending a cancel request from {}"
  UnexpectedError,  // "Received unexpected error from {}: {}"
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  // The backend's peer address.
  std::optional<connection::addr::SocketAddr> address;
  // UnexpectedError: the server's answer.
  std::optional<postgre_sql_errors::PostgreError> server_error;
};

// An error and its causes for a log line: the text and a line break, then
// "caused by " and the text of each cause with a line break.
struct ErrorChain {
  const Error& error;
  std::string to_string() const;
};

// The exchange, without a time limit. The backend is only read.
rt::Task<std::expected<void, Error>> try_cancel_request(const backend::Backend& backend, bool wait_for_answer);

// What became of a CancelRequest, for a caller that goes on using the
// backend: the server signals the backend a moment after it has read the
// request (more than once, even), and has done so once it closes the
// request's connection. A backend a signal may still reach must not run
// anything else.
enum class Settled {
  NotSent,    // nothing reached the server: the backend was never signalled
  Done,       // the server closed the connection: every signal has been sent
  Unsettled,  // sent, but not seen through within the limit: a signal may come
};

// Sends the request and waits, within `time_limit`, for the server to close
// its connection. Failures are logged at WARN; the backend is not changed.
rt::Task<Settled> cancel_and_settle(const backend::Backend& backend, std::chrono::nanoseconds time_limit);

// True when the CancelRequest was delivered (and, with `wait_for_answer`,
// the server's answer was acceptable) within `time_limit`. Every failure is
// logged here at WARN; the backend is neither changed nor closed.
rt::Task<bool> cancel_request(const backend::Backend& backend, std::chrono::nanoseconds time_limit,
                              bool wait_for_answer);

}  // namespace servers_pool::server::cancel

template <>
struct fmt::formatter<servers_pool::server::cancel::ErrorChain> : fmt::formatter<std::string_view> {
  auto format(const servers_pool::server::cancel::ErrorChain& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
