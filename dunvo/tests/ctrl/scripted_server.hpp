#pragma once
// A control server stand-in on loopback: accepts one connection, records
// the bytes the tool sends (one command frame), answers with a scripted byte
// string and then either closes or keeps the connection open until the tool
// closes it. Blocking sockets on a thread of its own; every wait has a limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ctrl_test {

using Bytes = std::vector<std::uint8_t>;

enum class AfterReply { Close, WaitForPeer };

class ScriptedServer {
 public:
  static constexpr int kLimitMs = 60'000;

  ScriptedServer(Bytes reply, AfterReply after, bool ipv6 = false) : reply_(std::move(reply)), after_(after) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      throw std::runtime_error(std::string("scripted server: ") + std::strerror(errno));
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // What the tool sent, once the exchange is over.
  Bytes received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kLimitMs) == 1;
  }

  void serve() {
    if (!wait_readable(fd_)) return;
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    // A command frame is 8 bytes.
    std::uint8_t buf[64];
    while (received_.size() < 8 && wait_readable(conn)) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      received_.insert(received_.end(), buf, buf + n);
    }
    if (!reply_.empty()) (void)write(conn, reply_.data(), reply_.size());
    if (after_ == AfterReply::WaitForPeer) {
      while (wait_readable(conn) && read(conn, buf, sizeof buf) > 0) {
      }
    }
    close(conn);
  }

  Bytes reply_;
  AfterReply after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  Bytes received_;
  std::thread thread_;
};

}  // namespace ctrl_test
