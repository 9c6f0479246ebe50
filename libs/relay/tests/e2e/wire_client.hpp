#pragma once
// A client that writes protocol messages byte for byte, on a blocking
// socket whose every read is bounded: for what libpq will not send (an
// extended-protocol batch without Sync, a client that leaves half-way).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::test {

// A blocking TCP socket connected to 127.0.0.1:`port`, each read bounded by
// 30 s, with TCP_NODELAY; -1 when the connect failed.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly `n` bytes from a blocking socket; false on its end, a
// failure or its receive limit.
inline bool recv_exact(int fd, char* into, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

class WireClient {
 public:
  using Message = std::pair<char, std::string>;  // id and body

  explicit WireClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~WireClient() { close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The start-up message and its answers up to ReadyForQuery.
  bool log_in(std::string_view user, std::string_view database) {
    std::string body("\x00\x03\x00\x00", 4);
    for (std::string_view part : {std::string_view("user"), user, std::string_view("database"), database}) {
      body += part;
      body.push_back('\0');
    }
    body.push_back('\0');
    std::string out = be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
    return send(out) && !until('Z').empty();
  }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next message; none on a failure, the end of the stream or the
  // receive limit.
  std::optional<Message> next() {
    char header[5];
    if (!read_exact(header, 5)) return std::nullopt;
    const std::uint32_t len = (std::uint32_t(std::uint8_t(header[1])) << 24) |
                              (std::uint32_t(std::uint8_t(header[2])) << 16) |
                              (std::uint32_t(std::uint8_t(header[3])) << 8) | std::uint8_t(header[4]);
    if (len < 4 || len > (1u << 20)) return std::nullopt;
    std::string body(len - 4, '\0');
    if (!read_exact(body.data(), body.size())) return std::nullopt;
    return Message{header[0], std::move(body)};
  }
  // Messages up to and including the first of kind `id`; empty when it
  // never came.
  std::vector<Message> until(char id) {
    std::vector<Message> out;
    while (auto m = next()) {
      const bool last = m->first == id;
      out.push_back(std::move(*m));
      if (last) return out;
    }
    return {};
  }

  static std::string be32(std::uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    return out;
  }
  static std::string message(char id, const std::string& body) {
    return std::string(1, id) + be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
  }
  static std::string query(std::string_view sql) { return message('Q', std::string(sql) + '\0'); }
  // Parse, Bind and Execute of `sql` through the unnamed statement and
  // portal, no parameters, all rows; no Sync.
  static std::string extended(std::string_view sql) {
    const std::string no_params("\0\0", 2);
    return message('P', std::string("\0", 1) + std::string(sql) + '\0' + no_params) +
           message('B', std::string("\0\0", 2) + no_params + no_params + no_params) +
           message('E', std::string("\0", 1) + be32(0));
  }
  static std::string sync() { return message('S', ""); }
  static std::string flush() { return message('H', ""); }
  static std::string copy_data(std::string_view rows) { return message('d', std::string(rows)); }

  // The text of the first column of a DataRow's body.
  static std::string first_value(const std::string& data_row) {
    if (data_row.size() < 6) return {};
    const std::uint32_t len = (std::uint32_t(std::uint8_t(data_row[2])) << 24) |
                              (std::uint32_t(std::uint8_t(data_row[3])) << 16) |
                              (std::uint32_t(std::uint8_t(data_row[4])) << 8) | std::uint8_t(data_row[5]);
    return data_row.substr(6, len);
  }

 private:
  bool read_exact(char* into, std::size_t n) { return recv_exact(fd_, into, n); }

  int fd_ = -1;
};

}  // namespace relay::test
