// The control port of the real dunvo program, asked by the real dunvo-ctrl,
// with a throw-away PostgreSQL behind the pool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::PgCluster;
using test_support::PgEnvironment;

const auto* const pg_env = PgEnvironment::install();

// Only bounds on a hang; the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(60s);

const std::string kInfo = "[\x1b[37mINFO\x1b[0m] ";

// A loopback port held bound (not listening) until released: nobody else
// can take it meanwhile.
class HeldPort {
 public:
  explicit HeldPort(bool ipv6 = false) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~HeldPort() { release(); }
  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Dir {
 public:
  Dir() : path_(fs::temp_directory_path() / ("dunvo-control-e2e-" + std::to_string(getpid()) + "-" +
                                            std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Dir() { fs::remove_all(path_); }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string config_text(const std::string& control_address, const std::string& listening_address) {
  const auto& pg = PgEnvironment::cluster();
  return "listening_address: \"" + listening_address +
         "\"\n"
         "control_address: \"" +
         control_address +
         "\"\n"
         "log_timestamps: false\n"
         "worker_threads: 2\n"
         "arena: {chunk_size: 16 KB, chunks_count: 8}\n"
         "server:\n"
         "  address: {Tcp: \"127.0.0.1:" +
         std::to_string(pg.port()) +
         "\"}\n"
         "  connections:\n"
         "    - {username: trust_user, database: postgres, backends: {initial: 2, min: 2, max: 4}}\n";
}

struct Tool {
  int code = -1;
  std::string out;
  std::string err;
};

Tool ctrl(std::vector<std::string> args) {
  DunvoProcess::Options o;
  o.program = DUNVO_CTRL_BIN;
  o.args = std::move(args);
  auto p = DunvoProcess::start(std::move(o));
  auto status = p->wait_or_kill(kLimit);
  return Tool{status.code.value_or(-1), p->out(), p->err()};
}

// Asks until the control port answers: the pooler binds it after the pool
// has started.
Tool ctrl_when_up(DunvoProcess& pooler, const std::string& address, const std::string& subcommand) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    auto t = ctrl({address, subcommand});
    if (t.code == 0 || std::chrono::steady_clock::now() >= deadline) return t;
    if (t.err.find("Connection refused") == std::string::npos) return t;
    if (pooler.wait_exit(20ms)) return t;  // it ended instead
  }
}

struct Pooler {
  Dir dir;
  std::string control;
  std::unique_ptr<DunvoProcess> process;
};

std::unique_ptr<Pooler> start_pooler(const std::string& control_host, std::uint16_t control_port) {
  auto p = std::make_unique<Pooler>();
  p->control = control_host + ":" + std::to_string(control_port);
  HeldPort listen_port;
  const auto file = p->dir.write("config.yaml", config_text(p->control, "127.0.0.1:" + std::to_string(listen_port.port())));
  listen_port.release();
  p->process = DunvoProcess::start({"-c", file.string()});
  return p;
}

// A control address on IPv6, asked by the tool over IPv6; Quit then stops
// the pooler with the tool's exact line.
TEST(ControlE2e, Ipv6ControlAddress) {
  HeldPort port(/*ipv6=*/true);
  port.release();
  auto p = start_pooler("[::1]", port.port());
  auto t = ctrl_when_up(*p->process, p->control, "clients");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with(kInfo + "Received reply: Clients(\n")) << t.out;
  auto quit = ctrl({p->control, "quit"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_EQ(quit.out, kInfo + "Received reply: Quit\n");
  EXPECT_EQ(p->process->wait_or_kill(kLimit).code, 0) << p->process->err();
}

}  // namespace
