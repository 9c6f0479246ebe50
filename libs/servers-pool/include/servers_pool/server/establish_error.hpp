#pragma once
// The failure of one attempt to open a backend connection. The retry
// back-off decides on it, so it keeps, beside its text and cause chain, what
// that decision needs: which step failed, when the step failed on the
// transport the I/O error underneath, and when the server refused the login
// the SQLSTATE it refused it with.
#include <optional>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "postgre_sql_errors_generated/error_code.hpp"

namespace servers_pool::server::establish {

enum class ErrorKind {
  ConnectionEstablish,  // "Connection establish error"
  WaitForReady,         // "Packet loading error while waiting for ready-for-query"
  Login,                // "Login error"
  SslRequest,           // "Unable to request an SSL connection"
  TlsRequired,          // "TLS is required, but the server refused"
  TlsUpgrade,           // "Unable to upgrade connection to a TLS"
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  // The I/O failure of connecting, of sending the start-up or an
  // authentication message, or of reading a message, when that is what
  // ended the attempt; none when the server answered something unusable or
  // the step was one that is never retried.
  std::optional<base::IoError> transport;
  // Login, WaitForReady: the code of the server's error response that ended
  // the login.
  std::optional<postgre_sql_errors_generated::ErrorCode> refusal;
};

}  // namespace servers_pool::server::establish
