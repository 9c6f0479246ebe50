#pragma once
// Errors of opening, accepting and upgrading a connection.
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "connection/addr/socket_addr.hpp"

namespace connection {

enum class ErrorKind : std::uint8_t {
  Establish,
  NoPeerAddress,
  NoLocalAddress,
  IncorrectUnixSocketAddress,
  ConnectToUnnamed,
  WrapTls,
};

using Error = base::Error<ErrorKind>;

// "Failed to establish connection to {}" with the address in display form.
Error establish_error(const addr::SocketAddr& address, const base::IoError& source);
// "Can't fetch peer address".
Error no_peer_address(const base::IoError& source);
// "Can't fetch local address for connection to {}" with Some(<debug form>) or None.
Error no_local_address(const std::optional<addr::SocketAddr>& peer_address, const base::IoError& source);
// "Incorrect unix socket address provided".
Error incorrect_unix_socket_address(const addr::uds::Error& source);
// "Tried to connect to a unix socket using `unnamed` address".
Error connect_to_unnamed();
// "Unable to wrap a connection in a TLS".
Error wrap_tls(const base::IoError& source);

}  // namespace connection
