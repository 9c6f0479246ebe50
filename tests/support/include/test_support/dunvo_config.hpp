#pragma once
// The configuration the end-to-end tests run dunvo with, dunvo started on
// it, and the wait until it serves. Header-only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "test_support/dunvo_process.hpp"
#include "test_support/shell.hpp"

namespace test_support {

// A fresh directory for one test's files (configuration, scripts), named
// after the test binary's `name` and process, removed with the object.
class ScratchDir : public std::filesystem::path {
 public:
  explicit ScratchDir(const std::string& name)
      : std::filesystem::path(std::filesystem::temp_directory_path() /
                              ("dunvo-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(*this);
    std::filesystem::create_directories(*this);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(*this, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Listening on 127.0.0.1, two worker threads, logs without timestamps and
// colours, an arena of 64 KB chunks (or the default), one server reached
// over TCP without TLS.
struct DunvoConfig {
  std::uint16_t port = 0;
  // The control listener's port; any free one when 0.
  std::uint16_t control_port = 0;
  std::string mode;
  // Further top-level lines (limits).
  std::string top;
  // 0: no `arena` section (the program sizes its default to the pools).
  std::size_t chunks = 64;
  // The server's port on 127.0.0.1; no address line when 0 (the `server`
  // lines then say where the servers are).
  std::uint16_t server_port = 0;
  // Further lines of the server section.
  std::string server;
  // The entries of the connections list.
  std::string connections;

  std::string text() const {
    std::string out = "listening_address: {Tcp: \"127.0.0.1:" + std::to_string(port) + "\"}\n" +
                      "control_address: \"127.0.0.1:" + std::to_string(control_port) + "\"\n" + top +
                      "worker_threads: 2\n"
                      "log_timestamps: false\n"
                      "log_colouring: off\n" +
                      (chunks == 0 ? std::string()
                                   : "arena: {chunk_size: 64 KB, chunks_count: " + std::to_string(chunks) + "}\n") +
                      "relay_mode: " + mode + "\nserver:\n";
    if (server_port != 0) out += "  address: {Tcp: \"127.0.0.1:" + std::to_string(server_port) + "\"}\n";
    return out + "  tls_client: {no_tls: true}\n" + server + "  connections:\n" + connections;
  }
};

// The connections list entry of the trust user on postgres; `backends` is
// its counts ("{initial: 1, min: 1, max: 2}").
inline std::string trust_pair(const std::string& backends) {
  return "    - {username: trust_user, database: postgres, backends: " + backends + "}\n";
}

// Backend counts of a pool of exactly `n` backends, all opened at the start.
inline std::string fixed_pool(int n) {
  const std::string c = std::to_string(n);
  return "{initial: " + c + ", min: " + c + ", max: " + c + "}";
}

// Writes `config` to `dir`/config.yaml and starts dunvo on it in `dir`.
inline std::unique_ptr<DunvoProcess> start_dunvo(const std::filesystem::path& dir, const std::string& config) {
  std::ofstream(dir / "config.yaml", std::ios::trunc) << config;
  return DunvoProcess::start({"-c", (dir / "config.yaml").string()}, dir);
}

// Whether psql gets an answer to a query through `conninfo`; an empty
// text when it does, its output otherwise.
inline std::string psql_fails(const std::string& conninfo) {
  auto [rc, out] = run_shell("timeout 60 psql -X -At '" + conninfo + "' -c 'select 1'");
  return rc == 0 ? std::string() : out.empty() ? "psql failed" : out;
}

// Asks `fails()` (empty when a client got through) until it succeeds; a
// failure with its last answer when `process` ended or `limit` passed
// first. Each failed attempt waits on the process for a moment, so that an
// early exit shows at once.
template <typename Fails>
testing::AssertionResult wait_serving(DunvoProcess& process, Fails fails, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string last = fails();
    if (last.empty()) return testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) return testing::AssertionFailure() << "not serving: " << last;
    if (auto status = process.wait_exit(std::chrono::milliseconds(50))) {
      return testing::AssertionFailure() << "ended (" << status->describe() << "): " << last;
    }
  }
}

// wait_serving with psql through `conninfo`.
inline testing::AssertionResult wait_serving(DunvoProcess& process, const std::string& conninfo,
                                             std::chrono::milliseconds limit) {
  return wait_serving(process, [&] { return psql_fails(conninfo); }, limit);
}

// Stops a running dunvo with SIGINT, killed when it did not end within
// `limit`.
inline void stop_dunvo(std::unique_ptr<DunvoProcess>& process, std::chrono::milliseconds limit) {
  if (!process) return;
  process->signal(SIGINT);
  (void)process->wait_or_kill(limit);
  process.reset();
}

}  // namespace test_support
