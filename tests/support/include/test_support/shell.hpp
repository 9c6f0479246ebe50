#pragma once
// Small helpers of the end-to-end tests that run programs: a free loopback
// port and a shell command's output.
#include <cstdint>
#include <string>
#include <utility>

namespace test_support {

// A TCP port on 127.0.0.1 that nobody was bound to a moment ago, below the
// range outgoing connections take their local ports from, and picked by no
// other test process that is still running.
std::uint16_t free_loopback_port();

// Runs `command` in a shell; its exit status (as pclose gives it) and its
// standard output and error together.
std::pair<int, std::string> run_shell(const std::string& command);

}  // namespace test_support
