/*
 * Builds the client side of a PostgreSQL handshake byte by byte and reads the server's answers
 * back as raw messages. The builders return plain byte strings, so a test can alter or cut them
 * before RawClient sends them. On the reading side a closed stream is an ordinary empty result,
 * while a failed write or an impossible length throws.
 */
#include "client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "connection/asio.hpp"

namespace dunvo::test {

namespace asio = boost::asio;

namespace {
// Big-endian, as the protocol wants: 8 becomes 0, 0, 0, 8. The shift works on the unsigned value
// so that negative numbers such as -1 keep their bit pattern.
void put32(Bytes& b, std::int32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> s));
}
void put_str(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
std::int32_t get32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                                   p[3]);
}
}  // namespace

// The length is written as given and not checked against the body, so a caller can send one that
// does not fit.
Bytes initial(std::int32_t length, std::int32_t code, const Bytes& body) {
  Bytes b;
  put32(b, length);
  put32(b, code);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes startup(const std::vector<std::pair<std::string, std::string>>& params, std::int32_t code) {
  Bytes body;
  for (const auto& [k, v] : params) {
    put_str(body, k);
    put_str(body, v);
  }
  body.push_back(0);
  // The 8 covers the length and code fields. With user=bob the body is 5 + 4 + 1 = 10 bytes, so
  // the length is 18.
  return initial(static_cast<std::int32_t>(body.size() + 8), code, body);
}

// The request codes hold 1234 in the upper 16 bits: 1234 * 65536 + 5679 = 80877103.
Bytes ssl_request() { return initial(8, 80877103); }
Bytes gssenc_request() { return initial(8, 80877104); }
Bytes cancel_request(std::int32_t pid, std::int32_t key) {
  Bytes body;
  put32(body, pid);
  put32(body, key);
  return initial(16, 80877102, body);
}

Bytes message(char id, const Bytes& body) {
  Bytes b{static_cast<std::uint8_t>(id)};
  // The length counts its own four bytes but not the id byte.
  put32(b, static_cast<std::int32_t>(body.size() + 4));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes password(std::string_view text) {
  Bytes body;
  put_str(body, text);
  return message('p', body);
}

Bytes sasl_initial(std::string_view mechanism, std::optional<std::string_view> data) {
  Bytes body;
  put_str(body, mechanism);
  if (data) {
    put32(body, static_cast<std::int32_t>(data->size()));
    body.insert(body.end(), data->begin(), data->end());
  } else {
    // -1 says that there is no initial response, which differs from an empty one of length 0.
    put32(body, -1);
  }
  return message('p', body);
}

Bytes sasl_response(std::string_view data) { return message('p', Bytes(data.begin(), data.end())); }

// -1 marks a body too short for a code. The id is not looked at here.
std::int32_t Message::auth_code() const { return body.size() >= 4 ? get32(body.data()) : -1; }

// Walks pairs of a kind byte and a zero-terminated text until a zero kind. In "SFATAL\0C28000\0\0"
// the kind 'C' gives "28000". A body cut short ends the walk instead of running past it.
std::optional<std::string> Message::field(char f) const {
  std::size_t i = 0;
  while (i < body.size() && body[i] != 0) {
    const char kind = static_cast<char>(body[i++]);
    std::string value;
    while (i < body.size() && body[i] != 0) value.push_back(static_cast<char>(body[i++]));
    ++i;
    if (kind == f) return value;
  }
  return std::nullopt;
}

rt::Task<void> RawClient::send(const Bytes& bytes) {
  auto sent = co_await conn_->write_all(bytes);
  if (!sent) throw std::runtime_error("client write failed: " + sent.error().message);
}

rt::Task<bool> RawClient::read_exact(std::uint8_t* out, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(*conn_, asio::buffer(out, n), asio::as_tuple(asio::use_awaitable));
  co_return !ec && got == n;
}

rt::Task<std::optional<std::uint8_t>> RawClient::read_byte() {
  std::uint8_t b = 0;
  if (!co_await read_exact(&b, 1)) co_return std::nullopt;
  co_return b;
}

rt::Task<std::optional<Message>> RawClient::read_message() {
  std::uint8_t header[5];
  if (!co_await read_exact(header, 5)) co_return std::nullopt;
  Message m;
  m.id = static_cast<char>(header[0]);
  const std::int32_t len = get32(header + 1);
  // The length includes itself, so anything below 4 would make the subtraction below go negative.
  if (len < 4) throw std::runtime_error("bad length from the server");
  m.body.resize(static_cast<std::size_t>(len) - 4);
  if (!m.body.empty() && !co_await read_exact(m.body.data(), m.body.size())) co_return std::nullopt;
  co_return m;
}

rt::Task<std::vector<Message>> RawClient::read_until_ready() {
  std::vector<Message> out;
  for (;;) {
    auto m = co_await read_message();
    // A closed connection returns what was gathered so far, so callers must look at the last id to
    // tell 'Z', 'E' and a close apart.
    if (!m) co_return out;
    out.push_back(std::move(*m));
    if (out.back().id == 'Z' || out.back().id == 'E') co_return out;
  }
}

// Waits while the stream is open and quiet. If a byte does arrive it is consumed and the answer is
// false.
rt::Task<bool> RawClient::closed_silently() {
  std::uint8_t b = 0;
  auto [ec, got] = co_await asio::async_read(*conn_, asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
  co_return got == 0 && ec;
}

// The two ends are joined without a path in the file system; the first of the pair is the
// server's.
rt::Task<std::pair<connection::Connection, connection::Connection>> socket_pair() {
  auto executor = co_await asio::this_coro::executor;
  connection::UnixSocket a(executor), b(executor);
  asio::local::connect_pair(a, b);
  auto server = connection::Connection::try_from(std::move(a));
  auto client = connection::Connection::try_from(std::move(b));
  if (!server || !client) throw std::runtime_error("socket pair");
  co_return std::pair{std::move(*server), std::move(*client)};
}

}  // namespace dunvo::test
