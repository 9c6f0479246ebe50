#pragma once
// The client-facing TLS settings as the listener and the handshake use them:
// a server context built once per configuration load (certificate chain, key,
// protocol bounds) and shared read-only by every client upgraded with it.
#include <memory>

#include "connection/tls.hpp"

namespace dunvo::config::tls_server {

struct TlsServerOptions {
  std::shared_ptr<connection::TlsAcceptor> acceptor;
  // Refuse a StartupMessage that did not come over TLS.
  bool only_tls = false;
};

}  // namespace dunvo::config::tls_server
