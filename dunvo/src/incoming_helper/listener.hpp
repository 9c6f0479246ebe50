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
};

// Binds the address ("Can't bind to {}" with the cause on failure) and logs
// "Accepting remote clients at {}".
rt::Task<std::expected<Listener, Error>> bind(const config::tcp_or_uds::TcpOrUdsAddress& address);

// One accepted client as a connection, or the accept's I/O error; a client
// whose addresses cannot be read is logged and skipped (nullopt).
rt::Task<std::expected<std::optional<connection::Connection>, base::IoError>> accept(Listener& listener);

}  // namespace dunvo::incoming_helper::detail
