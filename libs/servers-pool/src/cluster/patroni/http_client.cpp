/*
 * Asks Patroni nodes over HTTP or HTTPS whether they are the primary, judging by the status code
 * alone. check_primary() takes the node's probe URL to HttpClient::get(), which splits it into a
 * target and has exchange() resolve, connect and, for https, shake hands before request() sends
 * the GET. Each probe opens its own connection, and one deadline fixed at the start of get()
 * bounds all its steps. The inner functions return failures as plain text, which get() wraps into
 * a ProbeError. The TLS context is made once in build() and serves every get() of that client.
 */
#include "http_client.hpp"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "rt/time.hpp"

namespace servers_pool::cluster::patroni::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;

namespace {

constexpr std::string_view kTarget = "servers_pool::cluster::patroni";
// Makes each awaited socket call return its error code in a tuple instead of throwing, so failures
// can be turned into text where they occur.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// The head of a Patroni answer is a few hundred bytes; anything near this is
// no Patroni.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// Where a request goes, taken from its URL.
struct Target {
  bool tls = false;
  std::string host;         // an IP address without brackets, or a name
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // host as written in the URL, and the port when the URL gives one
  std::string resource;     // path and query
};

std::expected<Target, std::string> target_of(const RestUrl& url) {
  urls::url_view u(url.href());
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    // RestUrl::parse() accepts any scheme, so the limit to http and https is enforced here.
    return std::unexpected(std::string("URL scheme is not allowed"));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string("empty host"));
  t.host = u.host_address();
  t.host_is_ip = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  t.port = u.has_port() ? u.port_number() : (t.tls ? 443 : 80);
  t.host_header = std::string(u.encoded_host_and_port());
  t.resource = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

// A stream timeout gets the same words as the timeouts in endpoint_of() and get(), so the error
// reads alike whichever bound strikes first.
std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  if (ec.category() == boost::system::system_category()) return base::io_error_from(std::error_code(ec)).message;
  return ec.message();
}

// A template, so that the plain TCP stream and the TLS stream share one exchange of request and
// answer.
template <typename Stream>
rt::Task<std::expected<HttpStatus, std::string>> request(Stream& stream, const Target& t) {
  // The 11 is Beast's notation for HTTP/1.1, which requires the Host header set next.
  http::request<http::empty_body> req(http::verb::get, t.resource, 11);
  req.set(http::field::host, t.host_header);
  if (auto [ec, n] = co_await http::async_write(stream, req, kToken); ec) {
    co_return std::unexpected(describe(ec));
  }
  // Only the status matters: the head is read, the body never.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kToken); ec) {
    co_return std::unexpected(describe(ec));
  }
  HttpStatus status;
  status.code = parser.get().result_int();
  // The reason comes from Beast's table, not from the server's status line: 503 gives "Service
  // Unavailable", while a code unknown to Beast, such as 299, leaves the reason unset.
  if (http::int_to_status(status.code) != http::status::unknown) {
    status.reason = std::string(http::obsolete_reason(http::int_to_status(status.code)));
  }
  co_return status;
}

rt::Task<std::expected<asio::ip::tcp::endpoint, std::string>> endpoint_of(const Target& t,
                                                                        rt::Clock::time_point deadline) {
  // A literal address needs no lookup and so does not wait at all.
  if (t.host_is_ip) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(t.host, ec);
    if (ec) co_return std::unexpected(describe(ec));
    co_return asio::ip::tcp::endpoint(ip, t.port);
  }
  const ServerAddress name(ServerAddress::Tcp{t.host, t.port});
  auto resolved = co_await rt::timeout_at(deadline, name.resolve());
  // Two layers are checked in turn: the outer one tells whether the deadline struck, the inner one
  // whether the lookup itself failed.
  if (!resolved) co_return std::unexpected(std::string("operation timed out"));
  if (!*resolved) co_return std::unexpected(base::chain_form((*resolved).error()));
  const auto* ip = (*resolved)->tcp();
  if (!ip) co_return std::unexpected(fmt::format("no IP address for {}", t.host));
  sockaddr_storage storage{};
  const socklen_t len = ip->to_sockaddr(storage);
  asio::ip::tcp::endpoint endpoint;
  // Asio reads the address family from the copied bytes, which makes the endpoint IPv4 or IPv6;
  // the port comes along in the same structure.
  std::memcpy(endpoint.data(), &storage, len);
  co_return endpoint;
}

// The TLS context is dereferenced only for an https target. Both references must outlive the
// coroutine, which holds because get() awaits it with the target in its own frame.
rt::Task<std::expected<HttpStatus, std::string>> exchange(asio::ssl::context* tls, const Target& t,
                                                          rt::Clock::time_point deadline) {
  auto endpoint = co_await endpoint_of(t, deadline);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for every step of the socket, the TLS handshake included.
  stream.expires_at(deadline);
  if (auto [ec] = co_await stream.async_connect(*endpoint, kToken); ec) co_return std::unexpected(describe(ec));
  if (!t.tls) co_return co_await request(stream, t);

  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
  // Server name indication is defined for host names only, so an IP address skips it.
  if (!t.host_is_ip && !SSL_set_tlsext_host_name(secure.native_handle(), t.host.c_str())) {
    co_return std::unexpected(std::string("cannot set the TLS server name"));
  }
  // The chain is checked against the CA store and the callback matches the certificate to the
  // host. Both must be set before the handshake, which is where they are applied.
  secure.set_verify_mode(asio::ssl::verify_peer);
  secure.set_verify_callback(asio::ssl::host_name_verification(t.host));
  if (auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::client, kToken); ec) {
    co_return std::unexpected(fmt::format("TLS handshake failed: {}", describe(ec)));
  }
  co_return co_await request(secure, t);
}

}  // namespace

std::expected<HttpClient, base::Source> HttpClient::build(std::chrono::nanoseconds limit) {
  // Creating the context can throw, unlike the path loading, which fills an error code; both
  // failures leave as a returned error.
  try {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The system's CA store (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return std::unexpected(base::make_source(fmt::format("cannot load the system CA store: {}", ec.message())));
    tls->set_verify_mode(asio::ssl::verify_peer);
    // The context is stored without its type, and get() casts it back, so the two places must
    // agree on it. The shared pointer still destroys it as the type it was made with.
    return HttpClient(limit, std::static_pointer_cast<void>(std::move(tls)));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(base::make_source(fmt::format("cannot set up TLS: {}", e.code().message())));
  }
}

rt::Task<std::expected<HttpStatus, ProbeError>> HttpClient::get(const RestUrl& url) const {
  // Fixed before the lookup, so the steps share one budget: with a limit of 2 s, a lookup of 1.5 s
  // leaves 0.5 s for connecting, handshake and answer.
  const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(limit_);
  auto fail = [&url](std::string cause) {
    return ProbeError(ProbeErrorKind::Request, fmt::format("error sending request for url ({})", url),
                      base::make_source(std::move(cause)));
  };
  auto target = target_of(url);
  if (!target) co_return std::unexpected(fail(std::move(target.error())));
  auto* tls = static_cast<asio::ssl::context*>(tls_.get());
  // The socket steps keep the deadline themselves; this bound also covers
  // the resolution and whatever runs between the steps.
  auto done = co_await rt::timeout_at(deadline, exchange(tls, *target, deadline));
  if (!done) co_return std::unexpected(fail("operation timed out"));
  if (!*done) co_return std::unexpected(fail(std::move(done->error())));
  co_return std::move(**done);
}

// Three outcomes are kept apart: true for a primary, false for a node that answered otherwise, and
// an error when no status was obtained.
rt::Task<std::expected<bool, ProbeError>> check_primary(const HttpClient& client, const PatroniNode& node) {
  std::expected<bool, ProbeError> outcome;
  auto url = node.primary_url();
  if (!url) {
    outcome = std::unexpected(ProbeError(ProbeErrorKind::Request,
                                         fmt::format("error sending request for url ({})", node.rest_url),
                                         base::make_source(std::move(url.error()))));
  } else {
    auto status = co_await client.get(*url);
    if (status) {
      LOG_DEBUG(kTarget, "{}: status {}", *url, status->text());
      // Anything but 200 means "not the primary", be it 503 or a redirect, which is not followed.
      outcome = status->code == 200;
    } else {
      outcome = std::unexpected(std::move(status.error()));
    }
  }
  // The text is put together only when debug logging is on. A failure lists its causes after the
  // message, as in "Err(message: operation timed out)".
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    std::string shown;
    if (outcome) {
      shown = *outcome ? "Ok(true)" : "Ok(false)";
    } else {
      shown = "Err(" + outcome.error().message;
      for (const auto& cause : base::cause_texts(outcome.error().source)) shown += ": " + cause;
      shown += ")";
    }
    LOG_DEBUG(kTarget, "{} master check: status {}", node.dbms_address, shown);
  }
  co_return outcome;
}

}  // namespace servers_pool::cluster::patroni::detail
