#pragma once

// Running the PostgreSQL and openssl command-line tools for the fixture.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support::detail {

struct CommandResult {
  bool ok = false;          // exited with status 0
  std::string description;  // "exit status N", "killed by signal N", "timed out after Ns"
  std::string output;       // stdout and stderr, interleaved
};

// Runs argv[0] (looked up in PATH) in `cwd` with stdin from /dev/null, waits at
// most `limit` and kills it after that.
CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::chrono::seconds limit = std::chrono::seconds{120});

// As run_command, but throws FixtureError naming `what`, the outcome and the
// output when the command fails.
void run_checked(const std::string& what, const std::vector<std::string>& argv,
                 const std::filesystem::path& cwd);

// PostgreSQL refuses to run as root: when the test runs as root, server-side
// tools run as the `postgres` OS user.
bool running_as_root();
std::vector<std::string> as_postgres(std::vector<std::string> argv);
// Gives `path` (and, if `recursive`, everything below it) to the postgres user
// when running as root; a no-op otherwise.
void give_to_postgres(const std::filesystem::path& path, bool recursive);

// Starts, in its own session and detached from this process, a watchdog
// reading `fd` (which it receives as stdin). When this process ends without
// writing "disarm\n" to its end of the socket pair, the watchdog runs
// `stop_command` and then removes `base`. Returns this process's end.
int spawn_watchdog(const std::filesystem::path& base, const std::vector<std::string>& stop_command);

}  // namespace test_support::detail
