#include "listener.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fmt/format.h>
#include <vector>

#include "base/log.hpp"
#include "connection/listener_wait.hpp"
#include "rt/blocking.hpp"

namespace dunvo::incoming_helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dunvo::incoming_helper";

Error bind_error(std::string_view what, base::Source cause) {
  return Error(ErrorKind::Bind, fmt::format("Can't bind to {}", what), std::move(cause));
}

// The I/O error "invalid socket address" and its friends: causes of a bind
// failure that never reached the system.
base::Source io_cause(base::IoKind kind, std::string text) { return base::io_error(kind, std::move(text)).as_source(); }

// An IP literal with its port ("127.0.0.1:6432", "[::1]:6432").
std::optional<asio::ip::tcp::endpoint> parse_ip_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  boost::system::error_code parse_ec;
  const auto address = asio::ip::make_address(std::string(host), parse_ec);
  if (parse_ec || address.is_v6() != bracketed) return std::nullopt;
  return asio::ip::tcp::endpoint(address, port);
}

struct Resolved {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::optional<std::string> failure;  // the resolver's message
};

Resolved resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  Resolved out;
  if (rc != 0) {
    out.failure = rc == EAI_SYSTEM ? base::io_error_from_errno(errno).message : std::string(::gai_strerror(rc));
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.port(port);
      out.endpoints.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// A listening TCP socket on `endpoint`, made on the context of `home`. The
// accept loop tries accept4 before it waits for the socket, so it is
// non-blocking. TCP_NODELAY here is what every accepted client gets (Linux
// copies it into each): answers go out whole, and Nagle's wait would only
// add a round trip; a refusal is not fatal.
std::expected<detail::TcpAcceptor, base::IoError> bind_tcp(const asio::ip::tcp::endpoint& endpoint,
                                                           const asio::any_io_executor& home, bool shared) {
  detail::TcpAcceptor acceptor(home);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && shared) {
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      return std::unexpected(base::io_error_from_errno(errno));
    }
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(base::io_error_from(ec));
  boost::system::error_code refused;
  acceptor.set_option(asio::ip::tcp::no_delay(true), refused);
  return acceptor;
}

// Whether `endpoint` is free for a listener that does not share it: a group
// of listeners that share an address admits any other socket that asks to
// share it (of the same user), so a port that another pooler listens on
// would take both without a word. A plain bind finds that out; the group is
// bound right after it is closed.
std::expected<void, base::IoError> free_to_bind(const asio::ip::tcp::endpoint& endpoint,
                                                const asio::any_io_executor& home) {
  detail::TcpAcceptor probe(home);
  boost::system::error_code ec;
  probe.open(endpoint.protocol(), ec);
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (ec) return std::unexpected(base::io_error_from(ec));
  return {};
}

// One listener per home on `endpoint`; from two homes on, a group that
// shares the address, all on the port the first one got.
std::expected<std::vector<detail::TcpAcceptor>, base::IoError> bind_tcp_group(
    asio::ip::tcp::endpoint endpoint, const std::vector<asio::any_io_executor>& homes) {
  const bool shared = homes.size() > 1;
  std::vector<detail::TcpAcceptor> group;
  group.reserve(homes.size());
  if (shared && endpoint.port() != 0) {
    if (auto free = free_to_bind(endpoint, homes.front()); !free) return std::unexpected(std::move(free.error()));
  }
  for (const auto& home : homes) {
    auto bound = bind_tcp(endpoint, home, shared);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (group.empty()) {
      boost::system::error_code ec;
      const auto local = bound->local_endpoint(ec);
      if (ec) return std::unexpected(base::io_error_from(ec));
      endpoint.port(local.port());
    }
    group.push_back(std::move(*bound));
  }
  return group;
}

// The local address every client of `acceptor` has: its own, unless it is
// bound to a wildcard address.
std::optional<connection::addr::SocketAddr> clients_local_address(const detail::TcpAcceptor& acceptor) {
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return std::nullopt;
  auto ip = connection::addr::IpSocketAddr::from_sockaddr(local.data(), static_cast<socklen_t>(local.size()));
  if (!ip) return std::nullopt;
  return connection::addr::SocketAddr(*ip);
}

// A client's local address from the system, for a wildcard listener.
std::expected<connection::addr::SocketAddr, base::IoError> local_address_of(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return std::unexpected(base::io_error_from_errno(errno));
  }
  auto ip = connection::addr::IpSocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  if (!ip) return std::unexpected(base::io_error_from_errno(EAFNOSUPPORT));
  return connection::addr::SocketAddr(*ip);
}

// One client of a non-blocking TCP listener, accepted non-blocking and
// close-on-exec with its peer address. Retries what Asio's own accept
// retries (an interrupted call, a client gone before it was taken); a
// WouldBlock error when none is pending.
struct Accepted {
  int fd;
  connection::addr::SocketAddr peer;
};
std::expected<Accepted, base::IoError> accept_now(int listener_fd) {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t len = sizeof(storage);
    const int fd =
        ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&storage), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return std::unexpected(base::io_error_from_errno(err));
    }
    auto ip = connection::addr::IpSocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
    if (!ip) {
      // Not an IP peer on an IP listener: nothing to serve.
      ::close(fd);
      continue;
    }
    return Accepted{fd, connection::addr::SocketAddr(*ip)};
  }
}

}  // namespace

RmOnDrop::~RmOnDrop() {
  if (path_.empty()) return;
  std::error_code ec;
  if (!std::filesystem::remove(path_, ec) || ec) {
    const base::IoError error = ec ? base::io_error_from(ec) : base::io_error_from_errno(ENOENT);
    LOG_WARN(kTarget, "Unable to remove domain socket {}: {}", path_.string(), error.message);
  }
}

AcceptDecision handle_accept(const base::IoError& error) {
  using base::IoKind;
  switch (error.kind) {
    case IoKind::ConnectionRefused:
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::BrokenPipe:
    case IoKind::Interrupted: return RetryNow{};
    case IoKind::PermissionDenied:
    case IoKind::InvalidInput:
    case IoKind::InvalidData:
      return Stop{Error(ErrorKind::Accept, "Accepting connection",
                        base::make_source(fmt::format("Connection accept error: {}", error.message),
                                          error.source))};
    default: return RetryAfter{std::chrono::milliseconds(100)};
  }
}

namespace detail {

asio::any_io_executor Listener::executor() {
  return std::visit([](auto& a) -> asio::any_io_executor { return a.get_executor(); }, acceptor);
}

rt::Task<std::expected<Listener, Error>> bind(const config::tcp_or_uds::TcpOrUdsAddress& address) {
  std::vector<asio::any_io_executor> here{rt::detail::current_context().get_executor()};
  auto bound = co_await bind_group(address, std::move(here));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::move(bound->front());
}

rt::Task<std::expected<std::vector<Listener>, Error>> bind_group(config::tcp_or_uds::TcpOrUdsAddress address,
                                                                 std::vector<asio::any_io_executor> homes) {
  std::vector<Listener> listeners;
  if (const auto* uds = address.as_uds()) {
    // A path longer than the socket address can hold is a bind failure like
    // any other (Asio would throw instead of saying so).
    if (uds->path.native().size() >= sizeof(sockaddr_un::sun_path)) {
      co_return std::unexpected(bind_error(uds->path.string(), base::io_error_from_errno(ENAMETOOLONG).as_source()));
    }
    UnixAcceptor acceptor(homes.front());
    boost::system::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    // An existing file (a pooler that did not clean up, or one still
    // running) makes this fail: it is never removed beforehand.
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(uds->path.string()), ec);
    if (ec) co_return std::unexpected(bind_error(uds->path.string(), base::io_error_from(ec).as_source()));
    Listener listener{std::move(acceptor), RmOnDrop(uds->path)};
    std::get<UnixAcceptor>(listener.acceptor).listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(bind_error(uds->path.string(), base::io_error_from(ec).as_source()));
    LOG_INFO(kTarget, "Accepting remote clients at {}", uds->path.string());
    listeners.push_back(std::move(listener));
    co_return listeners;
  }

  const std::string& text = address.as_tcp()->address;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (auto ip = parse_ip_endpoint(text)) {
    endpoints.push_back(*ip);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      co_return std::unexpected(bind_error(text, io_cause(base::IoKind::InvalidInput, "invalid socket address")));
    }
    const std::string host = text.substr(0, colon);
    const std::string_view port_text = std::string_view(text).substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
      co_return std::unexpected(bind_error(text, io_cause(base::IoKind::InvalidInput, "invalid port value")));
    }
    auto lookup = [host, port] { return resolve(host, port); };
    Resolved resolved = co_await rt::spawn_blocking(std::move(lookup));
    if (resolved.failure) {
      co_return std::unexpected(bind_error(
          text, io_cause(base::IoKind::Other, "failed to lookup address information: " + *resolved.failure)));
    }
    endpoints = std::move(resolved.endpoints);
  }
  if (endpoints.empty()) {
    co_return std::unexpected(bind_error(text, io_cause(base::IoKind::InvalidInput, "could not resolve to any address")));
  }
  std::optional<base::IoError> last;
  for (const auto& endpoint : endpoints) {
    auto bound = bind_tcp_group(endpoint, homes);
    if (bound) {
      LOG_INFO(kTarget, "Accepting remote clients at {}", text);
      const auto local = clients_local_address(bound->front());
      for (auto& acceptor : *bound) {
        listeners.push_back(Listener{std::move(acceptor), std::nullopt, local, homes.size() > 1});
      }
      co_return listeners;
    }
    last = std::move(bound.error());
  }
  co_return std::unexpected(bind_error(text, last->as_source()));
}

rt::Task<std::expected<std::optional<connection::Connection>, base::IoError>> accept(Listener& listener) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::expected<connection::Connection, connection::Error> made = std::unexpected(connection::Error());
  if (auto* tcp = std::get_if<TcpAcceptor>(&listener.acceptor)) {
    std::expected<Accepted, base::IoError> accepted = accept_now(tcp->native_handle());
    // The wait follows the accept that found nothing at once: it needs no
    // re-arm of the listener (one system call per client otherwise).
    while (!accepted && accepted.error().kind == base::IoKind::WouldBlock) {
      auto [ec] = co_await connection::wait_drained_listener(*tcp);
      if (ec) {
        co_await rt::unwind_if_cancelled();
        co_return std::unexpected(base::io_error_from(ec));
      }
      accepted = accept_now(tcp->native_handle());
    }
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    std::expected<connection::addr::SocketAddr, base::IoError> local =
        listener.clients_local ? *listener.clients_local : local_address_of(accepted->fd);
    if (!local) {
      ::close(accepted->fd);
      made = std::unexpected(connection::no_local_address(accepted->peer, local.error()));
    } else {
      // The socket joins the worker where its client task will run: this
      // one for a listener of a group (the kernel spread the clients), else
      // the next one in turn.
      auto adopted = connection::Connection::adopt_accepted(
          accepted->fd, listener.serves_here ? tcp->get_executor() : rt::detail::balanced_context().get_executor(),
          std::move(*local), std::move(accepted->peer));
      if (!adopted) co_return std::unexpected(std::move(adopted.error()));
      made = std::move(*adopted);
    }
  } else {
    asio::any_io_executor executor = rt::detail::balanced_context().get_executor();
    auto& unix_acceptor = std::get<UnixAcceptor>(listener.acceptor);
    auto [ec, socket] = co_await unix_acceptor.async_accept(executor, token);
    if (ec) co_return std::unexpected(base::io_error_from(ec));
    made = connection::Connection::try_from(connection::UnixSocket(std::move(socket)));
  }
  if (!made) {
    LOG_WARN(kTarget, "Can't process incoming connection: {}", base::chain_form(made.error()));
    co_return std::optional<connection::Connection>();
  }
  co_return std::optional<connection::Connection>(std::move(*made));
}

}  // namespace detail

}  // namespace dunvo::incoming_helper
