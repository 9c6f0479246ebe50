/*
 * Turns failures met while opening, inspecting or wrapping a connection into the library's
 * `Error`, pairing a kind callers can branch on with a readable message and, where a lower-level
 * error is passed in, that error as the source.
 */
#include "connection/error.hpp"

#include <fmt/format.h>

namespace connection {

Error establish_error(const addr::SocketAddr& address, const base::IoError& source) {
  return Error(ErrorKind::Establish, fmt::format("Failed to establish connection to {}", address),
               source.as_source());
}

Error no_peer_address(const base::IoError& source) {
  return Error(ErrorKind::NoPeerAddress, "Can't fetch peer address", source.as_source());
}

Error no_local_address(const std::optional<addr::SocketAddr>& peer_address, const base::IoError& source) {
  // The peer address is optional, so a missing one still gives a complete message, ending in
  // "connection to None"; a present one appears in its debug form inside `Some(...)`.
  const std::string peer = peer_address ? fmt::format("Some({})", peer_address->debug()) : std::string("None");
  return Error(ErrorKind::NoLocalAddress, fmt::format("Can't fetch local address for connection to {}", peer),
               source.as_source());
}

Error incorrect_unix_socket_address(const addr::uds::Error& source) {
  return Error(ErrorKind::IncorrectUnixSocketAddress, "Incorrect unix socket address provided", source.as_source());
}

// Takes no source, so code that reads an error's cause must expect none for this kind.
Error connect_to_unnamed() {
  return Error(ErrorKind::ConnectToUnnamed, "Tried to connect to a unix socket using `unnamed` address");
}

Error wrap_tls(const base::IoError& source) {
  return Error(ErrorKind::WrapTls, "Unable to wrap a connection in a TLS", source.as_source());
}

}  // namespace connection
