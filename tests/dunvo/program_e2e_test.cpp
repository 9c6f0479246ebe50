// The real dunvo program: start-up failures with their exact last words,
// SIGINT, SIGUSR1 reloads and the log file, against a throw-away PostgreSQL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dunvo/build_info.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::PgEnvironment;

// Initialised before main runs, so the environment is in place before the first test calls
// PgEnvironment::cluster().
const auto* const pg_env = PgEnvironment::install();

// Generous: the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(60s);

// A scratch directory owned by one object: the constructor makes it and the destructor removes it
// with all its content. The process id keeps parallel test processes apart and the counter keeps
// objects within one process apart, so the second Dir of process 4321 is dunvo-e2e-4321-1.
class Dir {
 public:
  Dir() {
    path_ = fs::temp_directory_path() /
            ("dunvo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // Process ids get reused, so a run that died before its destructor may have left a directory
    // of the same name; a stale config.yaml or dunvo.log in it would mislead the tests.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Dir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, std::string_view text) const {
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before the caller starts or signals the program. An existing file is replaced, which
    // the reload tests rely on; binary mode keeps the bytes as given, invalid UTF-8 included.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  std::string read(const std::string& name) const {
    // A file that doesn't exist yet reads as an empty string, which lets log_has poll before the
    // program has created its log.
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A configuration served by the fixture's trust user, logging without time
// or colours into `log` (none: standard error).
std::string config_text(const fs::path* log, std::string_view extra = "") {
  const auto& pg = PgEnvironment::cluster();
  std::string text = "listening_address: \"127.0.0.1:0\"\n"
                     "control_address: \"127.0.0.1:0\"\n"
                     "log_timestamps: false\n"
                     "log_colouring: auto\n"
                     "worker_threads: 2\n"
                     "arena: {chunk_size: 1 KB, chunks_count: 8}\n"
                     "server:\n"
                     "  address: {Tcp: \"127.0.0.1:" +
                     std::to_string(pg.port()) +
                     "\"}\n"
                     "  connections:\n"
                     "    - {username: trust_user, database: postgres, backends: {initial: 1, min: 1, max: 2}}\n";
  if (log) text += "log_output: !file " + log->string() + "\n";
  text += std::string(extra);
  return text;
}

// ---- start-up failures: exit code and exact standard error ----

TEST(StartupFailure, MissingDefaultFile) {
  Dir dir;
  // Without arguments the program looks for config.yaml in its working directory, here an empty
  // one.
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1) << r.status.describe();
  EXPECT_EQ(r.err,
            "Error: Can't load configuration file config.yaml\n\nCaused by:\n    0: Can't read config file\n"
            "    1: No such file or directory (os error 2)\n");
}

TEST(StartupFailure, NotUtf8) {
  Dir dir;
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so reading fails before any YAML is
  // parsed.
  dir.write("config.yaml", "listening_address: \"\xff\xfe\"\n");
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err,
            "Error: Can't load configuration file config.yaml\n\nCaused by:\n    0: Can't read config file\n"
            "    1: stream did not contain valid UTF-8\n");
}

TEST(StartupFailure, OldFormatShowsTheIndentedExample) {
  Dir dir;
  const auto file = dir.write("old.yaml",
                              "listening_address: \"0.0.0.0:6432\"\nservers:\n  - backends: {initial: 1, max: 2}\n"
                              "    address: {Tcp: \"127.0.0.1:5432\"}\n    username: app\nauthentication: {method: trust}\n");
  auto r = test_support::run_dunvo({"-c", file.string()}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1);
  const std::string head = "Error: Can't load configuration file " + file.string() +
                           "\n\nCaused by:\n    Old configuration file format detected (possibly 1.5.1). Please "
                           "upgrade the configuration file! \n    Here is an actual example configuration: \n    ---\n";
  // An ASSERT, because the search for "Caused by:" below needs that text to be there.
  ASSERT_TRUE(r.err.starts_with(head)) << r.err.substr(0, 600);
  // Every line of the notice, the example included, is indented.
  std::istringstream lines(r.err.substr(r.err.find("Caused by:\n") + 11));
  // The 11 skipped above is the length of "Caused by:" and its line end. A blank line inside the
  // example must carry the four spaces too.
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("    ")) << line;
  EXPECT_NE(r.err.find("    worker_threads: 16\n"), std::string::npos);
}

TEST(StartupFailure, CurrentFormatErrorAfterTheOldFormatsLine) {
  Dir dir;
  dir.write("config.yaml", config_text(nullptr, "relay_mode: smart\n"));
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err,
            "relay_mode: unknown variant `smart`, expected `Smart` or `Session` at line 11 column 13\n"
            "Error: Can't load configuration file config.yaml\n\nCaused by:\n    0: Can't parse config file\n"
            "    1: relay_mode: unknown variant `smart`, expected one of `Smart`, `Session`, `LoadBalancer` at line "
            "11 column 13\n");
}

TEST(StartupFailure, CommandLine) {
  Dir dir;
  // The path doesn't exist, so success here shows that the commit id is printed without loading
  // the configuration.
  auto commit = test_support::run_dunvo({"--commit-id", "-c", "/nonexistent/file.yaml"}, dir.path(), kLimit);
  EXPECT_EQ(commit.status.code, 0);
  EXPECT_EQ(commit.out, std::string("Commit ID: ") + std::string(dunvo::build_info::kCommitId) + "\n");
  EXPECT_EQ(commit.err, "");

  auto version = test_support::run_dunvo({"-V"}, dir.path(), kLimit);
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, std::string("1.5.3, commit ") + std::string(dunvo::build_info::kCommitId) + "\n");

  auto help = test_support::run_dunvo({"--help"}, dir.path(), kLimit);
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("Vestrin Connection Pool"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Path to configuration file"), std::string::npos);
  EXPECT_NE(help.out.find("Print commit id and exit"), std::string::npos);

  auto unknown = test_support::run_dunvo({"--bogus"}, dir.path(), kLimit);
  EXPECT_EQ(unknown.status.code, 1);
  // Only the option's name is checked, not the wording around it.
  EXPECT_NE(unknown.err.find("--bogus"), std::string::npos) << unknown.err;

  auto missing_value = test_support::run_dunvo({"-c"}, dir.path(), kLimit);
  EXPECT_EQ(missing_value.status.code, 1);
}

TEST(StartupFailure, ZeroWorkerThreads) {
  Dir dir;
  dir.write("config.yaml", [&] {
    std::string t = config_text(nullptr);
    // 17 is the length of "worker_threads: 2". The value 0 still parses, so the failure comes from
    // the consistency check and not from the parser.
    t.replace(t.find("worker_threads: 2"), 17, "worker_threads: 0");
    return t;
  }());
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1);
  // A single cause is printed without a number; chains of two or more, as in the other tests,
  // count from 0.
  EXPECT_EQ(r.err,
            "Error: Configuration file config.yaml is inconsistent\n\nCaused by:\n    worker_threads must be at "
            "least 1\n");
}

TEST(StartupFailure, LogDirectoryMissing) {
  Dir dir;
  // Opening a file for writing can create the file but not its parent directory, so the open
  // fails.
  const fs::path log = "/nonexistent-dunvo-dir/x.log";
  dir.write("config.yaml", config_text(&log));
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err,
            "Error: Can't open log file `/nonexistent-dunvo-dir/x.log` for writing: No such file or directory (os "
            "error 2)\n");
}

TEST(StartupFailure, TlsKeyMissingAfterThePoolStarted) {
  Dir dir;
  const auto key = dir.path() / "absent.key";
  // The certificate is the fixture's real one and only the key is absent, so the error chain must
  // name the key's path.
  dir.write("config.yaml", config_text(nullptr, "tls:\n  PEM: {cert_path: " +
                                                     PgEnvironment::cluster().server_cert_file().string() +
                                                     ", key_path: " + key.string() + "}\n"));
  const auto started = std::chrono::steady_clock::now();
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1) << r.status.describe() << r.err;
  // Only the end is compared: without a log file the start-up's log lines go to standard error
  // ahead of the error.
  EXPECT_TRUE(r.err.ends_with("Error: Unable to build a TLS acceptor\n\nCaused by:\n    0: Unable to construct a TLS "
                              "identity\n    1: Unable to read a key at " +
                              key.string() + "\n    2: No such file or directory (os error 2)\n"))
      << r.err;
  // The runtime's shutdown is bounded by 15 s; the rest is start-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit);
}

// ---- a running pooler ----

class Running : public testing::Test {
 protected:
  // Returns without waiting for the program to be up; tests wait with log_has. Before a second
  // call the first program must have been stopped, since the new one is started before the old
  // handle is dropped, and both would use the same log file.
  void start(std::string_view extra = "") {
    log_ = dir_.path() / "dunvo.log";
    dir_.write("config.yaml", config_text(&log_, extra));
    // SIGUSR1 is blocked until the program unblocks it, so that a signal
    // sent right after the start is neither lost nor fatal however early.
    process_ = DunvoProcess::start(
        {.args = {"-c", (dir_.path() / "config.yaml").string()}, .cwd = dir_.path(), .blocked_signals = {SIGUSR1}});
  }
  // Waits until the log file holds `text` (at most kLimit).
  bool log_has(std::string_view text, std::size_t count = 1) {
    // Each round reads the whole file again and counts the matches from its start, so `count` is a
    // total for the file, not a number of new lines since the last call.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      const std::string content = dir_.read("dunvo.log");
      std::size_t n = 0;
      for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The wait is also the pause between two reads. Once the program has exited the search gives
      // up at once instead of running to the deadline.
      if (process_->wait_exit(20ms)) return false;
    }
  }
  // Asks for a normal stop and expects exit code 0. A program that hangs past the limit is killed,
  // so that it can't outlive the test.
  void stop_ok() {
    process_->signal(SIGINT);
    auto status = process_->wait_or_kill(kLimit);
    EXPECT_EQ(status.code, 0) << status.describe() << "\nstderr:\n" << process_->err() << "\nlog:\n"
                              << dir_.read("dunvo.log");
  }

  Dir dir_;
  fs::path log_;
  // Declared last, so it is destroyed first: the process handle goes before dir_ removes the
  // directory the program works in.
  std::unique_ptr<DunvoProcess> process_;
};

TEST_F(Running, SigintStopsWithSuccessAndASecondOneChangesNothing) {
  start();
  // Waiting for this line puts both signals after the start-up's arena allocation.
  ASSERT_TRUE(log_has("[INFO] [async_fixed_arena] Allocated 8 chunks")) << dir_.read("dunvo.log") << process_->err();
  process_->signal(SIGINT);
  process_->signal(SIGINT);
  auto status = process_->wait_or_kill(kLimit);
  EXPECT_EQ(status.code, 0) << status.describe();
  // The file is written without colours under `auto`.
  EXPECT_EQ(dir_.read("dunvo.log").find('\x1b'), std::string::npos);
}

TEST_F(Running, SigusrOneRightAfterTheStartReloadsInsteadOfKilling) {
  start();
  // Sent without waiting for the log. The signal stays pending under the mask set in start() until
  // the program unblocks it.
  process_->signal(SIGUSR1);
  const std::string reloaded = "[INFO] [dunvo] Reloaded configuration file " + (dir_.path() / "config.yaml").string() + "\n";
  EXPECT_TRUE(log_has(reloaded)) << dir_.read("dunvo.log") << process_->err();
  stop_ok();
}

TEST_F(Running, ReloadFailureKeepsTheOldSettingsAndAFixedFileApplies) {
  start();
  ASSERT_TRUE(log_has("Allocated 8 chunks"));
  const std::string path = (dir_.path() / "config.yaml").string();
  // The flow sequence is never closed, so the file can be read but not parsed.
  dir_.write("config.yaml", "server: [\n");
  process_->signal(SIGUSR1);
  // The text ends at the arrow, which leaves the parser's own message open.
  EXPECT_TRUE(log_has("[ERROR] [dunvo] Can't load configuration file " + path +
                      "\nCaused by:\n  -> Can't parse config file\n  -> "))
      << dir_.read("dunvo.log");
  dir_.write("config.yaml", config_text(&log_));
  process_->signal(SIGUSR1);
  EXPECT_TRUE(log_has("[INFO] [dunvo] Reloaded configuration file " + path + "\n")) << dir_.read("dunvo.log");
  // Two reloads in a row: the second waits for the pool to take the first.
  process_->signal(SIGUSR1);
  // The total is 2 because the failed reload logged a different line. The wait for the first
  // success above matters: a second SIGUSR1 sent while one is still pending would merge with it,
  // and the count would stay at 1.
  EXPECT_TRUE(log_has("[INFO] [dunvo] Reloaded configuration file " + path + "\n", 2)) << dir_.read("dunvo.log");
  stop_ok();
}

TEST_F(Running, LogFileIsEmptiedAtEachStartAndFollowsPerTargetLevels) {
  // The arena's own level overrides the default, so its INFO line appears while those of dunvo are
  // dropped.
  start("log_level: {default: WARN, async_fixed_arena: info}\n");
  ASSERT_TRUE(log_has("[INFO] [async_fixed_arena] Allocated 8 chunks"));
  process_->signal(SIGUSR1);
  // dunvo stays at WARN: a reload logs nothing, the next start empties the file.
  stop_ok();
  EXPECT_EQ(dir_.read("dunvo.log").find("Reloaded"), std::string::npos);
  const std::string first_run = dir_.read("dunvo.log");
  start("log_level: {default: WARN, dunvo: debug}\n");
  process_->signal(SIGUSR1);
  ASSERT_TRUE(log_has("[INFO] [dunvo] Reloaded configuration file"));
  stop_ok();
  const std::string second_run = dir_.read("dunvo.log");
  // This covers two rules at once: the first run's arena line is gone because the file was
  // emptied, and this run adds none because the arena now falls under the WARN default.
  EXPECT_EQ(second_run.find("async_fixed_arena"), std::string::npos) << second_run;
}

TEST_F(Running, ADeadStdoutReaderDoesNotStopServing) {
  Dir dir;
  // Uses its own directory and process, since start() always logs to a file. The fixture's
  // process_ stays null here, so log_has and stop_ok can't be used.
  dir.write("config.yaml", [] {
    std::string t = config_text(nullptr);
    return t + "log_output: stdout\n";
  }());
  auto p = DunvoProcess::start({"-c", (dir.path() / "config.yaml").string()}, dir.path());
  // SIGUSR1 isn't blocked in this start, and its default action ends a process, so the signal
  // below has to wait until the program is running.
  ASSERT_TRUE(p->wait_for_out("Allocated 8 chunks", kLimit)) << p->out() << p->err();
  p->close_stdout_reader();
  // The reload makes the program log a line, which now meets the closed standard output; the
  // complaint is expected on standard error.
  p->signal(SIGUSR1);
  EXPECT_TRUE(p->wait_for_err("Error performing logging.", kLimit)) << p->err();
  p->signal(SIGINT);
  auto status = p->wait_or_kill(kLimit);
  EXPECT_EQ(status.code, 0) << status.describe() << p->err();
}


// A TCP port on the loopback that this test holds open (bound and
// listening), and its number.
class HeldPort {
 public:
  HeldPort() {
    // Close-on-exec keeps the programs started by the tests from inheriting the socket. An
    // inherited copy would hold the port even after release().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // The address was bound with port 0, so the number the kernel chose has to be read back;
    // getsockname takes the buffer's size in `len` and overwrites it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  // Lets the port go for the pooler to take (a free port, barring a race
  // with another process on this machine).
  std::uint16_t release() {
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may have been given to something
    // else since; close(-1) merely fails.
    fd_ = -1;
    return port_;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string with_control_port(std::string text, std::uint16_t port) {
  const std::string from = "control_address: \"127.0.0.1:0\"";
  // If the line is not in the text, find gives npos and replace throws std::out_of_range, so a
  // changed config_text fails the test instead of leaving the port unset.
  text.replace(text.find(from), from.size(), "control_address: \"127.0.0.1:" + std::to_string(port) + "\"");
  return text;
}

TEST(StartupFailure, ControlAddressInUse) {
  Dir dir;
  // Lives until the test ends, so the port stays taken for the program's whole run.
  HeldPort held;
  dir.write("config.yaml", with_control_port(config_text(nullptr), held.port()));
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1) << r.status.describe();
  EXPECT_TRUE(r.err.ends_with("Error: Controls error\n\nCaused by:\n    0: Socket binding to 127.0.0.1:" +
                              std::to_string(held.port()) + " error\n    1: Address already in use (os error 98)\n"))
      << r.err;
}

TEST(StartupFailure, ListeningAddressInUse) {
  Dir dir;
  HeldPort held;
  std::string text = config_text(nullptr);
  const std::string from = "listening_address: \"127.0.0.1:0\"";
  // The control address keeps port 0, so only the client listener can run into the held port.
  text.replace(text.find(from), from.size(), "listening_address: \"127.0.0.1:" + std::to_string(held.port()) + "\"");
  dir.write("config.yaml", text);
  auto r = test_support::run_dunvo({}, dir.path(), kLimit);
  EXPECT_EQ(r.status.code, 1) << r.status.describe();
  // Log lines of the start-up come first on standard error.
  EXPECT_TRUE(r.err.ends_with("Error: Can't bind to 127.0.0.1:" + std::to_string(held.port()) +
                              "\n\nCaused by:\n    Address already in use (os error 98)\n"))
      << r.err;
}

TEST_F(Running, ControlCommandQuitStopsLikeSigint) {
  HeldPort port;
  // The test must know the port to reach the control server, so port 0 won't do here. It is let go
  // just before the start, which keeps the time in which another process could take it short.
  const std::uint16_t control = port.release();
  log_ = dir_.path() / "dunvo.log";
  dir_.write("config.yaml", with_control_port(config_text(&log_), control));
  process_ = DunvoProcess::start({"-c", (dir_.path() / "config.yaml").string()}, dir_.path());
  ASSERT_TRUE(log_has("Allocated 8 chunks"));
  // The control server binds inside its task: retry the tool until it gets through.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    auto ctrl = DunvoProcess::start({.args = {"127.0.0.1:" + std::to_string(control), "quit"},
                                     .program = test_support::dunvo_binary().parent_path() / "dunvo-ctrl"});
    // The tool exits with success once its command got through; a refused connection leads to
    // another try.
    if (ctrl->wait_or_kill(kLimit).success()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ctrl->err();
    // Pauses between tries, and leaves the loop if the program has already ended. The exit code
    // checked below then tells a proper stop from a crash.
    if (process_->wait_exit(50ms)) break;
  }
  auto status = process_->wait_or_kill(kLimit);
  EXPECT_EQ(status.code, 0) << status.describe() << process_->err();
}

}  // namespace
