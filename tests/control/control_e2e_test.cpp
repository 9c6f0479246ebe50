// The control port of the real dunvo program, asked by the real dunvo-ctrl,
// with a throw-away PostgreSQL behind the pool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// `listening_address` is a YAML value: a quoted host:port or {Uds: path}.
std::string config_text(const std::string& control_address, const std::string& listening_address) {
  const auto& pg = PgEnvironment::cluster();
  return "listening_address: " + listening_address +
         "\n"
         "control_address: \"" +
         control_address +
         "\"\n"
         "log_timestamps: false\n"
         "worker_threads: 2\n"
         "arena: {chunk_size: 16 KB, chunks_count: 12}\n"
         "server:\n"
         "  address: {Tcp: \"127.0.0.1:" +
         std::to_string(pg.port()) +
         "\"}\n"
         "  tls_client: {no_tls: true}\n"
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

// Listens on `listening_address` (a YAML value) or, when empty, on a free
// loopback port.
std::unique_ptr<Pooler> start_pooler(const std::string& control_host, std::uint16_t control_port,
                                     std::string listening_address = "") {
  auto p = std::make_unique<Pooler>();
  p->control = control_host + ":" + std::to_string(control_port);
  HeldPort listen_port;
  if (listening_address.empty()) listening_address = "\"127.0.0.1:" + std::to_string(listen_port.port()) + "\"";
  const auto file = p->dir.write("config.yaml", config_text(p->control, listening_address));
  listen_port.release();
  p->process = DunvoProcess::start({"-c", file.string()});
  return p;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A psql session held open on its standard input until closed.
class HeldPsql {
 public:
  explicit HeldPsql(const std::string& conninfo)
      : pipe_(::popen(("timeout 120 psql -X -q '" + conninfo + "' >/dev/null 2>&1").c_str(), "w")) {}
  ~HeldPsql() { close(); }
  int close() {
    if (pipe_ == nullptr) return -1;
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_;
};

// Asks `subcommand` until its answer satisfies `done` or the limit passes;
// returns the last answer.
template <typename Done>
Tool ctrl_until(DunvoProcess& pooler, const std::string& address, const std::string& subcommand, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    auto t = ctrl_when_up(pooler, address, subcommand);
    if (t.code != 0 || done(t.out) || std::chrono::steady_clock::now() >= deadline) return t;
    if (pooler.wait_exit(50ms)) return t;
  }
}

// `servers` lists the pool's backends (min 2, all idle), `clients` the
// applications connected through the listener, over TCP and over a
// Unix-domain socket; a client that leaves is no longer listed.
TEST(ControlE2e, ServersAndClientsOverTcpAndUnixSocket) {
  struct Case {
    const char* name;
    bool unix_socket;
  };
  for (const Case c : {Case{"tcp", false}, Case{"unix", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path socket_dir = fs::temp_directory_path() / ("dunvo-ctl-" + std::to_string(getpid()));
    fs::create_directories(socket_dir);
    HeldPort listen_port;
    const std::string port_text = std::to_string(listen_port.port());
    listen_port.release();
    const std::string listening =
        c.unix_socket ? "{Uds: " + (socket_dir / (".s.PGSQL." + port_text)).string() + "}" : "\"127.0.0.1:" + port_text + "\"";
    const std::string host = c.unix_socket ? socket_dir.string() : "127.0.0.1";
    HeldPort control_port;
    control_port.release();
    auto p = start_pooler("127.0.0.1", control_port.port(), listening);

    auto servers = ctrl_until(*p->process, p->control, "servers",
                              [](const std::string& out) { return count_of(out, "Waiting(") >= 2; });
    EXPECT_EQ(servers.code, 0) << servers.err;
    EXPECT_GE(count_of(servers.out, "Waiting("), 2u) << servers.out;
    EXPECT_GE(count_of(servers.out, "127.0.0.1:" + std::to_string(PgEnvironment::cluster().port())), 2u)
        << servers.out;

    const std::string conninfo =
        "host=" + host + " port=" + port_text + " user=trust_user dbname=postgres sslmode=disable";
    {
      HeldPsql first(conninfo), second(conninfo);
      // A TCP client shows as its loopback address, a Unix-socket one as its
      // (unnamed) socket address: two entries either way.
      const std::string entry = c.unix_socket ? "" : "127.0.0.1:";
      auto clients = ctrl_until(*p->process, p->control, "clients", [&](const std::string& out) {
        return count_of(out, "\n        ") >= 2;
      });
      EXPECT_EQ(clients.code, 0) << clients.err;
      EXPECT_EQ(count_of(clients.out, "\n        "), 2u) << clients.out;
      if (!entry.empty()) {
        EXPECT_EQ(count_of(clients.out, entry), 2u) << clients.out;
      }
      EXPECT_EQ(first.close(), 0);
      auto after = ctrl_until(*p->process, p->control, "clients",
                              [](const std::string& out) { return count_of(out, "\n        ") == 1; });
      EXPECT_EQ(count_of(after.out, "\n        "), 1u) << after.out;
    }
    auto quit = ctrl({p->control, "quit"});
    EXPECT_EQ(quit.code, 0) << quit.err;
    EXPECT_EQ(p->process->wait_or_kill(kLimit).code, 0) << p->process->err();
    fs::remove_all(socket_dir);
  }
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
