#pragma once
// A client that speaks the protocol byte for byte over a loopback socket, for
// what libpq will not do (a batch without Sync, bytes and the end of the
// stream in one go, a client that leaves half-way), and the builders of the
// messages it writes. Header-only: each test binary has its own copy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {
namespace wire {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline std::string be32(std::size_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

// A message of kind `type`: its kind, its length, its body.
inline std::string frame(char type, const std::string& body) {
  return std::string(1, type) + be32(body.size() + 4) + body;
}

// A packet without a kind (the start-up packet and the requests that may
// come instead of it): its length and body.
inline std::string packet(const std::string& body) { return be32(body.size() + 4) + body; }

inline std::string cstr(const std::string& s) { return s + '\0'; }

inline std::string query(const std::string& sql) { return frame('Q', cstr(sql)); }

// The extended protocol's messages for the unnamed statement and portal,
// without parameters, all rows.
inline std::string parse(const std::string& sql) { return frame('P', cstr("") + cstr(sql) + std::string(2, '\0')); }
inline std::string bind() { return frame('B', cstr("") + cstr("") + std::string(6, '\0')); }
inline std::string execute() { return frame('E', cstr("") + std::string(4, '\0')); }
inline std::string parse_bind_execute(const std::string& sql) { return parse(sql) + bind() + execute(); }

inline const std::string kSync = frame('S', "");
inline const std::string kFlush = frame('H', "");
inline const std::string kTerminate = frame('X', "");

inline std::string copy_data(const std::string& row) { return frame('d', row); }

// The start-up packet of `user` on `database`, with `extra` name/value
// pairs after them.
inline std::string startup_packet(const Pairs& extra = {}, const std::string& user = "trust_user",
                                  const std::string& database = "postgres") {
  std::string body = be32(3 << 16) + cstr("user") + cstr(user) + cstr("database") + cstr(database);
  for (const auto& [name, value] : extra) body += cstr(name) + cstr(value);
  body += '\0';
  return be32(body.size() + 4) + body;
}

// The field `code` of an ErrorResponse's or NoticeResponse's body; empty
// when it has none.
inline std::string field(const std::string& body, char code) {
  for (std::size_t at = 0; at < body.size() && body[at] != '\0';) {
    const std::size_t end = body.find('\0', at + 1);
    if (end == std::string::npos) break;
    if (body[at] == code) return body.substr(at + 1, end - at - 1);
    at = end + 1;
  }
  return "";
}

// A blocking socket connected to 127.0.0.1:`port` whose every read and
// write gives up after `limit_seconds` (a hang shows as a failed read, not
// as a stuck test); 0 leaves them unbounded, for callers that bound their
// waits with poll. -1 when the connect failed.
inline int dial_loopback(std::uint16_t port, int limit_seconds = 60) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (limit_seconds > 0) {
    timeval tv{.tv_sec = limit_seconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes` to a blocking socket, in as many writes as it
// takes; false when a write failed (or hit the socket's write limit).
inline bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes the receiving end of a connection from local port `client_port` to
// port `server_port` has not read yet (rx_queue in the kernel's table of
// IPv4 sockets); none when no such socket is listed.
inline std::optional<unsigned> unread_by_server(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %*x:%x", &local, &remote, &state, &rx) == 4 &&
        local == server_port && remote == client_port) {
      return rx;
    }
  }
  return std::nullopt;
}

}  // namespace wire

// A client speaking raw protocol bytes to 127.0.0.1:`port` as the trust
// user on postgres. Every wait is bounded: by `limit` for each wait
// (Bound::each_wait), or by a deadline `limit` after the session began
// (Bound::whole_session), so that a hang shows as a failure.
class RawSession {
 public:
  enum class Bound { each_wait, whole_session };

  RawSession(std::uint16_t port, std::chrono::milliseconds limit, Bound bound = Bound::each_wait)
      : port_(port), limit_(limit), bound_(bound), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        deadline_(std::chrono::steady_clock::now() + limit) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  ~RawSession() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // All of `bytes` in one write.
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // `bytes` with the end of the stream right behind them.
  bool send_and_end(const std::string& bytes) { return send(bytes) && ::shutdown(fd_, SHUT_WR) == 0; }

  // Whether nothing has arrived from the pooler (nor the end of the stream)
  // that this session has not read yet; looks without waiting.
  bool nothing_arrived() const {
    if (fd_ < 0 || !in_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Waits until the pooler has read everything sent so far.
  bool read_by_pooler() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    const std::uint16_t local = ntohs(a.sin_port);
    const auto deadline = bound_ == Bound::each_wait ? std::chrono::steady_clock::now() + limit_ : deadline_;
    for (;;) {
      if (wire::unread_by_server(port_, local) == 0u) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd_, 0, 0};
      (void)::poll(&p, 1, 5);
    }
  }

  // The kinds of the messages up to and including the next ReadyForQuery,
  // followed by its status ("CZI"); what came before the stream ended or
  // stalled otherwise.
  std::string until_ready() { return read_until('Z', false); }

  // The kinds of the messages up to and including the next one of `last`
  // (with ReadyForQuery its status follows: "CZI"), each ErrorResponse
  // followed by its SQLSTATE in brackets; what came before the stream ended
  // or stalled otherwise.
  std::string until(char last = 'Z') { return read_until(last, true); }

  // Reads messages until one of `kind` came; false when the stream ended or
  // stalled first.
  bool skip_to(char kind) {
    bool found = false;
    (void)read_until(kind, false, &found);
    return found;
  }

  // The first column of the first row since the last `take_value` (NULL as
  // "NULL").
  std::optional<std::string> take_value() { return std::exchange(value_, std::nullopt); }

  // Logs in, with `extra` start-up pairs; true once the login's
  // ReadyForQuery came.
  bool login(const wire::Pairs& extra = {}) {
    return send(wire::startup_packet(extra)) && until_ready().ends_with("ZI");
  }

  // A CancelRequest for this session on a connection of its own; true once
  // the pooler closed that connection (the request has been dealt with).
  bool cancel() const {
    RawSession other(port_, limit_, bound_);
    return other.send(wire::be32(16) + wire::be32(80877102) + key_) && other.closed_by_peer();
  }

  // Whether the pooler closed the connection (the end of the stream, after
  // anything it still had to say) within the bound.
  bool closed_by_peer() {
    while (read_some()) {
    }
    return ended_;
  }

  // The raw bytes of every message not read yet, up to the end of the
  // stream; none when the stream stalled within the bound instead.
  std::optional<std::string> until_end() {
    if (!closed_by_peer()) return std::nullopt;
    return std::exchange(in_, std::string());
  }

 private:
  // Reads whole messages until one of `last`; their kinds as until() and
  // until_ready() describe them. The backend key and the first row's value
  // are kept on the way.
  std::string read_until(char last, bool with_codes, bool* found = nullptr) {
    std::string kinds;
    for (;;) {
      if (in_.size() >= 5) {
        const std::size_t len = wire::read_be32(in_, 1);
        if (in_.size() >= len + 1) {
          const char kind = in_[0];
          kinds += kind;
          if (kind == 'Z' && len == 5) kinds += in_[5];
          if (kind == 'E' && with_codes) kinds += "[" + wire::field(in_.substr(5, len - 4), 'C') + "]";
          if (kind == 'K' && len == 12) key_ = in_.substr(5, 8);
          if (kind == 'D' && len >= 10 && !value_) value_ = first_column();
          in_.erase(0, len + 1);
          if (kind == last) {
            if (found != nullptr) *found = true;
            return kinds;
          }
          continue;
        }
      }
      if (!read_some()) return kinds;
    }
  }

  // Reads what comes within the bound; false at the end of the stream, an
  // error or the bound.
  bool read_some() {
    if (fd_ < 0 || ended_) return false;
    // Past a session's deadline, what has come is still read (another
    // session's wait may have used up the time).
    const auto left = bound_ == Bound::each_wait ? limit_
                                                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline_ - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) return false;
    std::array<char, 4096> chunk;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  // The first column of the DataRow at the front of `in_` (NULL as "NULL").
  std::string first_column() const {
    const std::size_t len = wire::read_be32(in_, 7);
    if (len == 0xffffffff) return "NULL";
    return in_.substr(11, len);
  }

  std::uint16_t port_;
  std::chrono::milliseconds limit_;
  Bound bound_;
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool ended_ = false;
  std::string in_;
  std::optional<std::string> value_;
  std::string key_ = std::string(8, '\0');
};

}  // namespace test_support
