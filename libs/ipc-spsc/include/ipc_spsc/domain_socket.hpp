#pragma once
// Unix-domain stream sockets to the metrics collector: the address forms and
// a connect that waits at most until a deadline.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>

#include "base/error.hpp"
#include "base/io_error.hpp"

namespace ipc_spsc {

// Every wait on the collector is bounded by a deadline on the monotonic clock.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// An owned file descriptor.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace ipc_spsc

namespace ipc_spsc::domain_socket {

// A Unix-domain socket address: a filesystem path (at most 108 bytes, no NUL)
// or an abstract name (at most 107 bytes, stored after a leading NUL).
class UnixAddress {
 public:
  static constexpr std::size_t kMaxPath = sizeof(sockaddr_un::sun_path);
  static constexpr std::size_t kMaxAbstract = kMaxPath - 1;

  static std::expected<UnixAddress, base::IoError> path(std::string_view path);
  static std::expected<UnixAddress, base::IoError> abstract(std::string_view name);

  bool is_abstract() const noexcept { return abstract_; }
  // The path, or the abstract name without its "@".
  const std::string& name() const noexcept { return name_; }
  // The path, or "@" followed by the abstract name.
  std::string text() const;
  // Fills `out` and returns the address length to pass to connect/bind.
  socklen_t to_sockaddr(sockaddr_un& out) const noexcept;

  friend bool operator==(const UnixAddress&, const UnixAddress&) = default;

 private:
  UnixAddress(std::string name, bool abstract) : name_(std::move(name)), abstract_(abstract) {}
  std::string name_;
  bool abstract_ = false;
};

enum class WaitErrorKind { TimeoutTooLong, Poll, TimeoutExpired };
using WaitError = base::Error<WaitErrorKind>;

enum class ErrorKind { ServerSocket, Connect, SetBlocking, WaitForConnection };
using Error = base::Error<ErrorKind>;

// Connects a stream socket to `address`. With a deadline the connection,
// including a full listen backlog, is waited for at most until then; the
// socket is returned in blocking mode either way.
std::expected<Fd, Error> connect_sync(const UnixAddress& address, std::optional<Deadline> deadline);

}  // namespace ipc_spsc::domain_socket
