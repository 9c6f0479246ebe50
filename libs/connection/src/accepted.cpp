// A client socket that the listener accepted by itself.
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "connection/connection.hpp"
#include "connection/detail/stream.hpp"
#include "socket_state.hpp"

namespace connection {

// Wraps an already accepted descriptor in a `Connection` without asking the socket for its
// addresses: both are stored as the caller gives them. Ownership of `fd` passes in on every
// return, so the caller must not close it even after an error.
std::expected<Connection, base::IoError> Connection::adopt_accepted(int fd, const executor_type& executor,
                                                                    addr::SocketAddr local, addr::SocketAddr peer) {
  const auto* ip = peer.tcp();
  // A peer without a TCP address also takes the v4 branch.
  const auto protocol = ip != nullptr && ip->family == addr::IpFamily::V6 ? boost::asio::ip::tcp::v6()
                                                                          : boost::asio::ip::tcp::v4();
  TcpSocket socket(executor);
  boost::system::error_code ec;
  // Joins the reactor of the executor's context (one epoll_ctl).
  socket.assign(protocol, fd, ec);
  // A failed assign leaves `fd` outside `socket`, whose destructor would then not close it.
  if (ec) {
    ::close(fd);
    return std::unexpected(base::io_error_from(ec));
  }
  detail::SocketState<TcpSocket>::mark_owned_non_blocking(socket);
  return Connection(std::make_unique<detail::Stream>(std::move(socket)), std::move(local), std::move(peer));
}

}  // namespace connection
