#pragma once
// The one byte stream through which the pooler talks to clients and backends:
// TCP or Unix-domain, plain or TLS, upgraded to TLS in place.
//
// This header is light on purpose: code that only holds or passes a
// `Connection` needs no Asio. Code that awaits its operations includes
// <boost/asio/awaitable.hpp> (or rt); code that reads it as an Asio stream
// (`asio::async_read`, `protocol::async_load::load_packet`) includes
// "connection/asio.hpp".
//
// A connection is owned by one task at a time and is not thread-safe. At most
// one read (or readiness wait) and one write may be in flight at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/io_error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "connection/error.hpp"
#include "connection/tls.hpp"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
}
namespace local {
class stream_protocol;
}
}  // namespace boost::asio

namespace connection {

template <typename T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;
using UnixSocket = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;

// What the connection holds, in this order; `Empty` only while an upgrade has
// taken the stream out, and for good after a failed upgrade.
enum class ConnectionKind : std::uint8_t { Tcp = 0, Unix = 1, TlsTcp = 2, TlsUnix = 3, Empty = 4 };

namespace detail {
struct Stream;
}

class Connection {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Wraps a freshly accepted stream: peer address first, then local address.
  // On failure the stream is closed.
  static std::expected<Connection, Error> try_from(TcpSocket&& accepted);
  static std::expected<Connection, Error> try_from(UnixSocket&& accepted);
  // Takes a TCP socket that a listener accepted by itself with
  // accept4(SOCK_NONBLOCK | SOCK_CLOEXEC), with the addresses the listener
  // knows, onto the io_context of `executor`. Unlike `try_from` it asks the
  // system nothing: not the addresses, and neither now nor at the first wait
  // to make the socket non-blocking; and its close needs no epoll removal.
  // It sets no option either: TCP_NODELAY, which every TCP stream here has,
  // comes from the listener (Linux copies it into each accepted socket).
  // Fails only when the socket cannot join the context's reactor; `fd` is
  // then closed.
  static std::expected<Connection, base::IoError> adopt_accepted(int fd, const executor_type& executor,
                                                                 addr::SocketAddr local, addr::SocketAddr peer);

  // Opens an outgoing connection on the calling coroutine's executor. No time
  // limit: callers bound the whole establishment themselves.
  static Task<std::expected<Connection, Error>> establish(addr::SocketAddr address);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  ConnectionKind kind() const noexcept;
  bool is_tls() const noexcept;
  const addr::SocketAddr& local_address() const noexcept { return local_address_; }
  const addr::SocketAddr& peer_address() const noexcept { return peer_address_; }

  // False once the connection cannot carry protocol messages any more: it is
  // `Empty`, or a write stopped part-way (cancelled or failed), so the peer
  // may hold half a message. Such a connection must be dropped, never reused.
  bool usable() const noexcept;
  // Closes the stream for good (the connection becomes `Empty`); pending
  // operations end with operation_aborted.
  void close() noexcept;

  // Server side of a TLS handshake. An already upgraded connection stays as
  // it is. On failure the connection is left `Empty` and must be dropped.
  Task<std::expected<void, Error>> tls_accept(TlsAcceptor& acceptor);
  // Client side; `domain` is the name for SNI and the host-name check, as the
  // connector's switches decide. Same rules as `tls_accept`.
  Task<std::expected<void, Error>> tls_connect(const TlsConnector& connector, std::string domain);

  // The tls-server-end-point channel-binding value: the digest of the
  // server's certificate (ours when we are the TLS server, the peer's when we
  // are the client) with the certificate's signature digest, SHA-256 in
  // place of MD5 and SHA-1. None for plain connections and whenever it cannot
  // be computed (no certificate, a signature without digest such as Ed25519).
  std::optional<std::vector<std::uint8_t>> tls_server_end_point() const;

  // Completes when a read would not block: bytes are there (for TLS, also
  // bytes already decrypted or buffered), or the stream has ended or failed.
  // Cancelling it loses nothing. On TLS the end or failure of the stream may
  // already be reported here.
  Task<std::expected<void, base::IoError>> wait_readable();

  // Whether a read would not block right now, by a non-blocking peek at a
  // plain stream: bytes, the end of the stream or an error are waiting. No
  // wait, no reactor: a caller that usually finds data there tries this
  // before it waits. Always false on TLS (the socket says nothing about
  // application data) and on an `Empty` connection.
  bool input_pending() const noexcept;

  // What a stream that nobody reads (a pooled backend between clients)
  // holds now, taken from nobody: nothing, data beginning with `first`, or
  // its end (the end of the stream or a failure; also data behind which the
  // peer has closed its side). With `trust_reactor`, no system call while
  // the reactor knows the socket drained since its last read and has
  // reported nothing since (`Nothing` then says as much as the reactor's
  // last look, which lags the socket by the time its thread takes to handle
  // an event); otherwise one non-blocking look, and one more when data is
  // there. On TLS the session decrypts one byte ahead to tell, kept for the
  // next read. An `Empty` connection has ended.
  enum class IdleWaiting : std::uint8_t { Nothing, Data, Ended };
  struct IdleInput {
    IdleWaiting waiting = IdleWaiting::Nothing;
    std::uint8_t first = 0;  // Data: the byte a read would return first
  };
  IdleInput idle_input(bool trust_reactor) noexcept;

  // Writes all of `bytes`. If it does not finish (error or cancellation) the
  // connection is marked unusable. `accepted`, when given, receives how many
  // bytes the stream took, also when the write failed part-way (whether a
  // peer can have seen any of a request decides whether it may be repeated).
  Task<std::expected<void, base::IoError>> write_all(std::span<const std::uint8_t> bytes,
                                                     std::size_t* accepted = nullptr);

  // Sends all of `bytes` at once if the socket takes them (on TLS: the
  // session's records for them), with no wait and no coroutine: true when
  // every byte is out. False otherwise, and then the caller must `write_all`
  // the same bytes, which sends what is left, in order, before anything
  // written later (when the socket took nothing or failed, that is all of
  // them; the failure is reported there). Until that write_all ends the
  // connection is not `usable()`.
  bool write_now(std::span<const std::uint8_t> bytes) noexcept;

  // Reads what the stream holds now into `into`, with no wait and no
  // coroutine: the count, 0 when nothing is there yet (on TLS also when only
  // part of a record or a record without data came). The end of the stream
  // and socket or TLS errors come back in `ec` as an awaited read reports
  // them. An `Empty` stream is not read here (0, no error): its caller
  // awaits the read. Not while another read is in flight.
  // A read that finds nothing tells the reactor the socket is drained (the
  // next wait needs no re-arm). A short read does not: the end of the stream
  // may wait behind the bytes it took, with no new readiness to report it,
  // so the next wait asks the socket again and sees it. The end or a
  // failure, once met, is met again by every later read, awaited or not,
  // and ends every later wait.
  std::size_t read_now(std::span<std::uint8_t> into, boost::system::error_code& ec) noexcept;

  // Moves the stream to the io_context of `executor`, so that its
  // completions arrive on the thread that uses it; the caller must have no
  // operation pending on it. A TLS stream moves with its session and every
  // byte it holds; one with an Asio operation of its own still under way
  // stays where it is, as does a stream whose move fails before the socket
  // left; a failure after that leaves the connection `Empty`.
  void move_to(const executor_type& executor) noexcept;

  // The Asio AsyncReadStream interface (defined in "connection/asio.hpp"):
  // what `asio::async_read` and the frame loader read through.
  executor_type get_executor() const;
  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token);

  // Implementation access for "connection/asio.hpp" and this library.
  detail::Stream* stream() const noexcept { return stream_.get(); }

 private:
  Connection(std::unique_ptr<detail::Stream> stream, addr::SocketAddr local, addr::SocketAddr peer) noexcept;

  std::unique_ptr<detail::Stream> stream_;
  addr::SocketAddr local_address_;
  addr::SocketAddr peer_address_;
};

}  // namespace connection
