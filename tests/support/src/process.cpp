/*
 * Runs command-line tools through posix_spawnp and reports setup failures as FixtureError.
 * run_command collects a tool's output through a pipe until it closes or time runs out, then reaps
 * the child; run_checked turns a bad result into an exception. The watchdog instead outlives its
 * launcher and is tied to this process only by a socket whose closing triggers the cleanup. When
 * running as root, two helpers switch commands and file ownership to the postgres user.
 */
#include "process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/pg_cluster.hpp"

extern char** environ;

namespace test_support::detail {
namespace {

std::string os_error(const char* what) {
  // Saved first, because the string building below may itself change errno.
  const int e = errno;
  return std::string(what) + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")";
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
  // nothing.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The pointers refer into the strings of `argv`, which must outlive the result unchanged. The
// closing nullptr marks the end of the list for exec.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Decodes a raw waitpid status: on Linux 256 gives "exit status 1", while 9 gives "killed by
// signal 9".
std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

pid_t spawn(const std::vector<std::string>& argv, FileActions& fa) {
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
  if (rc != 0) {
    // posix_spawnp returns its error code instead of setting errno, which os_error reads.
    errno = rc;
    throw FixtureError(os_error(("cannot start " + argv[0]).c_str()));
  }
  return pid;
}

struct PostgresIds {
  uid_t uid;
  gid_t gid;
};

PostgresIds postgres_ids() {
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) throw FixtureError("no `postgres` OS user to run the server as");
  // Copied by value, since getpwnam's result sits in static storage that a later lookup may
  // overwrite.
  return {pw->pw_uid, pw->pw_gid};
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::chrono::seconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw FixtureError(os_error("pipe2"));
  Fd out_r(pipe_fds[0]);
  Fd out_w(pipe_fds[1]);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies without close-on-exec, so the tool keeps 1 and 2 while the original
  // pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&fa.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa.actions, out_w.fd, 2);
  posix_spawn_file_actions_addchdir_np(&fa.actions, cwd.c_str());
  const pid_t pid = spawn(argv, fa);
  // Without this, our own write end would keep the pipe open and the loop below would see no end
  // of file, only the timeout.
  out_w.reset();

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // Recomputed on each pass, so the limit covers the whole run and steady output cannot extend
    // it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out_r.fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      break;
    }
    const ssize_t got = ::read(out_r.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // The loop follows the pipe, not the tool's exit: a background process that inherited the
    // output keeps it running up to the limit.
    if (got <= 0) break;  // every writer has closed its end
    result.output.append(buf, static_cast<std::size_t>(got));
  }
  // The child is not yet reaped, so the pid still belongs to it; the waitpid below then collects
  // it.
  if (timed_out) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    result.description = "timed out after " + std::to_string(limit.count()) + "s";
  } else {
    // Stays false after a timeout, whatever status the killed child left.
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.description = describe(status);
  }
  return result;
}

void run_checked(const std::string& what, const std::vector<std::string>& argv,
                 const std::filesystem::path& cwd) {
  auto r = run_command(argv, cwd);
  if (!r.ok) throw FixtureError(what + " failed (" + r.description + "):\n" + r.output);
}

bool running_as_root() { return ::geteuid() == 0; }

std::vector<std::string> as_postgres(std::vector<std::string> argv) {
  if (!running_as_root()) return argv;
  std::vector<std::string> out{"runuser", "-u", "postgres", "--"};
  // The "--" ends runuser's own options: {"initdb", "-D", "x"} becomes runuser -u postgres --
  // initdb -D x.
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

void give_to_postgres(const std::filesystem::path& path, bool recursive) {
  if (!running_as_root()) return;
  const auto ids = postgres_ids();
  auto chown_one = [&](const std::filesystem::path& p) {
    // lchown changes a symbolic link itself rather than the file it points to.
    if (::lchown(p.c_str(), ids.uid, ids.gid) != 0)
      throw FixtureError(os_error(("chown " + p.string()).c_str()));
  };
  chown_one(path);
  if (recursive && std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
      chown_one(entry.path());
  }
}

int spawn_watchdog(const std::filesystem::path& base,
                   const std::vector<std::string>& stop_command) {
  // The watchdog learns that this process has gone from end of file on its
  // stdin: the kernel closes this process's end whatever way it dies. Both
  // ends are close-on-exec, so no server or tool started later keeps it open.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw FixtureError(os_error("socketpair"));
  Fd ours(sv[0]);
  Fd theirs(sv[1]);

  // End of file leaves `word` empty, so the script goes on to clean up; only "disarm" ends it
  // early. It makes up to 20 passes, one second apart, and stops once the directory is gone.
  static constexpr const char* kScript =
      "read -r word\n"
      "[ \"$word\" = disarm ] && exit 0\n"
      "base=$1; shift\n"
      // A tool the test had started (initdb, pg_ctl start) outlives the test
      // and may still be writing into the directory or starting a server:
      // try again until it has finished.
      "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do\n"
      "  [ -f \"$base/data/postmaster.pid\" ] && \"$@\" -D \"$base/data\" -m immediate -w -t 30 stop\n"
      "  rm -rf -- \"$base\" 2>/dev/null\n"
      "  [ -e \"$base\" ] || exit 0\n"
      "  sleep 1\n"
      "done\n";
  // setsid -f: a new session (a terminal's Ctrl-C or a process-group kill
  // does not reach it) and reparented away from this process, so a runner
  // that kills the test's process tree leaves the watchdog to clean up.
  std::vector<std::string> argv{"setsid", "-f", "/bin/sh", "-c", kScript, "dunvo-pg-watchdog",
                                base.string()};
  // sh takes the name after the script as $0 and `base` as $1; after the shift, "$@" is exactly
  // this stop command.
  argv.insert(argv.end(), stop_command.begin(), stop_command.end());

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, theirs.fd, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa.actions, "/");
  const pid_t pid = spawn(argv, fa);
  theirs.reset();
  int status = 0;
  // setsid -f forks and exits at once, so this reaps only the launcher. Status 0 means the fork
  // worked, not that the script has finished.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw FixtureError("cannot start the cluster watchdog (" + describe(status) + ")");
  // Letting the destructor close this end would look like our death and make the watchdog delete
  // `base` right away. The caller must hold it open for as long as the cluster is needed.
  return ours.release();
}

}  // namespace test_support::detail
