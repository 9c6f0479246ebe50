// The real dunvo program serving psql over TCP and over a Unix-domain socket
// as the fixture's trust user, and its orderly stop on SIGINT.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::PgEnvironment;

const auto* const pg_env = PgEnvironment::install();

// Generous: the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(120s);

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::pair<int, std::string> psql(const std::string& conninfo) {
  std::string out;
  FILE* p = ::popen(("timeout 60 psql -X -At '" + conninfo + "' -c 'select 1' 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 4096> chunk;
  while (std::fgets(chunk.data(), chunk.size(), p)) out += chunk.data();
  return {::pclose(p), out};
}

class Serving : public testing::Test {
 protected:
  Serving() : dir_(fs::temp_directory_path() / ("dunvo-serving-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Serving() override { fs::remove_all(dir_); }

  void start(const std::string& listening_address) {
    const auto& pg = PgEnvironment::cluster();
    std::ofstream(dir_ / "config.yaml")
        << "listening_address: " << listening_address << "\n"
        << "control_address: \"127.0.0.1:0\"\n"
           "worker_threads: 2\n"
           "arena: {chunk_size: 64 KB, chunks_count: 64}\n"
           "server:\n"
           "  address: {Tcp: \"127.0.0.1:"
        << pg.port()
        << "\"}\n"
           "  tls_client: {no_tls: true}\n"
           "  connections:\n"
           "    - {username: trust_user, database: postgres, backends: {initial: 1, min: 1, max: 2}}\n";
    process_ = DunvoProcess::start({"-c", (dir_ / "config.yaml").string()}, dir_);
  }

  // Retries while the listener is not bound yet; each failed attempt waits
  // on the process for a moment so that an early exit shows at once.
  void expect_select_one(const std::string& conninfo) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::pair<int, std::string> last;
    for (;;) {
      last = psql(conninfo);
      if (last.first == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << last.second << process_->err();
      ASSERT_FALSE(process_->wait_exit(50ms)) << process_->err();
    }
    EXPECT_EQ(last.second, "1\n");
  }

  void stop_ok() {
    process_->signal(SIGINT);
    auto status = process_->wait_or_kill(kLimit);
    EXPECT_EQ(status.code, 0) << status.describe() << process_->err();
  }

  fs::path dir_;
  std::unique_ptr<DunvoProcess> process_;
};

TEST_F(Serving, SelectOneOverTcp) {
  const auto port = std::to_string(free_port());
  start("{Tcp: \"127.0.0.1:" + port + "\"}");
  expect_select_one("host=127.0.0.1 port=" + port + " user=trust_user dbname=postgres sslmode=disable");
  stop_ok();
}

TEST_F(Serving, SelectOneOverUnixSocketAndTheFileGoesAtTheStop) {
  const auto socket = dir_ / ".s.PGSQL.7432";
  start("{Uds: \"" + socket.string() + "\"}");
  expect_select_one("host=" + dir_.string() + " port=7432 user=trust_user dbname=postgres");
  EXPECT_TRUE(fs::exists(socket));
  stop_ok();
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
