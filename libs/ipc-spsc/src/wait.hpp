#pragma once
// The bounded wait shared by connecting, writing and reading: the time left
// until the deadline, in whole milliseconds, as the timeout of one poll().
#include <expected>

#include "base/error.hpp"
#include "ipc_spsc/domain_socket.hpp"

namespace ipc_spsc::detail {

enum class WaitFailure { TimeoutTooLong, Poll, TimeoutExpired };
struct WaitFail {
  WaitFailure kind;
  base::Source source;  // the conversion or system error, if any
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT). A deadline that
// has passed polls with timeout 0, so a descriptor that is ready at once is
// still served. EINTR and EAGAIN repeat the poll.
std::expected<void, WaitFail> wait_ready(int fd, short events, Deadline deadline);

// Switches O_NONBLOCK on or off.
std::expected<void, base::IoError> set_nonblocking(int fd, bool nonblocking);

}  // namespace ipc_spsc::detail
