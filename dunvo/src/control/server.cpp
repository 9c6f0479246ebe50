#include "dunvo/control/server.hpp"

#include <sys/socket.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace dunvo::control {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kTarget = "dunvo::control";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An "other" accept error is one we know nothing about: wait long enough
// not to spin on it. Anything else that is not fatal (out of descriptors or
// memory) may clear soon.
constexpr std::chrono::milliseconds kOtherErrorPause{5000};
constexpr std::chrono::milliseconds kResourcePause{10};

std::expected<void, base::IoError> bind_listener(tcp::acceptor& acceptor,
                                                 const connection::addr::IpSocketAddr& address) {
  sockaddr_storage storage{};
  const socklen_t len = address.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, len);
  endpoint.resize(len);

  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A pooler restarted right after a stop must not wait for the old
  // connections' TIME_WAIT to pass.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(base::io_error_from(ec));
  }
  return {};
}

// The connection's own task; it holds the connection's copy of the service.
rt::Task<void> serve(Service service, tcp::socket socket) { co_await service.session(std::move(socket)); }

}  // namespace

Error parsing_error(const decode::Error& cause) {
  return Error(ErrorKind::Parsing, "Data parsing error", cause.as_source());
}

Error sending_error(const encode::Error<reply::Reply>& cause) {
  return Error(ErrorKind::Sending, "Data sending error", cause.as_source());
}

Error closing_error(const encode::Error<reply::Reply>& cause) {
  return Error(ErrorKind::Closing, "Channel closing error", cause.as_source());
}

Error binding_error(const connection::addr::IpSocketAddr& address, const base::IoError& cause) {
  return Error(ErrorKind::Binding, fmt::format("Socket binding to {} error", address), cause.as_source());
}

Error incoming_error(const base::IoError& cause) { return Error(ErrorKind::Incoming, "Accept error", cause.as_source()); }

std::expected<std::chrono::milliseconds, Error> handle_accept(const base::IoError& error) {
  using base::IoKind;
  switch (error.kind) {
    // The connection died in the queue, or a signal interrupted the call:
    // the listener itself is fine.
    case IoKind::ConnectionRefused:
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::BrokenPipe:
    case IoKind::Interrupted:
      return std::chrono::milliseconds(0);
    case IoKind::PermissionDenied:
    case IoKind::InvalidInput:
    case IoKind::InvalidData:
      return std::unexpected(incoming_error(error));
    default:
      break;
  }
  // Errors of the OS without a kind of their own (too many open files, no
  // buffer space, no memory) carry their number; only one without a number
  // is truly of unknown nature.
  if (error.kind == IoKind::Other && error.os_code == 0) {
    LOG_WARN(kTarget, "`Other` i/o error detected: {}", error.message);
    return kOtherErrorPause;
  }
  return kResourcePause;
}

rt::Task<std::expected<Never, Error>> run(connection::addr::IpSocketAddr address, Service service) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto bound = bind_listener(acceptor, address); !bound) {
    co_return std::unexpected(binding_error(address, bound.error()));
  }
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (!ec) {
      // Detached: a session ends on its own, at its peer's end or error.
      rt::spawn(serve(service, std::move(socket)));
      continue;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    auto pause = handle_accept(base::io_error_from(ec));
    if (!pause) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      co_return std::unexpected(std::move(pause.error()));
    }
    if (pause->count() > 0) co_await rt::sleep(*pause);
  }
}

}  // namespace dunvo::control
