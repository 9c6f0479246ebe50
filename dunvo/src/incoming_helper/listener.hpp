#pragma once
// The listening socket of the accept loop, TCP or Unix-domain.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <optional>
#include <variant>
#include <vector>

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
  // One of a group bound to one TCP address, a listener per worker: the
  // kernel spreads new connections over the group, and a client is served
  // on the worker whose listener took it (no other thread is woken to start
  // it). A listener alone hands its clients to the workers in turn.
  bool serves_here = false;

  boost::asio::any_io_executor executor();
};

// Binds the address on the calling task's worker ("Can't bind to {}" with
// the cause on failure) and logs "Accepting remote clients at {}".
rt::Task<std::expected<Listener, Error>> bind(const config::tcp_or_uds::TcpOrUdsAddress& address);

// The same with one listener per executor in `homes` (not empty), each made
// on its executor's context, for a TCP address: from two on, a group that
// shares the address (SO_REUSEPORT), which an address some other socket
// listens on refuses as it refuses a single listener. A Unix path is bound
// once, on the first executor. Logs "Accepting remote clients at {}" once.
rt::Task<std::expected<std::vector<Listener>, Error>> bind_group(config::tcp_or_uds::TcpOrUdsAddress address,
                                                                 std::vector<boost::asio::any_io_executor> homes);

// One accepted client as a connection, or the accept's I/O error; a client
// whose addresses cannot be read is logged and skipped (nullopt). TCP clients
// are accepted non-blocking with their peer address, with no further system
// call but the socket's registration on the worker it goes to: TCP_NODELAY
// is set on the listener, and Linux gives it to every socket accepted there.
rt::Task<std::expected<std::optional<connection::Connection>, base::IoError>> accept(Listener& listener);

}  // namespace dunvo::incoming_helper::detail
