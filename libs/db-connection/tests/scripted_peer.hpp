#pragma once
// A scripted database server over a socket pair, for what a real server will
// not do on request (notices during authentication, a second BackendKeyData,
// malformed messages, SCRAM steps out of order). The pooler's side is a real
// `connection::Connection`; the server's side is a plain socket that writes
// canned messages and records what the client sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "connection/connection.hpp"

namespace db_connection::test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void append_cstr(Bytes& out, std::string_view s) {
  append(out, s);
  out.push_back(0);
}
inline void append_i32(Bytes& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}
inline void append_i16(Bytes& out, std::int16_t v) {
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// One framed message: id, length counting itself, body.
inline Bytes message(char id, const Bytes& body) {
  Bytes out{static_cast<std::uint8_t>(id)};
  append_i32(out, static_cast<std::int32_t>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes auth(std::int32_t code, std::string_view payload = {}) {
  Bytes body;
  append_i32(body, code);
  append(body, payload);
  return message('R', body);
}
inline Bytes auth_ok() { return auth(0); }
inline Bytes sasl(std::initializer_list<std::string_view> mechanisms) {
  Bytes body;
  append_i32(body, 10);
  for (auto m : mechanisms) append_cstr(body, m);
  body.push_back(0);
  return message('R', body);
}

inline Bytes fields(char severity_field, std::string_view severity, std::string_view code, std::string_view text) {
  Bytes body{static_cast<std::uint8_t>(severity_field)};
  append_cstr(body, severity);
  body.push_back('C');
  append_cstr(body, code);
  body.push_back('M');
  append_cstr(body, text);
  body.push_back(0);
  return body;
}
inline Bytes error_response(std::string_view code, std::string_view text) {
  return message('E', fields('S', "FATAL", code, text));
}
inline Bytes notice(std::string_view text) { return message('N', fields('S', "NOTICE", "00000", text)); }

inline Bytes ready(char status) { return message('Z', Bytes{static_cast<std::uint8_t>(status)}); }
inline Bytes key_data(std::int32_t pid, std::int32_t key) {
  Bytes body;
  append_i32(body, pid);
  append_i32(body, key);
  return message('K', body);
}
inline Bytes parameter_status(std::string_view name, std::string_view value) {
  Bytes body;
  append_cstr(body, name);
  append_cstr(body, value);
  return message('S', body);
}
inline Bytes row_description() {
  Bytes body;
  append_i16(body, 0);
  return message('T', body);
}
// Columns: text, or nothing for NULL.
inline Bytes data_row(std::initializer_list<std::optional<std::string_view>> columns) {
  Bytes body;
  append_i16(body, static_cast<std::int16_t>(columns.size()));
  for (const auto& c : columns) {
    if (!c) {
      append_i32(body, -1);
    } else {
      append_i32(body, static_cast<std::int32_t>(c->size()));
      append(body, *c);
    }
  }
  return message('D', body);
}
inline Bytes command_complete(std::string_view tag) {
  Bytes body;
  append_cstr(body, tag);
  return message('C', body);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes shown readably: printable ASCII as itself, the rest as \xNN.
inline std::string show(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
inline std::string show(const Bytes& b) { return show(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// An error with its causes: "text <- cause <- cause".
template <typename E>
std::string chain(const E& e) {
  std::string out = e.message;
  for (const auto& cause : base::cause_texts(e.source)) out += " <- " + cause;
  return out;
}

class Peer {
 public:
  explicit Peer(connection::UnixSocket socket) : socket_(std::move(socket)) {}

  // The StartupMessage (no id byte), whole.
  asio::awaitable<Bytes> read_startup() {
    Bytes length(4);
    co_await asio::async_read(socket_, asio::buffer(length), asio::use_awaitable);
    const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                          (std::size_t{length[2]} << 8) | length[3];
    Bytes rest(n - 4);
    co_await asio::async_read(socket_, asio::buffer(rest), asio::use_awaitable);
    length.insert(length.end(), rest.begin(), rest.end());
    co_return length;
  }

  // One framed message from the client: its id and body.
  asio::awaitable<std::pair<char, Bytes>> read_message() {
    Bytes header(5);
    co_await asio::async_read(socket_, asio::buffer(header), asio::use_awaitable);
    const std::size_t n = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                          (std::size_t{header[3]} << 8) | header[4];
    Bytes body(n - 4);
    co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);
    co_return std::pair<char, Bytes>(static_cast<char>(header[0]), std::move(body));
  }

  asio::awaitable<void> send(const Bytes& bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Whether the client sent anything more, judged once it has gone away.
  asio::awaitable<bool> sent_nothing_more() {
    std::uint8_t b = 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    co_return n == 0;
  }

  // The client then sees the end of the stream after what was sent.
  void shutdown_send() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  connection::UnixSocket socket_;
};

// The pooler's connection and the scripted server's socket.
inline std::pair<connection::Connection, Peer> connected_pair(const asio::any_io_executor& executor) {
  connection::UnixSocket client(executor), server(executor);
  asio::local::connect_pair(client, server);
  return {std::move(*connection::Connection::try_from(std::move(client))), Peer(std::move(server))};
}

// Captures log lines at or above `level` for targets that begin with
// `prefix`, while it lives.
class LogCapture {
 public:
  LogCapture(base::log::Level level, std::string prefix) {
    base::log::set_max_level(base::log::Level::Trace);
    base::log::set_filter([level, prefix](base::log::Level l, std::string_view target) {
      return static_cast<int>(l) <= static_cast<int>(level) && target.starts_with(prefix);
    });
    base::log::set_sink([this](base::log::Level l, std::string_view target, std::string_view m) {
      lines_.push_back(std::string(base::log::level_name(l)) + " " + std::string(target) + " " + std::string(m));
    });
  }
  ~LogCapture() {
    base::log::set_filter([](base::log::Level l, std::string_view) { return l <= base::log::Level::Info; });
    base::log::set_sink([](base::log::Level, std::string_view, std::string_view) {});
    base::log::set_max_level(base::log::Level::Info);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace db_connection::test
