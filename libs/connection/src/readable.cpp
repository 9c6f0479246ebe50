#include "connection/readable.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>

#include "connection/detail/stream.hpp"
#include "internal.hpp"
#include "reactor_record.hpp"

namespace connection {

namespace asio = boost::asio;
using detail::Readiness;

namespace {

// The raw socket under any stream kind; null for an `Empty` connection.
template <typename F>
bool with_socket(detail::Stream& s, F&& f) {
  switch (s.kind()) {
    case ConnectionKind::Tcp:
      f(std::get<TcpSocket>(s.io));
      return true;
    case ConnectionKind::Unix:
      f(std::get<UnixSocket>(s.io));
      return true;
    case ConnectionKind::TlsTcp:
      f(std::get<detail::TlsTcpStream>(s.io).next_layer());
      return true;
    case ConnectionKind::TlsUnix:
      f(std::get<detail::TlsUnixStream>(s.io).next_layer());
      return true;
    case ConnectionKind::Empty:
      break;
  }
  return false;
}

// TLS data that needs no socket readiness: a byte a readiness wait took, a
// failure it met, decrypted data inside the session, or raw bytes taken from
// the socket with earlier ones that decrypt to data (a client that sends two
// records in one segment leaves the second there, and the socket quiet).
bool tls_buffered(detail::Stream& s) { return s.is_tls() && detail::tls_read_ready(s, false); }

}  // namespace

bool detail::socket_has_input(detail::Stream& s) noexcept {
  bool has_input = true;
  with_socket(s, [&](auto& socket) {
    std::uint8_t byte = 0;
    ssize_t n = 0;
    do {
      n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    has_input = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  });
  return has_input;
}

namespace {

ReadableSource::result_type result_of(const boost::system::error_code& ec) {
  if (!ec) return {};
  return std::unexpected(base::io_error_from(ec));
}

}  // namespace

ReadableSource::ReadableSource(Connection& connection) : connection_(&connection), readiness_(nullptr) {
  detail::Stream* s = connection.stream();
  if (s == nullptr) return;
  if (!s->readiness) s->readiness = std::make_shared<Readiness>();
  readiness_ = s->readiness.get();
  std::lock_guard lock(readiness_->mu);
  // A completion left from an earlier wait says nothing about now: whoever
  // read since may have taken the data. A wait still queued has seen no data
  // yet (reads queue behind it), so it stays.
  if (!readiness_->in_flight) readiness_->done = false;
}

std::optional<ReadableSource::result_type> ReadableSource::poll(rt::detail::WaitNode& node) {
  detail::Stream* s = connection_->stream();
  if (s == nullptr || readiness_ == nullptr || s->kind() == ConnectionKind::Empty) {
    return result_type(std::unexpect, detail::not_connected());
  }
  if (tls_buffered(*s)) return result_type();
  boost::system::error_code ec;
  bool fresh = false;
  {
    std::lock_guard lock(readiness_->mu);
    if (!readiness_->done) return std::nullopt;
    fresh = !s->is_tls() && readiness_->reads_at_start == s->reads;
    readiness_->done = false;
    if (readiness_->waiter == &node) readiness_->waiter = nullptr;
    node.linked = false;
    node.woken = 0;
    node.armed = false;
    ec = readiness_->ec;
  }
  // A completion may speak of bytes that are gone: a wait that lost an
  // earlier select completes for the same data as the read queued behind it,
  // and its completion may be handled only after that read's owner has taken
  // the data and made this source; and the reactor may report bytes that a
  // read took after it learned of them. When a read began after the wait was
  // queued, only the socket itself can tell; when it holds nothing, wait
  // again. With no read since, the bytes are still there.
  // On TLS a readable socket may carry no data (a session ticket, part of a
  // record): the session decrypts at once to tell, and keeps what it finds
  // (a byte, a failure) for the read, which reports a failure itself.
  if (s->is_tls()) return ec || detail::tls_read_ready(*s, true) ? std::optional(result_of(ec)) : std::nullopt;
  if (!ec && !fresh && !detail::socket_has_input(*s)) return std::nullopt;
  return result_of(ec);
}

bool ReadableSource::arm(rt::detail::WaitNode& node) {
  detail::Stream* s = connection_->stream();
  if (s == nullptr || readiness_ == nullptr || s->kind() == ConnectionKind::Empty) return true;
  if (tls_buffered(*s)) return true;
  std::shared_ptr<Readiness> shared = s->readiness;
  std::lock_guard lock(readiness_->mu);
  if (readiness_->done) return true;
  readiness_->waiter = &node;
  node.linked = true;
  node.woken = 0;
  node.armed = true;
  if (readiness_->in_flight) return false;
  readiness_->in_flight = true;
  readiness_->reads_at_start = s->reads;
  auto on_ready = [state = std::move(shared)](const boost::system::error_code& ec) {
    // Nothing follows the wake here: a waiter of this thread resumes at once.
    rt::detail::Wakes wakes(rt::detail::Wakes::Mode::RunHere);
    std::lock_guard lock(state->mu);
    state->in_flight = false;
    state->done = true;
    state->ec = ec;
    if (rt::detail::WaitNode* waiter = std::exchange(state->waiter, nullptr)) {
      waiter->linked = false;
      rt::detail::wake_node(*waiter, wakes);
    }
  };
  // The completion only takes a lock and wakes the waiter, so it runs on the
  // bare io_context: the socket's own executor may be that of a task that
  // has ended (the one that accepted or opened it), and the wait may outlive
  // the task that started it.
  with_socket(*s, [&](auto& socket) {
    // Every stream of this program lives on an io_context (the runtime's).
    auto& context = static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
    detail::ReactorRecord<std::decay_t<decltype(socket)>>::async_wait_read(
        socket, asio::bind_executor(context.get_executor(), std::move(on_ready)));
  });
  return false;
}

void ReadableSource::disarm(rt::detail::WaitNode& node) noexcept {
  if (readiness_ == nullptr) return;
  std::lock_guard lock(readiness_->mu);
  if (readiness_->waiter == &node) readiness_->waiter = nullptr;
  node.linked = false;
  node.woken = 0;
  node.armed = false;
}

}  // namespace connection
