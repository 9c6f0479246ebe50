#pragma once
// The built `dunvo` program as a child of the test: started with its own
// arguments and working directory, its standard output and standard error
// captured, signalled, and waited for with limits.
//
// The child gets PR_SET_PDEATHSIG(SIGKILL), so it dies with the thread that
// started it (a crashed or killed test leaves no pooler behind); start it
// from the test's main thread. The destructor kills and reaps a child that
// is still running.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// The program built in this tree (bin/dunvo).
std::filesystem::path dunvo_binary();

struct ExitStatus {
  // Exactly one of the two is set.
  std::optional<int> code;
  std::optional<int> signal;
  std::string describe() const;  // "exit code 1", "killed by signal 9"
  bool success() const { return code == 0; }
};

class DunvoProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    // The working directory; the test's own when empty.
    std::filesystem::path cwd;
    // Extra environment entries ("TZ=UTC0"), added to the test's environment.
    std::vector<std::string> env;
    // Which program; dunvo_binary() when empty.
    std::filesystem::path program;
    // Signals blocked in the child when the program starts (a signal sent
    // before the program installs its handler then waits for it instead of
    // taking its default action); every other signal is unblocked.
    std::vector<int> blocked_signals;
  };

  static std::unique_ptr<DunvoProcess> start(Options options);
  static std::unique_ptr<DunvoProcess> start(std::vector<std::string> args, std::filesystem::path cwd = {}) {
    return start(Options{std::move(args), std::move(cwd), {}, {}, {}});
  }
  ~DunvoProcess();
  DunvoProcess(const DunvoProcess&) = delete;
  DunvoProcess& operator=(const DunvoProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` unless the child has been reaped.
  void signal(int sig);

  // Waits at most `limit` for the child to end and reaps it; none when it is
  // still running. Output read so far stays available; the rest is read
  // until the pipes close (at most `limit` more).
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit);
  // wait_exit, then SIGKILL and a reap when the child did not end in time.
  ExitStatus wait_or_kill(std::chrono::milliseconds limit);

  // Output captured so far.
  std::string out() const;
  std::string err() const;
  // Waits at most `limit` until standard error (or output) contains `text`.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds limit) const;
  bool wait_for_out(std::string_view text, std::chrono::milliseconds limit) const;
  // Waits at most `limit` until `text` occurs `count` times in standard error.
  bool wait_for_err_count(std::string_view text, std::size_t count, std::chrono::milliseconds limit) const;

  // Closes the reading end of the child's standard output: its next writes
  // there fail (EPIPE), as with a reader that went away.
  void close_stdout_reader();

 private:
  DunvoProcess() = default;
  void read_loop();
  bool wait_for(bool from_err, std::string_view text, std::size_t count, std::chrono::milliseconds limit) const;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_fd_[2] = {-1, -1};  // tells the reader thread to drop stdout or stop

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool drop_out_ = false;
  bool stop_ = false;
  std::thread reader_;
};

// Runs the program to its end (at most `limit`, then it is killed) and gives
// its status and output.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult run_dunvo(std::vector<std::string> args, std::filesystem::path cwd = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace test_support
