#include "dunvo/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/task.hpp"

namespace asio = boost::asio;

namespace dunvo::signals {

namespace {

constexpr int kMaxSignal = 65;
// Write ends of the per-signal pipes, read by the handler; stored plus one,
// so that zero-initialisation means "none".
std::array<std::atomic<int>, kMaxSignal> g_write_fds{};

std::mutex g_install_mu;
std::array<std::shared_ptr<Caught>, kMaxSignal> g_keep;  // the process's lifetime

extern "C" void on_signal(int sig) {
  const int saved = errno;
  if (sig > 0 && sig < kMaxSignal) {
    const int fd = g_write_fds[static_cast<std::size_t>(sig)].load(std::memory_order_relaxed) - 1;
    // A full pipe already holds an unread arrival: dropping this one loses
    // nothing, since arrivals coalesce.
    if (fd >= 0) (void)!::write(fd, "s", 1);
  }
  errno = saved;
}

// Reads whatever the pipe holds; returns whether anything was there.
bool drain(int fd) {
  bool any = false;
  std::array<char, 256> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

rt::Task<void> feed(std::shared_ptr<Caught> caught, std::shared_ptr<rt::Notify> notify) {
  for (;;) {
    co_await caught->wait();
    notify->notify_one();
  }
}

}  // namespace

std::expected<std::shared_ptr<Caught>, base::IoError> Caught::install(int sig) {
  if (sig <= 0 || sig >= kMaxSignal) return std::unexpected(base::io_error_from_errno(EINVAL));
  std::lock_guard lock(g_install_mu);
  const auto index = static_cast<std::size_t>(sig);
  if (g_keep[index]) return g_keep[index];
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(base::io_error_from_errno(errno));
  g_write_fds[index].store(fds[1] + 1);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, nullptr) != 0) {
    const int err = errno;
    g_write_fds[index].store(0);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(base::io_error_from_errno(err));
  }
  // A mask inherited from the parent must not hold the signal back for
  // ever; one that arrived while blocked is delivered now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_keep[index] = std::shared_ptr<Caught>(new Caught(sig, fds[0]));
  return g_keep[index];
}

Caught::~Caught() = default;  // lives until exit; the handler keeps writing to the pipe

rt::Task<void> Caught::wait() {
  if (drain(read_fd_)) co_return;
  const int fd = ::dup(read_fd_);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  for (;;) {
    co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    if (drain(read_fd_)) co_return;
  }
}

std::shared_ptr<rt::Notify> Caught::notifications() {
  auto notify = std::make_shared<rt::Notify>();
  // Caught objects live for the process; the task keeps a reference anyway.
  rt::spawn(feed(g_keep[static_cast<std::size_t>(sig_)], notify));
  return notify;
}

}  // namespace dunvo::signals
