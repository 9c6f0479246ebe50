#pragma once
// The TLS settings a connection is upgraded with. Both are built elsewhere
// (client-facing settings at start-up, backend settings per connection) and
// shared read-only by every upgrade that uses them.
#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace connection {

// The server side: an OpenSSL context in server mode with its certificate and
// key loaded.
using TlsAcceptor = boost::asio::ssl::context;

// The client side: an OpenSSL context in client mode and the switches applied
// to every session made from it.
struct TlsConnector {
  std::shared_ptr<boost::asio::ssl::context> context;
  // Send the server name in the handshake (never for an IP literal, which the
  // server-name extension does not allow).
  bool use_sni = true;
  // Skip the check that the certificate names the host.
  bool accept_invalid_hostnames = false;
  // Skip certificate verification altogether.
  bool accept_invalid_certs = false;
};

}  // namespace connection
