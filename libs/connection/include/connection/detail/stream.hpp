#pragma once
// The stream a `Connection` owns. Asio-heavy: included by "connection/asio.hpp"
// and this library's sources only.
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "connection/connection.hpp"

namespace rt::detail {
struct WaitNode;
}

namespace connection::detail {

// A readiness wait queued on the socket for `ReadableSource`. Shared with the
// wait's completion handler, which may run after the source (or the whole
// connection) is gone.
struct Readiness {
  std::mutex mu;
  bool in_flight = false;             // a wait is queued on the socket
  bool done = false;                  // it completed and nobody took it yet
  boost::system::error_code ec;       // how it completed
  std::uint64_t reads_at_start = 0;   // the stream's `reads` when the wait was queued
  rt::detail::WaitNode* waiter = nullptr;  // the select waiting on it
};

using TlsTcpStream = boost::asio::ssl::stream<TcpSocket>;
using TlsUnixStream = boost::asio::ssl::stream<UnixSocket>;

struct Stream {
  // Alternatives in `ConnectionKind` order.
  using Io = std::variant<TcpSocket, UnixSocket, TlsTcpStream, TlsUnixStream, std::monostate>;

  template <typename Socket>
  explicit Stream(Socket&& socket)
      : executor(socket.get_executor()), io(std::in_place_type<std::decay_t<Socket>>, std::move(socket)) {}

  ConnectionKind kind() const noexcept { return static_cast<ConnectionKind>(io.index()); }
  bool is_tls() const noexcept { return io.index() == 2 || io.index() == 3; }

  // The stream's executor, kept apart so that an `Empty` connection still
  // has one to complete operations on.
  boost::asio::any_io_executor executor;
  Io io;
  // We ran the server side of the TLS handshake (the end-point hash is then
  // taken from our own certificate).
  bool tls_server = false;
  // A write began and did not finish: the peer may hold half a message.
  bool write_interrupted = false;
  // Set with `write_interrupted` by a `write_now` that sent only part of its
  // bytes: how many went out. The `write_all` of the same bytes that must
  // follow sends the rest.
  std::size_t sent_ahead = 0;
  // TLS only: one application byte that a readiness wait had to decrypt to
  // know that data is there. Handed out first by the next read.
  bool has_lookahead = false;
  std::uint8_t lookahead = 0;
  // TLS only: a failure a readiness wait met while decrypting ahead. Handed
  // out once, after the look-ahead byte, by the next read.
  boost::system::error_code read_failure;
  // Made at the first `ReadableSource`, kept while the socket stays on its
  // io_context.
  std::shared_ptr<Readiness> readiness;
  // Reads of the plain socket begun so far: a readiness wait queued with no
  // read begun since it was queued speaks of bytes that are still there.
  std::uint64_t reads = 0;
};

}  // namespace connection::detail
