#pragma once
// Counts the re-arms of one descriptor in the epoll reactor (EPOLL_CTL_MOD),
// the system call a readiness wait after a draining read must not make.
// rearm_count.cpp defines `epoll_ctl` for the whole test binary (Asio, linked
// in statically, calls that one) and hands every call on to the C library's.
#include <atomic>

namespace connection::test {

class Rearms {
 public:
  // Counts from now on, until destroyed; one watched descriptor at a time.
  explicit Rearms(int fd) noexcept;
  ~Rearms();
  Rearms(const Rearms&) = delete;
  Rearms& operator=(const Rearms&) = delete;

  int count() const noexcept;
};

}  // namespace connection::test
