#pragma once
// The listening socket of the accept loop, TCP or Unix-domain.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <optional>
#include <variant>

#include "connection/connection.hpp"
#include "dunvo/config/tcp_or_uds.hpp"
#include "dunvo/incoming_helper/incoming_manager.hpp"
#include "rt/task.hpp"

namespace dunvo::incoming_helper::detail {

using TcpAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor>;
using UnixAcceptor =
    boost::asio::basic_socket_acceptor<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;

struct Listener {
  std::variant<TcpAcceptor, UnixAcceptor> acceptor;
  // Declared after the acceptor: the file goes once the socket is closed.
  std::optional<RmOnDrop> socket_file;
  // A TCP listener bound to one address: the local address of every client
  // it accepts. None for a wildcard address, whose clients' local addresses
  // differ (asked per client), and for Unix-domain listeners.
  std::optional<connection::addr::SocketAddr> clients_local = std::nullopt;
};

// Binds the address ("Can't bind to {}" with the cause on failure) and logs
// "Accepting remote clients at {}".
rt::Task<std::expected<Listener, Error>> bind(const config::tcp_or_uds::TcpOrUdsAddress& address);

// One accepted client as a connection, or the accept's I/O error; a client
// whose addresses cannot be read is logged and skipped (nullopt). TCP clients
// are accepted non-blocking with their peer address, with no further system
// call but the TCP_NODELAY and the socket's registration on the worker it
// goes to.
rt::Task<std::expected<std::optional<connection::Connection>, base::IoError>> accept(Listener& listener);

}  // namespace dunvo::incoming_helper::detail
