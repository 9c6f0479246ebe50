#pragma once
// The client-facing TLS settings as the listener and the handshake use them:
// a server context built once per configuration load (certificate chain, key,
// protocol bounds) and shared read-only by every client upgraded with it.
#include <expected>
#include <memory>

#include "connection/tls.hpp"
#include "dunvo/config/tls_server.hpp"

namespace dunvo::config::tls_server {

struct TlsServerOptions {
  std::shared_ptr<connection::TlsAcceptor> acceptor;
  // Refuse a StartupMessage that did not come over TLS.
  bool only_tls = false;

  // Loads the identity and builds the server context: Mozilla's
  // "intermediate" (version 4) cipher list with the server's preference,
  // the ffdhe2048 group, no TLS 1.3, TLS 1.0 as the lowest version unless
  // configured. OpenSSL's security level is left as the system sets it.
  // Reads files: call it where blocking is allowed.
  static std::expected<TlsServerOptions, TlsAcceptorError> try_from(TlsServerConfig config);
};

}  // namespace dunvo::config::tls_server
