// Reads and writes of a TLS stream at once: the engine inside Asio's
// `ssl::stream` driven directly, with non-blocking system calls on its
// socket, so that a read or write that needs no wait costs no Asio operation
// (each of which resumes its caller through a posted handler).
//
// Asio's stream keeps what every path must share, and these functions use
// it as Asio's own operations do, so that both kinds may follow each other
// on one stream: the engine (an OpenSSL session over a BIO pair), the input
// buffer into which it reads the socket with the part not yet given to the
// engine (`input_`), and two markers of an operation under way (a timer
// whose expiry is "infinitely late" while a transport read or write of
// Asio's runs). Whoever sends takes the engine's output from the head of the
// BIO pair, so output is sent whole and in order whoever sends it, as long as
// no one sends while another's send is under way: the write marker says so.
// Of all this only the socket and the two markers belong to an io_context:
// a move to another (`Connection::move_to`) makes those again there and
// leaves the rest, with what it holds, where it is.
#include <sys/socket.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/detail/stream_core.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "asio_private.hpp"
#include "connection/detail/stream.hpp"
#include "internal.hpp"

namespace connection::detail {

// Asio keeps the stream's core and the engine's end of the BIO pair private
// and offers no other way to them (asio_private.hpp).
namespace asio_private {

using Core = boost::asio::ssl::detail::stream_core;
using Engine = boost::asio::ssl::detail::engine;

struct TlsTcpCoreTag {
  using type = Core TlsTcpStream::*;
  friend type member_of(TlsTcpCoreTag);
};
struct TlsUnixCoreTag {
  using type = Core TlsUnixStream::*;
  friend type member_of(TlsUnixCoreTag);
};
struct TlsEngineBioTag {
  using type = BIO* Engine::*;
  friend type member_of(TlsEngineBioTag);
};
template struct Expose<TlsTcpCoreTag, &TlsTcpStream::core_>;
template struct Expose<TlsUnixCoreTag, &TlsUnixStream::core_>;
template struct Expose<TlsEngineBioTag, &Engine::ext_bio_>;

}  // namespace asio_private

namespace {

namespace asio = boost::asio;
using asio_private::Core;
using asio_private::Engine;
using asio_private::TlsEngineBioTag;
using asio_private::TlsTcpCoreTag;
using asio_private::TlsUnixCoreTag;

struct TlsParts {
  Stream& stream;
  Core& core;
  int fd;        // the socket under the session
  BIO* network;  // the engine's network end: its output is read here
};

std::optional<TlsParts> tls_parts(Stream& s) noexcept {
  Core* core = nullptr;
  int fd = -1;
  if (auto* tls = std::get_if<TlsTcpStream>(&s.io)) {
    core = &(tls->*member_of(TlsTcpCoreTag{}));
    fd = tls->next_layer().native_handle();
  } else if (auto* tls = std::get_if<TlsUnixStream>(&s.io)) {
    core = &(tls->*member_of(TlsUnixCoreTag{}));
    fd = tls->next_layer().native_handle();
  } else {
    return std::nullopt;
  }
  return TlsParts{s, *core, fd, core->engine_.*member_of(TlsEngineBioTag{})};
}

// An Asio operation of this stream is reading the socket (into the shared
// input buffer) or sending output: meanwhile nobody else may.
bool transport_read_busy(const Core& core) noexcept { return Core::expiry(core.pending_read_) != Core::neg_infin(); }
bool transport_write_busy(const Core& core) noexcept {
  return Core::expiry(core.pending_write_) != Core::neg_infin();
}

// Sends the engine's output now, straight from the BIO pair: what the socket
// does not take stays at the head for whoever sends next. True when no
// output is left. A full socket is no error.
bool send_output_now(const TlsParts& parts, boost::system::error_code& ec) noexcept {
  while (BIO_ctrl_pending(parts.network) > 0) {
    char* data = nullptr;
    const int available = BIO_nread0(parts.network, &data);
    if (available <= 0) return false;
    const std::size_t sent =
        send_now(parts.fd, {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(available)}, ec);
    if (sent > 0) BIO_nread(parts.network, &data, static_cast<int>(sent));
    if (sent < static_cast<std::size_t>(available)) return false;
  }
  return true;
}

// Decrypts into `into` what the engine holds or, when `from_socket`, the
// socket has now. The count; 0 with `ec` clear when a read would have to
// wait. `ec` as Asio's read reports it (the end of the stream mapped by the
// engine).
std::size_t decrypt_now(const TlsParts& parts, std::span<std::uint8_t> into, bool from_socket,
                        boost::system::error_code& ec) noexcept {
  Core& core = parts.core;
  if (transport_read_busy(core)) return 0;
  for (;;) {
    std::size_t n = 0;
    const Engine::want want = core.engine_.read(asio::buffer(into.data(), into.size()), ec, n);
    if (ec) {
      core.engine_.map_error_code(ec);
      return 0;
    }
    switch (want) {
      case Engine::want_output:
        // An answer the session owes the peer (a key update) came with the
        // data; what the socket does not take goes ahead of the next write.
        if (!transport_write_busy(core)) {
          boost::system::error_code ignored;
          (void)send_output_now(parts, ignored);
        }
        return n;
      case Engine::want_output_and_retry: {
        // The session must hand its answer on before it reads on. When it
        // cannot go now, the awaited read carries on with waits.
        boost::system::error_code failed;
        if (transport_write_busy(core) || !send_output_now(parts, failed)) return 0;
        continue;
      }
      case Engine::want_input_and_retry:
        break;
      case Engine::want_nothing:
        return n;
    }
    if (core.input_.size() == 0) {
      if (!from_socket) return 0;
      const auto room = core.input_buffer_;
      ssize_t got = 0;
      do {
        got = ::recv(parts.fd, room.data(), room.size(), MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          mark_drained(parts.stream);
        } else {
          ec = boost::system::error_code(errno, boost::system::system_category());
          mark_readable(parts.stream);
        }
        return 0;
      }
      if (got == 0) {
        ec = asio::error::eof;
        core.engine_.map_error_code(ec);
        mark_readable(parts.stream);
        return 0;
      }
      // A short recv leaves the socket unmarked: the end of the stream may
      // wait behind its bytes, and only a recv that finds nothing knows the
      // socket drained (what the session holds beyond this read is
      // readiness of its own, which every wait asks first).
      core.input_ = asio::buffer(room, static_cast<std::size_t>(got));
    }
    const std::size_t before = core.input_.size();
    core.input_ = core.engine_.put_input(core.input_);
    // The engine's side holds more than a whole record: it always takes
    // some. Should it not, the awaited read decides.
    if (core.input_.size() == before) return 0;
  }
}

}  // namespace

std::size_t tls_read_now(Stream& s, std::span<std::uint8_t> into, boost::system::error_code& ec) noexcept {
  ec.clear();
  if (into.empty()) return 0;
  std::size_t got = 0;
  if (s.has_lookahead) {
    into[0] = s.lookahead;
    s.has_lookahead = false;
    got = 1;
    into = into.subspan(1);
  }
  if (s.read_failure) {
    if (got == 0) ec = std::exchange(s.read_failure, {});
    return got;
  }
  const auto parts = tls_parts(s);
  if (into.empty() || !parts) return got;
  boost::system::error_code failed;
  const std::size_t n = decrypt_now(*parts, into, true, failed);
  if (failed) {
    // After a byte handed out above, the failure is the next read's.
    (got == 0 ? ec : s.read_failure) = failed;
  }
  return got + n;
}

bool tls_read_ready(Stream& s, bool from_socket) noexcept {
  if (s.has_lookahead || s.read_failure) return true;
  const auto parts = tls_parts(s);
  if (!parts) return false;
  SSL* ssl = parts->core.engine_.native_handle();
  if (SSL_pending(ssl) > 0) return true;
  // Raw bytes taken from the socket earlier (a second record that came with
  // the first, part of a record, a record without data) leave the socket
  // quiet: only decrypting them tells whether data is among them.
  const bool raw = parts->core.input_.size() != 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0 || SSL_has_pending(ssl);
  if (!raw && !from_socket) return false;
  std::uint8_t byte = 0;
  boost::system::error_code failed;
  if (decrypt_now(*parts, {&byte, 1}, from_socket, failed) == 1) {
    s.lookahead = byte;
    s.has_lookahead = true;
    return true;
  }
  if (failed) {
    s.read_failure = failed;
    return true;
  }
  return false;
}

bool tls_write_now(Stream& s, std::span<const std::uint8_t> bytes) noexcept {
  const auto parts = tls_parts(s);
  if (!parts || transport_write_busy(parts->core)) return false;
  Engine& engine = parts->core.engine_;
  // An error is left for the write_all that follows, which meets it again.
  boost::system::error_code ec;
  std::size_t taken = 0;
  // Output left by an earlier send goes first.
  bool all_out = send_output_now(*parts, ec);
  while (all_out && !ec && taken < bytes.size()) {
    std::size_t n = 0;
    const Engine::want want = engine.write(asio::buffer(bytes.data() + taken, bytes.size() - taken), ec, n);
    taken += n;
    // The session wants to read first (a renegotiation): a wait.
    if (ec || want == Engine::want_input_and_retry) break;
    all_out = send_output_now(*parts, ec);
  }
  if (taken == bytes.size() && all_out && !ec) return true;
  if (taken != 0) {
    s.write_interrupted = true;
    s.sent_ahead = taken;
  }
  return false;
}

bool tls_operation_under_way(Stream& s) noexcept {
  const auto parts = tls_parts(s);
  return parts && (transport_read_busy(parts->core) || transport_write_busy(parts->core));
}

void tls_rebind_markers(Stream& s, const boost::asio::any_io_executor& executor) noexcept {
  const auto parts = tls_parts(s);
  if (!parts) return;
  // A timer moved into another takes its context and service along; the
  // old one has no wait queued (no operation is under way), so nothing is
  // cancelled and nothing completes on the old context.
  const auto rebind = [&](auto& marker) {
    std::remove_reference_t<decltype(marker)> fresh(executor);
    fresh.expires_at(Core::neg_infin());
    marker = std::move(fresh);
  };
  rebind(parts->core.pending_read_);
  rebind(parts->core.pending_write_);
}

bool tls_output_left(Stream& s) noexcept {
  const auto parts = tls_parts(s);
  return parts && BIO_ctrl_pending(parts->network) > 0;
}

Task<boost::system::error_code> tls_send_output(Stream& s) {
  for (;;) {
    const auto parts = tls_parts(s);
    if (!parts) co_return asio::error::not_connected;
    Core& core = parts->core;
    if (BIO_ctrl_pending(parts->network) == 0) co_return boost::system::error_code();
    if (transport_write_busy(core)) {
      // An Asio operation is sending output (an answer to the peer, which
      // may include ours): it resets the marker when done, which ends this
      // wait as it ends Asio's own waits for it.
      (void)co_await core.pending_write_.async_wait(kToken);
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
      continue;
    }
    // Marked as Asio marks its own sends, so that its operations wait
    // meanwhile; unmarked however this frame ends.
    core.pending_write_.expires_at(Core::pos_infin());
    struct Unmark {
      Core& core;
      ~Unmark() { core.pending_write_.expires_at(Core::neg_infin()); }
    } unmark{core};
    const auto output = core.engine_.get_output(core.output_buffer_);
    boost::system::error_code ec;
    if (auto* tls = std::get_if<TlsTcpStream>(&s.io)) {
      std::tie(ec, std::ignore) = co_await asio::async_write(tls->next_layer(), output, kToken);
    } else if (auto* tls = std::get_if<TlsUnixStream>(&s.io)) {
      std::tie(ec, std::ignore) = co_await asio::async_write(tls->next_layer(), output, kToken);
    }
    if (ec) co_return ec;
  }
}

}  // namespace connection::detail
