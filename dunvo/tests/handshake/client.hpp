#pragma once
// A client that speaks the start-up protocol byte by byte, for driving the
// handshake into every corner, and the messages it sends.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/connection.hpp"
#include "rt/task.hpp"

namespace dunvo::test {

using Bytes = std::vector<std::uint8_t>;

// Start-up packets (length and code, then the body).
Bytes startup(const std::vector<std::pair<std::string, std::string>>& params, std::int32_t code = 196608);
Bytes initial(std::int32_t length, std::int32_t code, const Bytes& body = {});
Bytes ssl_request();
Bytes gssenc_request();
Bytes cancel_request(std::int32_t pid, std::int32_t key);
// Regular messages: id, length, body.
Bytes message(char id, const Bytes& body);
Bytes password(std::string_view text);
Bytes sasl_initial(std::string_view mechanism, std::optional<std::string_view> data);
Bytes sasl_response(std::string_view data);

struct Message {
  char id = 0;
  Bytes body;
  std::string text() const { return {body.begin(), body.end()}; }
  // AuthenticationRequest code.
  std::int32_t auth_code() const;
  // ErrorResponse field ('S', 'C', 'M').
  std::optional<std::string> field(char f) const;
};

class RawClient {
 public:
  explicit RawClient(connection::Connection c) : conn_(std::move(c)) {}
  connection::Connection& connection() { return *conn_; }
  // Closes the client's end; nothing can be read or sent afterwards.
  void hang_up() { conn_.reset(); }
  bool open() const { return conn_.has_value(); }

  rt::Task<void> send(const Bytes& bytes);
  rt::Task<std::optional<std::uint8_t>> read_byte();
  // The next message, or none when the stream ended.
  rt::Task<std::optional<Message>> read_message();
  // Every message up to ReadyForQuery (included) or the end of the stream.
  rt::Task<std::vector<Message>> read_until_ready();
  // True when the server closed without sending another byte.
  rt::Task<bool> closed_silently();

 private:
  rt::Task<bool> read_exact(std::uint8_t* out, std::size_t n);
  std::optional<connection::Connection> conn_;
};

// Two connected ends of a Unix socket pair: (server side, client side).
rt::Task<std::pair<connection::Connection, connection::Connection>> socket_pair();

}  // namespace dunvo::test
