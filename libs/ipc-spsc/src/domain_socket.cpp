/*
 * Connects to a Unix domain socket within an optional deadline and supplies the low-level helpers
 * that the framing code also uses. An address is checked and stored first, then turned into a
 * sockaddr_un whose length marks the exact end of the name. With a deadline the socket starts
 * non-blocking, waits go through wait_ready, and blocking mode is restored before the descriptor
 * is returned. Callers therefore get a blocking socket either way.
 */
#include "ipc_spsc/domain_socket.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "wait.hpp"

namespace ipc_spsc {

// Descriptor 0 is valid, hence the test for >= 0. The exchange stores -1 as it closes, so a second
// reset does nothing and cannot close a number that has since been reused.
void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace detail {

std::expected<void, WaitFail> wait_ready(int fd, short events, Deadline deadline) {
  while (true) {
    // The time left is computed anew on each pass, so a poll repeated after a signal does not
    // stretch the total wait.
    const auto now = Clock::now();
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    // The cast rounds down: 1.9 ms left polls for 1 ms and 0.9 ms for 0, so a wait may end up to a
    // millisecond early.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // About 24.8 days is the longest wait a 32-bit int of milliseconds can hold. A larger value
    // must not be narrowed, since it could turn negative and poll() would then wait without end.
    if (ms > INT_MAX) {
      return std::unexpected(
          WaitFail{WaitFailure::TimeoutTooLong, base::make_source("out of range integral type conversion attempted")});
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      return std::unexpected(WaitFail{WaitFailure::Poll, base::io_error_from_errno(err).as_source()});
    }
    if (n == 0) return std::unexpected(WaitFail{WaitFailure::TimeoutExpired, nullptr});
    // Hang-up and error conditions count as ready too, since poll() reports them unasked; a read
    // or send that follows then meets the condition itself.
    return {};
  }
}

std::expected<void, base::IoError> set_nonblocking(int fd, bool nonblocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(base::io_error_from_errno(errno));
  // Starts from the current flags so that the other status flags survive; when the mode is already
  // right, the second fcntl is skipped.
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return std::unexpected(base::io_error_from_errno(errno));
  return {};
}

}  // namespace detail

namespace domain_socket {

std::expected<UnixAddress, base::IoError> UnixAddress::path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(base::io_error(base::IoKind::InvalidInput, "paths must not contain interior null bytes"));
  }
  if (path.size() > kMaxPath) {
    return std::unexpected(base::io_error(base::IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  return UnixAddress(std::string(path), false);
}

// Null bytes are allowed here, unlike in a path, because the address length ends the name. The
// limit is 107 bytes, as the leading null takes one of the 108.
std::expected<UnixAddress, base::IoError> UnixAddress::abstract(std::string_view name) {
  if (name.size() > kMaxAbstract) {
    return std::unexpected(
        base::io_error(base::IoKind::InvalidInput, "abstract socket name must be shorter than SUN_LEN"));
  }
  return UnixAddress(std::string(name), true);
}

std::string UnixAddress::text() const { return abstract_ ? "@" + name_ : name_; }

socklen_t UnixAddress::to_sockaddr(sockaddr_un& out) const noexcept {
  // The zero fill supplies both the leading null byte of an abstract name and the terminator of a
  // shorter path.
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  const std::size_t base = offsetof(sockaddr_un, sun_path);
  if (abstract_) {
    // Abstract names are exact byte strings: the length says where they end.
    std::memcpy(out.sun_path + 1, name_.data(), name_.size());
    return static_cast<socklen_t>(base + 1 + name_.size());
  }
  // A path of the full 108 bytes goes without a terminator, which Linux takes.
  std::memcpy(out.sun_path, name_.data(), name_.size());
  // On Linux, where sun_path starts at offset 2, "/tmp/s" gives 2 + 6 + 1 = 9, and a path of 108
  // bytes gives 110 with no terminator counted.
  return static_cast<socklen_t>(base + name_.size() + (name_.size() < kMaxPath ? 1 : 0));
}

namespace {

Error server_socket(int err) {
  return Error(ErrorKind::ServerSocket, "Unable to create a unix domain stream socket",
               base::io_error_from_errno(err).as_source());
}
Error connect_error(const UnixAddress& address, int err) {
  return Error(ErrorKind::Connect,
               fmt::format("Unable to connect a unix domain socket to the address {}", address.text()),
               base::io_error_from_errno(err).as_source());
}
Error wait_error(const WaitError& cause) {
  return Error(ErrorKind::WaitForConnection, "Error while waiting for a connection to be established",
               cause.as_source());
}
WaitError timeout_expired() { return WaitError(WaitErrorKind::TimeoutExpired, "Timeout expired"); }

WaitError from_wait_fail(const detail::WaitFail& f) {
  switch (f.kind) {
    case detail::WaitFailure::TimeoutTooLong:
      return WaitError(WaitErrorKind::TimeoutTooLong, "Provided timeout in doesn't fit in i32 in milliseconds",
                       f.source);
    case detail::WaitFailure::Poll: return WaitError(WaitErrorKind::Poll, "Poll returned an error", f.source);
    case detail::WaitFailure::TimeoutExpired: break;
  }
  return timeout_expired();
}

}  // namespace

std::expected<Fd, Error> connect_sync(const UnixAddress& address, std::optional<Deadline> deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return std::unexpected(server_socket(errno));

  sockaddr_un sa;
  const socklen_t len = address.to_sockaddr(sa);
  while (true) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The collector's listen backlog is full. Without a deadline the
      // caller asked to wait; with one, retry until it passes, pausing a
      // millisecond between tries rather than spinning on the CPU.
      if (!deadline) continue;
      // The deadline is looked at only after a failed try, so a deadline already passed still
      // allows one connection attempt.
      if (Clock::now() >= *deadline) return std::unexpected(wait_error(timeout_expired()));
      ::poll(nullptr, 0, 1);
      continue;
    }
    if (err == EINPROGRESS && deadline) {
      if (Clock::now() >= *deadline) return std::unexpected(wait_error(timeout_expired()));
      auto ready = detail::wait_ready(fd.get(), POLLOUT, *deadline);
      if (!ready) return std::unexpected(wait_error(from_wait_fail(ready.error())));
      break;
    }
    return std::unexpected(connect_error(address, err));
  }

  if (deadline) {
    auto blocking = detail::set_nonblocking(fd.get(), false);
    if (!blocking) {
      return std::unexpected(
          Error(ErrorKind::SetBlocking, "Unable to switch a socket into a blocking mode", blocking.error().as_source()));
    }
  }
  return fd;
}

}  // namespace domain_socket
}  // namespace ipc_spsc
