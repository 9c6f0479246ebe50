/*
 * Every `epoll_ctl` in the process passes through here to the real one, and two atomics shared
 * with `Rearms` let any thread's call be tallied.
 */
#include "rearm_count.hpp"

#include <dlfcn.h>
#include <sys/epoll.h>

#include <cerrno>

namespace {

std::atomic<int> rearms_watched_fd{-1};
std::atomic<int> rearms_seen{0};

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
  using Real = int (*)(int, int, int, epoll_event*);
  // `RTLD_NEXT` skips this definition; a plain lookup could find it again and recurse.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (op == EPOLL_CTL_MOD && fd == rearms_watched_fd.load()) rearms_seen.fetch_add(1);
  return real(epfd, op, fd, event);
}

namespace connection::test {

Rearms::Rearms(int fd) noexcept {
  // Zeroed before the descriptor is published, so the reset cannot wipe a counted call.
  rearms_seen.store(0);
  rearms_watched_fd.store(fd);
}

Rearms::~Rearms() { rearms_watched_fd.store(-1); }

int Rearms::count() const noexcept { return rearms_seen.load(); }

}  // namespace connection::test
