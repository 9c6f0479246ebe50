/*
 * Starts a child program with its standard output and error on pipes, and lets tests wait for its
 * text or its exit. `start` forks and execs, then hands the read ends to a reader thread running
 * `read_loop`, which appends what arrives to `out_` and `err_` and wakes waiters through `cv_`.
 * `mu_` guards the texts and the closed and request flags; a byte on the wake pipe makes the
 * thread look at the requests. `status_` is filled once the child has been reaped, and from then
 * on its pid is no longer signalled or waited for.
 */
#include "test_support/dunvo_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support/pg_cluster.hpp"

extern char** environ;

namespace test_support {

namespace {

std::string process_os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// With Linux's encoding, status 256 gives code 1 and status 9 gives signal 9. Any other state
// leaves both fields empty, which describe() reports as "unknown".
ExitStatus from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

std::filesystem::path dunvo_binary() { return DUNVO_BINARY_PATH; }

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal);
  return "unknown";
}

std::unique_ptr<DunvoProcess> DunvoProcess::start(Options options) {
  const std::filesystem::path program = options.program.empty() ? dunvo_binary() : options.program;
  std::vector<std::string> argv_text{program.string()};
  for (auto& a : options.args) argv_text.push_back(a);
  // These are pointers into `argv_text`, which must not grow or move its strings from here on.
  // Both arrays are built before the fork because the child may not allocate.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (auto& e : options.env) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  std::unique_ptr<DunvoProcess> p(new DunvoProcess());
  // Close-on-exec keeps these descriptors out of the executed program; dup2 clears the flag on the
  // copies that become its standard output and error.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(p->wake_fd_, O_CLOEXEC) != 0) {
    throw FixtureError(process_os_error("pipe"));
  }
  const pid_t parent = ::getpid();
  const std::vector<int> blocked = options.blocked_signals;
  const std::string cwd = options.cwd.string();
  // Blocked from the fork on, so that a signal sent right after `start`
  // returns cannot reach the child before its mask is set.
  sigset_t hold;
  sigset_t saved;
  sigemptyset(&hold);
  for (int s : blocked) sigaddset(&hold, s);
  ::pthread_sigmask(SIG_BLOCK, &hold, &saved);
  const pid_t pid = ::fork();
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) throw FixtureError(process_os_error("fork"));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. A changed parent pid
    // shows that it died before.
    if (::getppid() != parent) ::_exit(127);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : blocked) sigaddset(&mask, s);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Ignored signals stay ignored across exec, so the defaults are put back explicitly.
    for (int s : {SIGINT, SIGUSR1, SIGPIPE, SIGTERM}) ::signal(s, SIG_DFL);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The test sees 126 when the directory cannot be entered and 127 when exec fails.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  p->pid_ = pid;
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  // Started last, since the thread uses the descriptors without a lock and is the only one to
  // change them until it is joined.
  p->reader_ = std::thread([raw = p.get()] { raw->read_loop(); });
  return p;
}

void DunvoProcess::read_loop() {
  char buf[8192];
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    // An index of -1 means the stream is not polled this round. With output closed and error open,
    // `err_index` is 1 and `n` is 2.
    int out_index = -1;
    int err_index = -1;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      if (drop_out_ && out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        out_closed_ = true;
      }
    }
    fds[n] = {wake_fd_[0], POLLIN, 0};
    ++n;
    if (out_fd_ >= 0) {
      out_index = static_cast<int>(n);
      fds[n++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
      err_index = static_cast<int>(n);
      fds[n++] = {err_fd_, POLLIN, 0};
    }
    if (out_index < 0 && err_index < 0) break;
    // There is no timeout, so whoever sets `stop_` or `drop_out_` must also write to the wake
    // pipe.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      (void)::read(wake_fd_[0], drain, sizeof drain);
    }
    // Reads outside the lock and takes it only to publish the result. End of stream or an error
    // other than EINTR closes the descriptor for good.
    auto pump = [&](int index, int& fd, std::string& into, bool& closed) {
      if (index < 0 || fds[index].revents == 0) return;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
        closed = true;
      }
      cv_.notify_all();
    };
    pump(out_index, out_fd_, out_, out_closed_);
    pump(err_index, err_fd_, err_, err_closed_);
  }
  std::lock_guard lock(mu_);
  // Also reached on a stop request or a poll failure, when waiters must not go on waiting for a
  // reader that has ended.
  out_closed_ = err_closed_ = true;
  cv_.notify_all();
}

DunvoProcess::~DunvoProcess() {
  // A reaped pid may already belong to another process, hence the check of `status_`.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lock(mu_);
    // Killing the child need not end the streams, as its own children may hold the pipes open; the
    // request ends the reader anyway. Descriptors are closed only after the join.
    stop_ = true;
  }
  (void)::write(wake_fd_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  for (int fd : {out_fd_, err_fd_, wake_fd_[0], wake_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void DunvoProcess::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

// The child is checked at least once, even with a zero limit. nullopt means it is still running,
// and a later call may try again.
std::optional<ExitStatus> DunvoProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = from_wait_status(st);
      break;
    }
    if (r < 0 && errno != EINTR) throw FixtureError(process_os_error("waitpid"));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes close once the child and anything that inherited them are gone.
  std::unique_lock lock(mu_);
  // The pipes get a fresh `limit`, so a call with 2 s can take about 4 s. The status is returned
  // even if they stay open.
  cv_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return out_closed_ && err_closed_; });
  return status_;
}

ExitStatus DunvoProcess::wait_or_kill(std::chrono::milliseconds limit) {
  if (auto s = wait_exit(limit)) return *s;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child and collects its last output; a child killed here normally reports
  // signal 9.
  auto s = wait_exit(std::chrono::seconds(60));
  return s ? *s : ExitStatus{};
}

std::string DunvoProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string DunvoProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

namespace {
// Matches do not overlap: "aa" occurs twice in "aaaa". `text` must not be empty, because the
// search advances by its length.
std::size_t occurrences(const std::string& in, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}
}  // namespace

// Counts over everything received since the start, so text that came before the call matches too.
// A closed stream ends the wait early, and the second count, under the same lock, decides: one
// match of two wanted gives false.
bool DunvoProcess::wait_for(bool from_err, std::string_view text, std::size_t count,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] {
    const std::string& in = from_err ? err_ : out_;
    return occurrences(in, text) >= count || (from_err ? err_closed_ : out_closed_);
  }) && occurrences(from_err ? err_ : out_, text) >= count;
}

bool DunvoProcess::wait_for_err(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_for(true, text, 1, limit);
}

bool DunvoProcess::wait_for_out(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_for(false, text, 1, limit);
}

bool DunvoProcess::wait_for_err_count(std::string_view text, std::size_t count, std::chrono::milliseconds limit) const {
  return wait_for(true, text, count, limit);
}

// Only asks for the close; the reader thread does it between polls, because it owns the
// descriptor.
void DunvoProcess::close_stdout_reader() {
  {
    std::lock_guard lock(mu_);
    drop_out_ = true;
  }
  (void)::write(wake_fd_[1], "x", 1);
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return out_closed_; });
}

RunResult run_dunvo(std::vector<std::string> args, std::filesystem::path cwd, std::chrono::milliseconds limit) {
  auto p = DunvoProcess::start(std::move(args), std::move(cwd));
  RunResult r;
  // Waiting comes first so that the texts copied below include what the child wrote just before it
  // ended.
  r.status = p->wait_or_kill(limit);
  r.out = p->out();
  r.err = p->err();
  return r;
}

}  // namespace test_support
