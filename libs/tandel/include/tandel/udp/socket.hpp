#pragma once
// A non-blocking UDP socket registered once with the runtime's reactor, so
// that its owner can wait for readiness and then use the descriptor with
// batched system calls. One task uses a socket at a time.
#include <expected>
#include <memory>

#include "base/io_error.hpp"
#include "rt/task.hpp"

namespace tandel::udp::socket {

class UdpSocket {
 public:
  UdpSocket() noexcept;
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

  // Takes `fd` (a non-blocking datagram socket of family AF_INET or
  // AF_INET6) and registers it with the current runtime; on failure the
  // descriptor is closed. Must be called on a runtime thread.
  static std::expected<UdpSocket, ::base::IoError> adopt(int fd, bool v6);

  int fd() const noexcept;
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Readiness waits; cancellable.
  rt::Task<std::expected<void, ::base::IoError>> readable();
  rt::Task<std::expected<void, ::base::IoError>> writable();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandel::udp::socket
