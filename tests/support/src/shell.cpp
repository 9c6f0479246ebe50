#include "test_support/shell.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace test_support {

namespace {

// The low end of the range the kernel takes local ports of outgoing
// connections (and of a bind to port 0) from.
unsigned ephemeral_low() {
  unsigned low = 32768;
  unsigned high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

bool binds(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Test processes that run at once pick from the same range, and a port one
// of them picked is free until its program binds it, which may take a
// while: each process claims its picks with a lock on a file named after
// the port, held until it exits, so that no other test process picks it
// meanwhile. A port is handed out once per process.
bool claim(std::uint16_t port) {
  static std::mutex mu;
  static std::set<std::uint16_t> claimed;
  const std::lock_guard lock(mu);
  if (claimed.contains(port)) return false;
  static const std::string dir = [] {
    const std::string d = "/tmp/dunvo-test-ports";
    (void)::mkdir(d.c_str(), 01777);
    (void)::chmod(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no claims here: the bind check alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  claimed.insert(port);  // the descriptor stays open, and the lock held
  return true;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Below the ephemeral range: a port the kernel handed out for a bind to
  // port 0 is also its choice for the next outgoing connection (tests open
  // thousands), which then takes it before the program under test binds it.
  const unsigned low = std::max(ephemeral_low(), 11001u);
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> in_range(10000, low - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    if (binds(port) && claim(port)) return port;
  }
  // Every pick was taken: the kernel's choice, as a last resort.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::pair<int, std::string> run_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 4096> chunk;
  while (std::fgets(chunk.data(), chunk.size(), p)) out += chunk.data();
  return {::pclose(p), out};
}

}  // namespace test_support
