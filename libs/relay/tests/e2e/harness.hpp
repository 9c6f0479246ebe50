#pragma once
// A minimal pooler around the relay engine, for tests with real clients
// until the program exists: it listens on a loopback port, runs a trust
// start-up exchange itself (no TLS, no password), answers cancel requests
// through a key registry, and runs one relay per client over a real pool of
// the fixture's PostgreSQL.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.hpp"
#include "rt/runtime.hpp"

namespace test_support {
class PgCluster;
}

namespace relay::test {

struct HarnessOptions {
  RelayMode mode = RelayMode::Smart;
  std::chrono::nanoseconds client_wait_limit = std::chrono::seconds(30);
  // The longest a client may pause inside one of its messages.
  std::chrono::nanoseconds message_wait_limit = std::chrono::seconds(60);
  // Backends per pool: opened at start, at least, at most.
  std::uint64_t initial = 2;
  std::uint64_t min = 0;
  std::uint64_t max = 8;
  std::size_t chunk_size = 66'560;
  std::size_t chunks = 256;
  // application_name of the backends, to find them in pg_stat_activity.
  std::string backend_app = "relay-harness";
  // A standby of the fixture's cluster to serve as the one replica: the pool
  // then runs on a scripted cluster back end with load balancing on.
  const test_support::PgCluster* replica = nullptr;
  // A backend the test plays itself on this loopback port, in place of the
  // fixture's PostgreSQL.
  std::optional<std::uint16_t> backend_port;
  // How long a backend stays idle before the pool checks it with a query
  // (a backend the test plays answers only what the test sends).
  std::chrono::nanoseconds heart_beat_interval = std::chrono::seconds(1);
  // Backends over TLS only, verified against the fixture's CA.
  bool tls_backends = false;
  // The values every client counts as told at login (`Relay::start_with`);
  // none when null.
  servers_pool::server::reported_parameters::SharedReportedParameters told;
};

// What the relays ended with, for assertions.
struct Outcomes {
  std::mutex mu;
  std::vector<std::string> errors;  // the error text of every relay that failed
  std::size_t terminated = 0;       // relays that ended by Terminate
};

class Harness {
 public:
  // Starts the pool and the listener on `runtime`; throws on failure.
  static std::unique_ptr<Harness> start(rt::Runtime& runtime, HarnessOptions options);
  ~Harness();

  std::uint16_t port() const noexcept { return port_; }
  // libpq connection string for the trust user through the harness.
  std::string conninfo(std::string_view extra = {}) const;
  Outcomes& outcomes() noexcept { return *outcomes_; }
  // The chunks the relays take their windows from.
  const async_fixed_arena::ArenaRef& arena() const;
  // Query identifiers the pool was told are writable (a replica in use).
  std::vector<std::int64_t> reported_writable() const;
  // Takes the pool manager keeps waiting for a backend.
  std::size_t waiting_takes() const;
  // Ends every client session where it stands, as a shutdown does.
  void abort_clients();
  // Aborts the client sessions' tasks where they stand (as a switch-over
  // does) and goes on accepting.
  void abort_sessions();
  // Stops listening, ends the client tasks and the pool.
  void stop();

  struct State;

 private:
  Harness() = default;
  rt::Runtime* runtime_ = nullptr;
  std::uint16_t port_ = 0;
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  std::shared_ptr<State> state_;
};

// Polls `done` every 20 ms, up to `limit` (which only catches a hang).
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Runs a program with arguments (standard input /dev/null); its exit status
// and output (stdout and stderr together). Fails the test on a spawn error.
// A program still running at `limit` is killed: its
// status is then -1 and the output ends with the machine's TCP sockets and
// their queues, which show which side of a stuck session holds unread data.
struct Ran {
  int status = -1;
  std::string output;
};
Ran run_program(const std::vector<std::string>& argv,
                std::chrono::seconds limit = std::chrono::seconds(180));

}  // namespace relay::test
