#pragma once
// Helpers shared by this library's sources.
#include <cstddef>
#include <cstdint>
#include <span>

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

// Sends what the socket's buffer takes now, without waiting; the count. A
// full buffer is no error.
std::size_t send_now(int fd, std::span<const std::uint8_t> bytes, boost::system::error_code& ec) noexcept;

// Tells the reactor that the stream's socket has nothing to read (a read of
// it came back short or would have blocked), so that the next readiness wait
// needs no re-arm; a no-op off the thread that runs the socket's reactor
// (reactor_record.hpp). On TLS it speaks of the socket only: what the
// session holds is readiness of its own, which the waits check first.
void mark_drained(Stream& stream) noexcept;
// Tells the reactor that a read of the stream's socket met its end or a
// failure, which stay there for every later read: the next wait or Asio read
// tries the socket first, whatever an earlier short read marked
// (reactor_record.hpp); from any thread.
void mark_readable(Stream& stream) noexcept;
// Whether the reactor knows the stream's socket drained with no readiness
// reported since (reactor_record.hpp); from any thread. On TLS it speaks of
// the socket only.
bool known_drained(Stream& stream) noexcept;

// TLS at once (tls_io.cpp): the engine inside Asio's stream driven directly,
// sharing its buffers and its markers with Asio's operations.
//
// `Connection::read_now` of a TLS stream: the byte a readiness wait took
// first, then what the engine holds and the socket has now.
std::size_t tls_read_now(Stream& s, std::span<std::uint8_t> into, boost::system::error_code& ec) noexcept;
// Whether a read would not block: application data or a failure is there.
// Bytes already taken from the socket are decrypted to tell, the socket
// itself read only when `from_socket`. One decrypted byte is kept as the
// look-ahead, a failure in `read_failure`, for the next read.
bool tls_read_ready(Stream& s, bool from_socket) noexcept;
// `Connection::write_now` of a TLS stream; on false, `sent_ahead` counts the
// bytes the engine took (their output may not all be out).
bool tls_write_now(Stream& s, std::span<const std::uint8_t> bytes) noexcept;
// Whether an Asio operation of the stream (its transport read or write) is
// under way.
bool tls_operation_under_way(Stream& s) noexcept;
// Binds the two markers of an Asio operation under way to the context of
// `executor`, where the stream's socket now lives. Only while none is.
void tls_rebind_markers(Stream& s, const boost::asio::any_io_executor& executor) noexcept;
// Whether output of the engine waits to be sent.
bool tls_output_left(Stream& s) noexcept;
// Sends all output the engine holds, waiting as needed.
Task<boost::system::error_code> tls_send_output(Stream& s);

}  // namespace connection::detail
