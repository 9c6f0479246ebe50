#pragma once
// The last words of a session that the pooler's shutdown ends, as
// PostgreSQL's own backends say them on a fast shutdown: ErrorResponse
// FATAL 57P01 "terminating connection due to administrator command".
#include "connection/connection.hpp"

namespace dunvo::relay_helper {

// Sends the notice when the socket takes it at once, and only then: a client
// that does not read gets the close alone. The caller knows that the client's
// stream stands between two messages. Never waits.
void send_shutdown_notice(connection::Connection& client) noexcept;

}  // namespace dunvo::relay_helper
