// In-place TLS upgrade and the tls-server-end-point channel-binding value.
#include <array>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "connection/connection.hpp"
#include "connection/detail/stream.hpp"
#include "internal.hpp"

namespace connection {

namespace asio = boost::asio;
using detail::Stream;

namespace detail {

// The pointer is borrowed from the stream in the variant and dies with it. Plain sockets and the
// empty state give null, so callers must check.
SSL* ssl_of(Stream& stream) noexcept {
  if (auto* tls = std::get_if<TlsTcpStream>(&stream.io)) return tls->native_handle();
  if (auto* tls = std::get_if<TlsUnixStream>(&stream.io)) return tls->native_handle();
  return nullptr;
}

// Empties this thread's OpenSSL error queue, oldest entry first, so nothing stale leaks into a
// later message. Two queued errors read "what: first; second"; with an empty queue the text is
// just `what`.
base::IoError openssl_error(const char* what) {
  std::string text = what;
  bool first = true;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += first ? ": " : "; ";
    text += buf.data();
    first = false;
  }
  return base::io_error(base::IoKind::Other, std::move(text));
}

}  // namespace detail

namespace {

using Side = asio::ssl::stream_base::handshake_type;

// Applies the connector's switches to one new client session.
std::expected<void, base::IoError> configure_client(SSL* ssl, const TlsConnector& connector,
                                                    const std::string& domain) {
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(domain, not_ip);
  const bool is_ip = !not_ip;

  // SNI carries DNS names only, so an address literal is never sent.
  if (connector.use_sni && !is_ip && SSL_set_tlsext_host_name(ssl, domain.c_str()) != 1) {
    return std::unexpected(detail::openssl_error("Unable to set the server name"));
  }
  // Without certificate verification no expected name is set either, so `accept_invalid_hostnames`
  // makes no difference here.
  if (connector.accept_invalid_certs) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (!connector.accept_invalid_hostnames) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // Refuses wildcards within a label, such as "w*.example.com"; "*.example.com" still matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An address is compared with the certificate's IP entries, a name with its DNS names.
      const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, domain.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, domain.data(), domain.size());
      if (ok != 1) return std::unexpected(detail::openssl_error("Unable to set the expected host name"));
    }
  }
  return {};
}

// Moves the plain socket into a TLS stream in place and runs the handshake.
// While it runs, and for good if it fails, the connection is not usable.
template <typename Socket, typename TlsStream>
Task<std::expected<void, Error>> upgrade(Stream& s, asio::ssl::context& context, Side side,
                                          const TlsConnector* connector, const std::string& domain) {
  // Moved to a local first, because emplace destroys the alternative that holds it. `std::get`
  // throws on any other alternative, so the caller picks `Socket` by `kind()`.
  Socket socket = std::move(std::get<Socket>(s.io));
  s.io.template emplace<std::monostate>();
  auto& tls = s.io.template emplace<TlsStream>(std::move(socket), context);
  // `tls_server_end_point` reads this to choose between our own certificate and the peer's.
  s.tls_server = side == Side::server;
  // Set before the first suspension: a handshake that fails or is abandoned midway leaves it set,
  // as only success clears it.
  s.write_interrupted = true;

  if (connector != nullptr) {
    // Must precede the handshake, whose first message already carries the server name.
    if (auto configured = configure_client(tls.native_handle(), *connector, domain); !configured) {
      // Destroys the TLS stream and the socket inside it; `tls` dangles from here on.
      s.io.template emplace<std::monostate>();
      co_return std::unexpected(wrap_tls(configured.error()));
    }
  }
  auto [ec] = co_await tls.async_handshake(side, detail::kToken);
  if (ec) {
    s.io.template emplace<std::monostate>();
    co_return std::unexpected(wrap_tls(base::io_error_from(ec)));
  }
  s.write_interrupted = false;
  co_return std::expected<void, Error>{};
}

// Picks the socket and stream types from the current kind. `domain` is only a reference, so it
// must outlive the whole await.
Task<std::expected<void, Error>> upgrade(Stream* s, asio::ssl::context& context, Side side,
                                          const TlsConnector* connector, const std::string& domain) {
  if (s == nullptr) co_return std::unexpected(wrap_tls(detail::not_connected()));
  switch (s->kind()) {
    case ConnectionKind::Tcp:
      co_return co_await upgrade<TcpSocket, detail::TlsTcpStream>(*s, context, side, connector, domain);
    case ConnectionKind::Unix:
      co_return co_await upgrade<UnixSocket, detail::TlsUnixStream>(*s, context, side, connector, domain);
    case ConnectionKind::TlsTcp:
    case ConnectionKind::TlsUnix:
      co_return std::expected<void, Error>{};  // already upgraded: no second handshake
    case ConnectionKind::Empty:
      break;
  }
  co_return std::unexpected(wrap_tls(detail::not_connected()));
}

}  // namespace

Task<std::expected<void, Error>> Connection::tls_accept(TlsAcceptor& acceptor) {
  // The temporary string lives until the co_await expression ends, which covers the handshake.
  co_return co_await upgrade(stream_.get(), acceptor, Side::server, nullptr, std::string());
}

// `domain` is taken by value so that this coroutine's frame keeps it alive while `upgrade` refers
// to it.
Task<std::expected<void, Error>> Connection::tls_connect(const TlsConnector& connector, std::string domain) {
  if (!connector.context) co_return std::unexpected(wrap_tls(detail::openssl_error("No TLS client context")));
  co_return co_await upgrade(stream_.get(), *connector.context, Side::client, &connector, domain);
}

// Both ends hash the same certificate, the server's, and so arrive at the same value. Nullopt
// means there is no TLS session, no certificate or no usable digest.
std::optional<std::vector<std::uint8_t>> Connection::tls_server_end_point() const {
  if (!stream_) return std::nullopt;
  SSL* ssl = detail::ssl_of(*stream_);
  if (ssl == nullptr) return std::nullopt;

  X509* cert = nullptr;
  if (stream_->tls_server) {
    cert = SSL_get_certificate(ssl);  // borrowed
    if (cert == nullptr) return std::nullopt;
    // Takes a reference of our own, so that `owned` can release one in either branch.
    X509_up_ref(cert);
  } else {
    cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return std::nullopt;
  }
  std::unique_ptr<X509, decltype(&X509_free)> owned(cert, &X509_free);

  int digest_nid = NID_undef;
  // Splits the signature algorithm into digest and key type: ecdsa-with-SHA384 yields SHA-384.
  if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &digest_nid, nullptr) != 1 || digest_nid == NID_undef) {
    return std::nullopt;  // e.g. Ed25519: the signature has no separate digest
  }
  // RFC 5929 replaces MD5 and SHA-1 with SHA-256 for this binding; other digests stay as they are.
  if (digest_nid == NID_md5 || digest_nid == NID_sha1) digest_nid = NID_sha256;
  const EVP_MD* digest = EVP_get_digestbynid(digest_nid);
  if (digest == nullptr) return std::nullopt;

  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (X509_digest(cert, digest, out.data(), &length) != 1) {
    // Keeps this failure out of the text of a later `openssl_error` on the same thread.
    ERR_clear_error();
    return std::nullopt;
  }
  // Only the digest's own length is returned: 32 bytes for SHA-256, not the whole buffer.
  return std::vector<std::uint8_t>(out.begin(), out.begin() + length);
}

}  // namespace connection
