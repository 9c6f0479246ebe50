#pragma once
// Helpers shared by this library's sources.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "base/io_error.hpp"
#include "connection/detail/stream.hpp"

namespace connection::detail {

// Errors come back as values, never as exceptions.
inline constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

inline base::IoError not_connected() {
  return base::io_error(base::IoKind::NotConnected, "connection has no stream");
}
inline base::IoError write_interrupted() {
  return base::io_error(base::IoKind::BrokenPipe, "connection is unusable after an interrupted write");
}

// Whether a read of the stream's socket would not block: bytes are there, the
// peer closed, or the socket failed (the read reports which). True for a
// stream without a socket: the caller's read reports that.
bool socket_has_input(Stream& stream) noexcept;

// The OpenSSL session of a TLS stream; null for the other kinds.
SSL* ssl_of(Stream& stream) noexcept;

// The queued OpenSSL errors as one I/O error (and the queue cleared).
base::IoError openssl_error(const char* what);

}  // namespace connection::detail
