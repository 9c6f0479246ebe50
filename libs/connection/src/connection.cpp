#include "connection/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "address.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "connection/detail/stream.hpp"
#include "internal.hpp"
#include "reactor_record.hpp"
#include "socket_state.hpp"

namespace connection {

namespace asio = boost::asio;
using detail::Stream;

Connection::Connection(std::unique_ptr<Stream> stream, addr::SocketAddr local, addr::SocketAddr peer) noexcept
    : stream_(std::move(stream)), local_address_(std::move(local)), peer_address_(std::move(peer)) {}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

ConnectionKind Connection::kind() const noexcept { return stream_ ? stream_->kind() : ConnectionKind::Empty; }

bool Connection::is_tls() const noexcept { return stream_ && stream_->is_tls(); }

bool Connection::usable() const noexcept {
  return stream_ && stream_->kind() != ConnectionKind::Empty && !stream_->write_interrupted;
}

void Connection::close() noexcept {
  if (stream_) stream_->io.emplace<std::monostate>();
}

Connection::executor_type Connection::get_executor() const {
  return stream_ ? stream_->executor : executor_type();
}

namespace {

using detail::SocketState;

// Registers `socket` (the stream's own, or the one under its TLS session)
// again, on `executor`'s reactor: the descriptor goes into a socket of that
// context, which takes the old one's place. The error when it could not: a
// socket that lost its descriptor on the way is closed and the stream left
// `Empty`.
template <typename Socket>
boost::system::error_code move_socket(Stream& s, Socket& socket, const Connection::executor_type& executor,
                                      const typename Socket::protocol_type& protocol) noexcept {
  namespace socket_ops = asio::detail::socket_ops;
  const auto non_blocking = SocketState<Socket>::of(socket) & socket_ops::non_blocking;
  // What the old reactor knew of pending input goes along (see below).
  const bool drained = detail::ReactorRecord<Socket>::known_drained(socket);
  boost::system::error_code ec;
  const auto fd = socket.release(ec);
  if (ec) {
    if (!socket.is_open()) s.io.emplace<std::monostate>();
    return ec;
  }
  Socket moved(executor);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    s.io.emplace<std::monostate>();
    return ec;
  }
  // The descriptor keeps its non-blocking mode: Asio would otherwise set it
  // again, one system call, at the first wait on the new registration.
  SocketState<Socket>::of(moved) |= non_blocking;
  // A socket moved into another takes its context and reactor record along.
  socket = std::move(moved);
  s.executor = executor;
  // Registering reports what is already there as a fresh edge: until this
  // thread handles it, a wait needs no re-arm. Only a socket the old
  // reactor knew drained is marked so: input it had reported and nobody
  // read stays known (a pooled backend's end, which a take looks for).
  if (drained) detail::ReactorRecord<Socket>::mark_drained(socket);
  // A readiness wait queued on the old registration ended with it: its
  // completion says nothing about this one, and may still run on the old
  // context. With none queued the record is kept.
  if (s.readiness) {
    std::unique_lock lock(s.readiness->mu);
    if (s.readiness->in_flight) {
      lock.unlock();
      s.readiness.reset();
    } else {
      s.readiness->done = false;
    }
  }
  return ec;
}

// A TLS stream stays the object it is: only the socket under the session
// and the two markers of an Asio operation under way are bound to a context,
// so only they are made again there. The session, its BIO pair and Asio's
// input buffer move with the object, with every byte they hold. A stream
// with an Asio operation under way stays where it is.
template <typename TlsStream>
void move_tls(Stream& s, const Connection::executor_type& executor,
              const typename TlsStream::next_layer_type::protocol_type& protocol) noexcept {
  if (detail::tls_operation_under_way(s)) return;
  if (!move_socket(s, std::get<TlsStream>(s.io).next_layer(), executor, protocol)) {
    detail::tls_rebind_markers(s, executor);
  }
}

}  // namespace

void Connection::move_to(const executor_type& executor) noexcept {
  if (!stream_ || !executor) return;
  Stream& s = *stream_;
  if (&asio::query(s.executor, asio::execution::context) == &asio::query(executor, asio::execution::context)) return;
  // The family is known from the address the connection recorded: no
  // system call to ask the socket.
  const auto* local = local_address_.tcp();
  const auto tcp = local != nullptr && local->family == addr::IpFamily::V6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  switch (s.kind()) {
    case ConnectionKind::Tcp:
      if (local != nullptr) (void)move_socket(s, std::get<TcpSocket>(s.io), executor, tcp);
      break;
    case ConnectionKind::Unix:
      (void)move_socket(s, std::get<UnixSocket>(s.io), executor, UnixSocket::protocol_type());
      break;
    case ConnectionKind::TlsTcp:
      if (local != nullptr) move_tls<detail::TlsTcpStream>(s, executor, tcp);
      break;
    case ConnectionKind::TlsUnix:
      move_tls<detail::TlsUnixStream>(s, executor, UnixSocket::protocol_type());
      break;
    case ConnectionKind::Empty:
      break;
  }
}

namespace {

template <typename Socket>
void close_quietly(Socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The protocol is request and answer in small messages, each written whole:
// Nagle's wait for the previous segment's acknowledgement only adds a round
// trip per answer. Not fatal when refused; the connection still works.
void no_delay(TcpSocket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

std::expected<Connection, Error> Connection::try_from(TcpSocket&& accepted) {
  boost::system::error_code ec;
  const auto peer = accepted.remote_endpoint(ec);
  if (ec) {
    close_quietly(accepted);
    return std::unexpected(no_peer_address(base::io_error_from(ec)));
  }
  auto peer_address = detail::from_endpoint(peer);
  const auto local = accepted.local_endpoint(ec);
  if (ec) {
    close_quietly(accepted);
    return std::unexpected(no_local_address(peer_address, base::io_error_from(ec)));
  }
  no_delay(accepted);
  return Connection(std::make_unique<Stream>(std::move(accepted)), detail::from_endpoint(local),
                    std::move(peer_address));
}

std::expected<Connection, Error> Connection::try_from(UnixSocket&& accepted) {
  boost::system::error_code ec;
  const auto peer = accepted.remote_endpoint(ec);
  if (ec) {
    close_quietly(accepted);
    return std::unexpected(no_peer_address(base::io_error_from(ec)));
  }
  auto peer_address = detail::from_endpoint(peer);
  if (!peer_address) {
    close_quietly(accepted);
    return std::unexpected(incorrect_unix_socket_address(peer_address.error()));
  }
  const auto local = accepted.local_endpoint(ec);
  if (ec) {
    close_quietly(accepted);
    return std::unexpected(no_local_address(*peer_address, base::io_error_from(ec)));
  }
  auto local_address = detail::from_endpoint(local);
  if (!local_address) {
    close_quietly(accepted);
    return std::unexpected(incorrect_unix_socket_address(local_address.error()));
  }
  return Connection(std::make_unique<Stream>(std::move(accepted)), std::move(*local_address),
                    std::move(*peer_address));
}

Task<std::expected<Connection, Error>> Connection::establish(addr::SocketAddr address) {
  LOG_DEBUG("connection", "Connecting to {}", address);
  auto executor = co_await asio::this_coro::executor;

  if (detail::is_tcp(address)) {
    TcpSocket socket(executor);
    auto [ec] = co_await socket.async_connect(detail::tcp_endpoint(address), detail::kToken);
    if (ec) co_return std::unexpected(establish_error(address, base::io_error_from(ec)));
    const auto local = socket.local_endpoint(ec);
    if (ec) co_return std::unexpected(no_local_address(address, base::io_error_from(ec)));
    no_delay(socket);
    Connection connection(std::make_unique<Stream>(std::move(socket)), detail::from_endpoint(local),
                          std::move(address));
    // The connect's wait left the descriptor registered for writability as
    // well, and every later wait for a read, which re-arms the registration,
    // would then be reported writable at once: a wake for nothing per wait.
    // Registered again, it watches reads only, as a new registration does.
    Stream& s = *connection.stream_;
    if (auto failed = move_socket(s, std::get<TcpSocket>(s.io), executor, local.protocol())) {
      co_return std::unexpected(establish_error(connection.peer_address_, base::io_error_from(failed)));
    }
    co_return connection;
  }

  const auto endpoint = detail::unix_endpoint(address);
  if (!endpoint) co_return std::unexpected(connect_to_unnamed());
  UnixSocket socket(executor);
  auto [ec] = co_await socket.async_connect(*endpoint, detail::kToken);
  if (ec) co_return std::unexpected(establish_error(address, base::io_error_from(ec)));
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(no_local_address(address, base::io_error_from(ec)));
  auto local_address = detail::from_endpoint(local);
  if (!local_address) co_return std::unexpected(incorrect_unix_socket_address(local_address.error()));
  co_return Connection(std::make_unique<Stream>(std::move(socket)), std::move(*local_address), std::move(address));
}

bool Connection::input_pending() const noexcept {
  Stream* s = stream_.get();
  if (s == nullptr) return false;
  const ConnectionKind kind = s->kind();
  if (kind != ConnectionKind::Tcp && kind != ConnectionKind::Unix) return false;
  return detail::socket_has_input(*s);
}

Task<std::expected<void, base::IoError>> Connection::wait_readable() {
  Stream* s = stream_.get();
  if (s == nullptr) co_return std::unexpected(detail::not_connected());
  boost::system::error_code ec;
  switch (s->kind()) {
    // The reactor may report readiness for bytes that a read took after it
    // learned of them (a read does not wait for the reactor when bytes are
    // there): such a report is not readiness, so the socket has the last word.
    case ConnectionKind::Tcp:
      do {
        std::tie(ec) = co_await std::get<TcpSocket>(s->io).async_wait(asio::socket_base::wait_read, detail::kToken);
      } while (!ec && !detail::socket_has_input(*s));
      break;
    case ConnectionKind::Unix:
      do {
        std::tie(ec) = co_await std::get<UnixSocket>(s->io).async_wait(asio::socket_base::wait_read, detail::kToken);
      } while (!ec && !detail::socket_has_input(*s));
      break;
    // The raw socket says nothing about TLS: the session may already hold
    // data (read with earlier records) while the socket is quiet, and a
    // readable socket may carry only a record without data (a session
    // ticket), after which a read would block. So the session decrypts one
    // byte at once, kept for the next read, and the socket is waited on only
    // while it has none. Bytes it took from the socket stay with it: a
    // cancelled wait loses nothing.
    case ConnectionKind::TlsTcp:
      while (!detail::tls_read_ready(*s, true)) {
        std::tie(ec) = co_await std::get<detail::TlsTcpStream>(s->io).next_layer().async_wait(
            asio::socket_base::wait_read, detail::kToken);
        if (ec) break;
      }
      if (!ec) ec = s->read_failure;
      break;
    case ConnectionKind::TlsUnix:
      while (!detail::tls_read_ready(*s, true)) {
        std::tie(ec) = co_await std::get<detail::TlsUnixStream>(s->io).next_layer().async_wait(
            asio::socket_base::wait_read, detail::kToken);
        if (ec) break;
      }
      if (!ec) ec = s->read_failure;
      break;
    case ConnectionKind::Empty:
      co_return std::unexpected(detail::not_connected());
  }
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  co_return std::expected<void, base::IoError>{};
}

// Most writes of this protocol fit the socket's buffer whole, and then need
// no trip through the reactor and the scheduler (an Asio write that
// completes at once still resumes its caller through a posted handler).
// MSG_DONTWAIT leaves the descriptor's own mode and Asio's view of it alone.
std::size_t detail::send_now(int fd, std::span<const std::uint8_t> bytes, boost::system::error_code& ec) noexcept {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = boost::system::error_code(errno, boost::system::system_category());
    break;
  }
  return sent;
}

void detail::mark_drained(Stream& s) noexcept {
  switch (s.kind()) {
    case ConnectionKind::Tcp:
      ReactorRecord<TcpSocket>::mark_drained(std::get<TcpSocket>(s.io));
      break;
    case ConnectionKind::Unix:
      ReactorRecord<UnixSocket>::mark_drained(std::get<UnixSocket>(s.io));
      break;
    case ConnectionKind::TlsTcp:
      ReactorRecord<TcpSocket>::mark_drained(std::get<TlsTcpStream>(s.io).next_layer());
      break;
    case ConnectionKind::TlsUnix:
      ReactorRecord<UnixSocket>::mark_drained(std::get<TlsUnixStream>(s.io).next_layer());
      break;
    case ConnectionKind::Empty:
      break;
  }
}

void detail::mark_readable(Stream& s) noexcept {
  switch (s.kind()) {
    case ConnectionKind::Tcp:
      ReactorRecord<TcpSocket>::mark_readable(std::get<TcpSocket>(s.io));
      break;
    case ConnectionKind::Unix:
      ReactorRecord<UnixSocket>::mark_readable(std::get<UnixSocket>(s.io));
      break;
    case ConnectionKind::TlsTcp:
      ReactorRecord<TcpSocket>::mark_readable(std::get<TlsTcpStream>(s.io).next_layer());
      break;
    case ConnectionKind::TlsUnix:
      ReactorRecord<UnixSocket>::mark_readable(std::get<TlsUnixStream>(s.io).next_layer());
      break;
    case ConnectionKind::Empty:
      break;
  }
}

bool detail::known_drained(Stream& s) noexcept {
  switch (s.kind()) {
    case ConnectionKind::Tcp:
      return ReactorRecord<TcpSocket>::known_drained(std::get<TcpSocket>(s.io));
    case ConnectionKind::Unix:
      return ReactorRecord<UnixSocket>::known_drained(std::get<UnixSocket>(s.io));
    case ConnectionKind::TlsTcp:
      return ReactorRecord<TcpSocket>::known_drained(std::get<TlsTcpStream>(s.io).next_layer());
    case ConnectionKind::TlsUnix:
      return ReactorRecord<UnixSocket>::known_drained(std::get<TlsUnixStream>(s.io).next_layer());
    case ConnectionKind::Empty:
      break;
  }
  return false;
}

namespace {

// The socket of a plain stream, read and written here without Asio; -1 for
// TLS (whose records only the session may read and write) and `Empty`.
int plain_socket(Stream& s) noexcept {
  switch (s.kind()) {
    case ConnectionKind::Tcp:
      return std::get<TcpSocket>(s.io).native_handle();
    case ConnectionKind::Unix:
      return std::get<UnixSocket>(s.io).native_handle();
    default:
      return -1;
  }
}

// The socket under any stream kind; -1 for `Empty`.
int any_socket(Stream& s) noexcept {
  switch (s.kind()) {
    case ConnectionKind::TlsTcp:
      return std::get<detail::TlsTcpStream>(s.io).next_layer().native_handle();
    case ConnectionKind::TlsUnix:
      return std::get<detail::TlsUnixStream>(s.io).next_layer().native_handle();
    default:
      return plain_socket(s);
  }
}

// Whether the peer has closed its side (or the socket failed), whatever
// still waits to be read.
bool peer_closed(int fd) noexcept {
  pollfd p{fd, POLLRDHUP, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Connection::IdleInput Connection::idle_input(bool trust_reactor) noexcept {
  using enum IdleWaiting;
  Stream* s = stream_.get();
  if (s == nullptr || s->kind() == ConnectionKind::Empty) return {Ended};
  const int fd = any_socket(*s);
  const auto data = [fd](std::uint8_t first) { return peer_closed(fd) ? IdleInput{Ended} : IdleInput{Data, first}; };
  if (s->is_tls()) {
    // What the session already holds first, then the socket when the
    // reactor cannot vouch for it; a byte decrypted to tell stays ahead of
    // the next read, a failure met stays for it too.
    if (!s->has_lookahead && !s->read_failure && !detail::tls_read_ready(*s, false)) {
      if ((trust_reactor && detail::known_drained(*s)) || !detail::tls_read_ready(*s, true)) return {Nothing};
    }
    if (s->read_failure) return {Ended};
    return data(s->lookahead);
  }
  if (trust_reactor && detail::known_drained(*s)) return {Nothing};
  std::uint8_t byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return data(byte);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // A look that found nothing drains as a read would (on the reactor's
    // thread only): the next take needs no look.
    detail::mark_drained(*s);
    return {Nothing};
  }
  return {Ended};
}

Task<std::expected<void, base::IoError>> Connection::write_all(std::span<const std::uint8_t> bytes,
                                                                std::size_t* accepted) {
  if (accepted != nullptr) *accepted = 0;
  Stream* s = stream_.get();
  if (s == nullptr || s->kind() == ConnectionKind::Empty) co_return std::unexpected(detail::not_connected());
  // What a `write_now` of these bytes already sent (on TLS: gave the
  // session, whose output for all of them may still be on its way).
  const std::size_t ahead = std::exchange(s->sent_ahead, 0);
  const bool continues = ahead != 0 && (ahead < bytes.size() || (ahead == bytes.size() && s->is_tls()));
  if (s->write_interrupted && !continues) co_return std::unexpected(detail::write_interrupted());

  // Set until the last byte is out: an error, a cancellation, or a frame
  // destroyed mid-write all leave the connection marked unusable.
  s->write_interrupted = true;
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  boost::system::error_code ec;
  std::size_t written = ahead;
  std::size_t rest = 0;
  switch (s->kind()) {
    case ConnectionKind::Tcp: {
      auto& socket = std::get<TcpSocket>(s->io);
      written += detail::send_now(socket.native_handle(), bytes.subspan(written), ec);
      if (ec || written == bytes.size()) break;
      std::tie(ec, rest) = co_await asio::async_write(socket, buffer + written, detail::kToken);
      written += rest;
      break;
    }
    case ConnectionKind::Unix: {
      auto& socket = std::get<UnixSocket>(s->io);
      written += detail::send_now(socket.native_handle(), bytes.subspan(written), ec);
      if (ec || written == bytes.size()) break;
      std::tie(ec, rest) = co_await asio::async_write(socket, buffer + written, detail::kToken);
      written += rest;
      break;
    }
    case ConnectionKind::TlsTcp:
    case ConnectionKind::TlsUnix:
      // As on a plain socket, at once first (unless a write_now just tried).
      if (written == 0) written = detail::tls_write_now(*s, bytes) ? bytes.size() : std::exchange(s->sent_ahead, 0);
      // What the session made of the bytes it took leaves before the rest
      // (the TLS write sends the output it finds first); only when it took
      // them all is there no write to carry it.
      if (written == bytes.size()) {
        if (detail::tls_output_left(*s)) ec = co_await detail::tls_send_output(*s);
        break;
      }
      if (auto* tls = std::get_if<detail::TlsTcpStream>(&s->io)) {
        std::tie(ec, rest) = co_await asio::async_write(*tls, buffer + written, detail::kToken);
      } else {
        std::tie(ec, rest) =
            co_await asio::async_write(std::get<detail::TlsUnixStream>(s->io), buffer + written, detail::kToken);
      }
      written += rest;
      break;
    case ConnectionKind::Empty:
      break;
  }
  if (accepted != nullptr) *accepted = written;
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  if (written != bytes.size()) co_return std::unexpected(base::write_zero());
  s->write_interrupted = false;
  co_return std::expected<void, base::IoError>{};
}

std::size_t Connection::read_now(std::span<std::uint8_t> into, boost::system::error_code& ec) noexcept {
  ec.clear();
  Stream* s = stream_.get();
  if (s == nullptr || into.empty()) return 0;
  if (s->is_tls()) return detail::tls_read_now(*s, into, ec);
  const int fd = plain_socket(*s);
  if (fd < 0) return 0;
  ++s->reads;
  for (;;) {
    const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      // A short read says nothing of the end of the stream or a failure
      // behind its bytes: they came in the same readiness report, and none
      // comes after it. Only a read that finds nothing marks the socket
      // drained, so that the next wait asks the socket again.
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      detail::mark_readable(*s);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      detail::mark_drained(*s);
    } else {
      ec = boost::system::error_code(errno, boost::system::system_category());
      detail::mark_readable(*s);
    }
    return 0;
  }
}

bool Connection::write_now(std::span<const std::uint8_t> bytes) noexcept {
  Stream* s = stream_.get();
  if (s == nullptr || s->write_interrupted || bytes.empty()) return false;
  if (s->is_tls()) return detail::tls_write_now(*s, bytes);
  const int fd = plain_socket(*s);
  if (fd < 0) return false;
  // An error is left for the write_all that follows, which meets it again
  // on its own send and reports it with the bytes accepted.
  boost::system::error_code ec;
  const std::size_t sent = detail::send_now(fd, bytes, ec);
  if (sent == bytes.size()) return true;
  if (sent != 0) {
    s->write_interrupted = true;
    s->sent_ahead = sent;
  }
  return false;
}

}  // namespace connection
