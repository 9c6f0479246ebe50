/*
 * Starts a program with its input from /dev/null, gathers its output and error through two pipes
 * and then reaps it, all under one deadline. The pipes are drained together while the child runs,
 * since a child blocked on a full pipe would never end. Once both are closed the exit status is
 * collected by polling, and a child still running at the deadline is killed.
 */
#pragma once
// Runs a program as a child with its standard output and error captured
// apart, and waits for it with a limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ctrl_test {

struct Finished {
  int exit_code = -1;  // -1 when killed (by a signal or at the limit)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `stdout_path`: the child's standard output goes to that file instead.
inline Finished run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::optional<std::string>& stdout_path = std::nullopt) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    // The duplicate does not inherit close-on-exec, so the child keeps descriptor 1 while the
    // original pipe ends close when the program starts.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // stream.
  close(out[1]);
  close(err[1]);
  Finished f;
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return f;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&f.out, &f.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      f.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so the read runs and returns 0, which closes this pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Both pipes closed does not yet mean the child has ended.
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      f.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  // A child ended by a signal has no exit code and keeps the -1.
  if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
  return f;
}

}  // namespace ctrl_test
