/*
 * Runs a small pooler in the test process and starts the outside programs that talk to it.
 * Harness::start blocks on start_on, which brings up statistics, the pool, the arena and a
 * loopback listener and ties them together in one shared State. From there accept_loop spawns a
 * serve_client per socket, which does the handshake and then hands the connection to a Relay that
 * takes its backends from the pool. The tasks share State by shared_ptr and guard its changing
 * parts with its mutex. Shutdown runs the other way: listener, sessions, pool manager, statistics.
 * run_program stands apart and needs no harness.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_fixed_arena/arena.hpp"
#include "connection/asio.hpp"
#include "rt/join_set.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "servers_pool/cluster/scripted.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "servers_pool/server/settings.hpp"
#include "stats/statistics.hpp"
#include "test_support/pg_environment.hpp"

// POSIX leaves this declaration to the program; run_program passes it on so that the child gets
// the test's own environment.
extern char** environ;

namespace relay::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::PgCluster;
using test_support::PgEnvironment;
namespace sp = servers_pool;

// Held by shared_ptr from the Harness, the accept loop and each client task, so a session that
// outlasts the waits in join_acceptor still finds its pool handle, arena and mutex alive.
struct Harness::State {
  State(HarnessOptions o, std::shared_ptr<Outcomes> out, async_fixed_arena::ArenaRef a, stats::ClientsManager c,
        sp::handler::PoolHandler p, std::string version)
      : options(std::move(o)),
        outcomes(std::move(out)),
        arena(std::move(a)),
        clients(std::move(c)),
        pool(std::move(p)),
        server_version(std::move(version)) {}

  HarnessOptions options;
  std::shared_ptr<Outcomes> outcomes;
  // Plays the cluster when a replica is in use.
  std::optional<sp::cluster::scripted::ScriptedControl> cluster_control;
  async_fixed_arena::ArenaRef arena;
  stats::ClientsManager clients;
  sp::handler::PoolHandler pool;
  std::string server_version;

  // Guards cancel_keys, next_key, sessions and session_tasks. It is not recursive and is not held
  // across a co_await.
  std::mutex mu;
  // One entry per connection, from before its handshake until serve_client finishes; a cancel
  // request arrives on another connection and finds its target here by key.
  std::map<std::int32_t, CancelSender> cancel_keys;
  std::int32_t next_key = 1000;

  // Ends, for the shutdown.
  rt::JoinHandle<void> statistics;
  rt::JoinHandle<sp::pool::PoolManager::RunResult> manager;
  rt::watch::Sender<std::monostate> pool_shutdown;
  rt::mpsc::Sender<sp::pool::ConfigUpdate> updates;
  rt::JoinHandle<void> acceptor;
  // Client sessions whose task has not ended yet (under `mu`); each end
  // stores a notification for the stop that waits for the last.
  std::size_t sessions = 0;
  rt::Notify session_ended;
  // The session tasks, for `abort_sessions` (under `mu`).
  std::vector<rt::AbortHandle> session_tasks;
};

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Big-endian, as the PostgreSQL protocol wants its integers: 196608 (0x00030000) becomes the bytes
// 0, 3, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The length word counts itself and the body but not the type byte: 'Z' with the body 'I' goes out
// as 'Z', 0, 0, 0, 5, 'I'.
void message(std::vector<std::uint8_t>& out, char id, const std::vector<std::uint8_t>& body) {
  out.push_back(static_cast<std::uint8_t>(id));
  put_u32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
}

// A ParameterStatus message, both strings zero-terminated: TimeZone and UTC make a body of 8 + 1 +
// 3 + 1 = 13 bytes and a length word of 17.
void parameter(std::vector<std::uint8_t>& out, std::string_view name, std::string_view value) {
  std::vector<std::uint8_t> body(name.begin(), name.end());
  body.push_back(0);
  body.insert(body.end(), value.begin(), value.end());
  body.push_back(0);
  message(out, 'S', body);
}

sp::server::backend::SharedCString shared(std::string_view text) {
  return std::make_shared<const c_strings::CString>(sp::server::settings::to_c_string(text));
}

// The trust start-up exchange; the session's user, database and
// application name, or none (cancel request served, or a broken client).
struct Startup {
  std::string user, database;
  std::optional<std::string> application_name;
};

// Reads start-up packets until one settles the session. These carry no type byte, just a length
// that includes itself and then a code, so the code decides what follows. Nothing is returned when
// the connection has no session to run, and serve_client then skips the relay and records no
// outcome.
rt::Task<std::optional<Startup>> handshake(std::shared_ptr<Harness::State> st, connection::Connection& conn,
                                           std::int32_t key) {
  for (;;) {
    std::array<std::uint8_t, 4> len_bytes{};
    auto [ec, n] = co_await asio::async_read(conn, asio::buffer(len_bytes), kToken);
    if (ec) co_return std::nullopt;
    const std::uint32_t len = get_u32(len_bytes.data());
    // Eight bytes are the length and the code, so the body read below holds at least the four
    // bytes get_u32 takes. The upper bound keeps a bad length from sizing a huge buffer.
    if (len < 8 || len > 10'000) co_return std::nullopt;
    std::vector<std::uint8_t> body(len - 4);
    std::tie(ec, n) = co_await asio::async_read(conn, asio::buffer(body), kToken);
    if (ec) co_return std::nullopt;
    const std::uint32_t code = get_u32(body.data());
    if (code == 80877103) {  // SSLRequest: no TLS here
      std::vector<std::uint8_t> no{'N'};
      if (!co_await conn.write_all(no)) co_return std::nullopt;
      // After the refusal the client may go on in plain text on the same connection, so the next
      // packet is read from the start.
      continue;
    }
    // The body is the code, the process id and the secret, four bytes each, hence the 12 and the
    // offset 8. The process id is not looked at, since the secret alone is the registry key.
    if (code == 80877102 && body.size() >= 12) {  // CancelRequest
      const auto secret = static_cast<std::int32_t>(get_u32(body.data() + 8));
      std::lock_guard lock(st->mu);
      if (auto it = st->cancel_keys.find(secret); it != st->cancel_keys.end()) (void)it->second.send();
      // The protocol gives a cancel request no reply, whether the key was found or not; the client
      // just sees the connection close.
      co_return std::nullopt;
    }
    if (code != 196608) co_return std::nullopt;
    Startup s;
    // Skips the version code; name and value pairs follow, and an empty name ends them.
    std::size_t i = 4;
    // Stops at the zero byte or at the end of the body, and steps past it. A body cut short
    // therefore yields empty strings, which ends the loop below instead of reading beyond the
    // buffer.
    const auto next_string = [&]() -> std::string {
      std::string out;
      while (i < body.size() && body[i] != 0) out.push_back(static_cast<char>(body[i++]));
      ++i;
      return out;
    };
    for (;;) {
      std::string name = next_string();
      if (name.empty()) break;
      std::string value = next_string();
      if (name == "user") s.user = value;
      if (name == "database") s.database = value;
      if (name == "application_name") s.application_name = value;
    }
    // PostgreSQL's own rule: without a database name the user name serves as one.
    if (s.database.empty()) s.database = s.user;
    std::vector<std::uint8_t> out;
    // Four zero bytes are AuthenticationOk. The whole greeting is collected in one buffer and sent
    // with a single write, ending in ReadyForQuery with the state idle.
    message(out, 'R', {0, 0, 0, 0});
    parameter(out, "server_version", st->server_version);
    parameter(out, "server_encoding", "UTF8");
    parameter(out, "client_encoding", "UTF8");
    parameter(out, "DateStyle", "ISO, MDY");
    parameter(out, "integer_datetimes", "on");
    parameter(out, "standard_conforming_strings", "on");
    parameter(out, "IntervalStyle", "postgres");
    parameter(out, "TimeZone", "UTC");
    std::vector<std::uint8_t> key_data;
    // The same number goes out as process id and as secret, so whatever the client sends back as
    // the secret is the key in cancel_keys.
    put_u32(key_data, static_cast<std::uint32_t>(key));
    put_u32(key_data, static_cast<std::uint32_t>(key));
    message(out, 'K', key_data);
    message(out, 'Z', {'I'});
    if (!co_await conn.write_all(out)) co_return std::nullopt;
    co_return s;
  }
}

// The whole life of one connection: count it, register a cancel key, shake hands, run the relay,
// record how it ended. A connection that only brings a cancel request passes through here too and
// uses up a key of its own.
rt::Task<void> serve_client(std::shared_ptr<Harness::State> st, connection::Connection conn) {
  // Counts by scope, so a session that is aborted while suspended is still counted out when its
  // frame is destroyed. Being the first local it is destroyed last, after the relay and the
  // wrapped connection.
  struct Counted {
    Harness::State& st;
    explicit Counted(Harness::State& s) : st(s) {
      std::lock_guard lock(st.mu);
      ++st.sessions;
    }
    ~Counted() {
      {
        std::lock_guard lock(st.mu);
        --st.sessions;
      }
      // Notified after the lock is released, so that the woken waiter can take the mutex to read
      // the count.
      st.session_ended.notify_one();
    }
  } counted(*st);
  auto [cancel_tx, cancel_rx] = cancel_channel();
  std::int32_t key = 0;
  {
    std::lock_guard lock(st->mu);
    key = st->next_key++;
    // Registered before the handshake tells the client its key, so a cancel request can't come too
    // early. The first connection gets 1000, the next 1001.
    st->cancel_keys.emplace(key, cancel_tx);
  }
  auto startup = co_await handshake(st, conn, key);
  if (startup) {
    auto wrapped = co_await st->clients.wrap(std::move(conn));
    if (wrapped) {
      // The client holds a pointer to the wrapped connection, which must therefore outlive the
      // relay; the order of declaration sees to that.
      ClientConnection client{startup->application_name, &*wrapped, shared(startup->user), shared(startup->database)};
      Relay relay(std::move(client), st->pool, st->arena, st->options.mode, st->options.client_wait_limit,
                  st->options.message_wait_limit, std::move(cancel_rx), rt::AbortHandle());
      relay.start_with({}, {}, st->options.told);
      auto done = co_await relay.run();
      // Taken only once the relay has ended; tests read the same fields under this mutex.
      std::lock_guard lock(st->outcomes->mu);
      if (done) {
        ++st->outcomes->terminated;
      } else {
        st->outcomes->errors.push_back(base::chain_form(done.error()));
      }
    }
  }
  // Released before the destructor of `counted` runs, as locals go in reverse order. That
  // destructor locks the same mutex and would otherwise deadlock.
  std::lock_guard lock(st->mu);
  st->cancel_keys.erase(key);
}

// Runs until accepting fails or the task is aborted. The JoinSet lives in this coroutine, which is
// what ties the sessions to it.
rt::Task<void> accept_loop(std::shared_ptr<Harness::State> st, std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  rt::JoinSet<void> clients;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kToken);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto conn = connection::Connection::try_from(connection::TcpSocket(std::move(socket)));
    // One socket that can't be wrapped costs only that client; the listener goes on.
    if (!conn) continue;
    auto session = clients.spawn(serve_client(st, std::move(*conn)));
    {
      std::lock_guard lock(st->mu);
      // Drops the handles of finished sessions at each accept, or the list would grow by one for
      // every connection a test makes.
      std::erase_if(st->session_tasks, [](const rt::AbortHandle& h) { return h.is_finished(); });
      st->session_tasks.push_back(std::move(session));
    }
    // Collects sessions that have already ended, without waiting for the others.
    while (clients.try_join_next()) {
    }
  }
}

// Builds everything in order of need and throws if the pool or the arena can't be made. The port
// is written before the state is returned, so Harness::start has it as soon as block_on comes
// back.
rt::Task<std::shared_ptr<Harness::State>> start_on(HarnessOptions options, std::shared_ptr<Outcomes> outcomes,
                                                    std::uint16_t* port) {
  const PgCluster& pg = PgEnvironment::cluster();
  const auto primary = *sp::server::server_address::ServerAddress::parse_tcp(
      "127.0.0.1:" + std::to_string(options.backend_port.value_or(pg.port())));
  sp::config::connection::ServerConnectionCfg cfg;
  cfg.username = std::string(PgCluster::kTrustUser);
  cfg.database = std::string(PgCluster::kDatabase);
  cfg.backends = {options.initial, options.min, options.max};
  cfg.options["application_name"] = options.backend_app;
  sp::config::global::ServerGlobalConfig global{.heart_beat_interval = options.heart_beat_interval,
                                                .cluster = sp::cluster::config::ClusterConfig(primary)};
  if (options.tls_backends) {
    global.tls_client.only_tls = true;
    global.tls_client.disable_built_in_roots = true;
    global.tls_client.root_certificates.push_back({.path = pg.ca_file()});
  } else {
    global.tls_client.no_tls = true;
  }
  sp::config::ServerConfig server{{cfg}, global};

  stats::Statistics statistics;
  // Both handles are taken before the statistics object is moved into its own task.
  auto backends = statistics.backends();
  auto clients = statistics.clients();
  auto stats_task = rt::spawn(stats::Statistics::run(std::move(statistics)));
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
  auto [update_tx, update_rx] = rt::mpsc::channel<sp::pool::ConfigUpdate>(1);
  std::optional<sp::cluster::scripted::ScriptedControl> control;
  std::optional<sp::cluster::Cluster> cluster;
  // With a replica the cluster is scripted: its control half stays in State, where
  // reported_writable reads it, and its other half goes to the pool. Without one the cluster is
  // just the primary's address.
  if (options.replica != nullptr) {
    const auto replica =
        *sp::server::server_address::ServerAddress::parse_tcp("127.0.0.1:" + std::to_string(options.replica->port()));
    auto [c, backend] = sp::cluster::scripted::ScriptedControl::create(primary, sp::cluster::ReplicaSet{replica});
    control.emplace(std::move(c));
    cluster.emplace(std::move(backend));
  } else {
    cluster.emplace(sp::cluster::Cluster::Address{primary});
  }
  auto started = co_await sp::pool::manage_pool_on(std::move(*cluster), std::move(server),
                                                   sp::back_off::BackOffConfig{}, std::move(shutdown_rx),
                                                   std::move(update_rx), std::move(backends), control.has_value());
  if (!started) throw std::runtime_error("pool: " + started.error().message);
  auto arena = async_fixed_arena::ArenaRef::create(options.chunk_size, options.chunks);
  if (!arena) throw std::runtime_error("arena: " + arena.error().message);

  auto st = std::make_shared<Harness::State>(options, std::move(outcomes), std::move(*arena), std::move(clients),
                                             std::move(started->first),
                                             pg.query_value("show server_version").value_or("15"));
  st->statistics = std::move(stats_task);
  st->manager = std::move(started->second);
  st->pool_shutdown = std::move(shutdown_tx);
  st->updates = std::move(update_tx);
  st->cluster_control = std::move(control);

  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(co_await asio::this_coro::executor);
  // Port 0 lets the system pick a free one, so harnesses running side by side don't collide; the
  // chosen port is read back after the bind.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  *port = acceptor->local_endpoint().port();
  // The socket is already listening here, so a client that connects before the task first runs
  // waits in the backlog.
  st->acceptor = rt::spawn(accept_loop(st, acceptor));
  co_return st;
}

// The accept task owns the client tasks: ending it aborts them all. The pool
// goes only after the last of them has ended: a session still running when
// the abort came (it lands at its next wait) must not find the pool gone
// and end as failed.
rt::Task<void> join_acceptor(std::shared_ptr<Harness::State> st) {
  st->acceptor.abort();
  (void)co_await rt::timeout(10s, st->acceptor.join());
  // One deadline for all the sessions together, not ten seconds for each.
  const auto until = rt::Clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->sessions == 0) co_return;
    }
    // Waits without the mutex, which an ending session needs to count itself out. A wake-up only
    // leads to another look at the count, so a leftover notification costs one more turn.
    if (!co_await rt::timeout_at(until, rt::notified(st->session_ended))) co_return;
  }
}

// Each wait is bounded, at 10 s for the accept task, 10 s for the sessions and 20 s for the
// manager, so a stuck part can't hang the test run. Statistics go last, as the pool's manager
// reports to them.
rt::Task<void> stop_on(std::shared_ptr<Harness::State> st) {
  co_await join_acceptor(st);
  st->pool_shutdown.send_replace(std::monostate{});
  (void)co_await rt::timeout(20s, st->manager.join());
  st->statistics.abort();
}

}  // namespace

std::unique_ptr<Harness> Harness::start(rt::Runtime& runtime, HarnessOptions options) {
  // RELAY_TEST_DEBUG=1 shows the relay's own debug lines while a test runs.
  if (std::getenv("RELAY_TEST_DEBUG") != nullptr) {
    base::log::set_max_level(base::log::Level::Debug);
    // Info and more severe lines pass from every target; debug lines only from targets whose name
    // starts with one of the two prefixes.
    base::log::set_filter([](base::log::Level level, std::string_view target) {
      return level <= base::log::Level::Info || target.starts_with("relay") || target.starts_with("msg_relay");
    });
  }
  std::unique_ptr<Harness> h(new Harness());
  h->runtime_ = &runtime;
  h->state_ = runtime.block_on(start_on(std::move(options), h->outcomes_, &h->port_));
  return h;
}

Harness::~Harness() { stop(); }

// Can be called again, and the destructor does so: the first call gives the state away and later
// ones return at once. The outcomes are held separately and stay readable afterwards.
void Harness::stop() {
  if (!state_) return;
  runtime_->block_on(stop_on(std::move(state_)));
  state_.reset();
}

std::vector<std::int64_t> Harness::reported_writable() const {
  return state_ && state_->cluster_control ? state_->cluster_control->writable() : std::vector<std::int64_t>{};
}

// Needs a harness that has not been stopped, since stop gives the state up.
const async_fixed_arena::ArenaRef& Harness::arena() const { return state_->arena; }

std::size_t Harness::waiting_takes() const { return state_ ? state_->pool.waiting_takes() : 0; }

// The state is kept, so the pool runs on until stop, but no new client is accepted.
void Harness::abort_clients() {
  if (!state_) return;
  state_->acceptor.abort();
  runtime_->block_on(join_acceptor(state_));
}

// Only asks the tasks to end and does not wait for them; each one counts itself out later.
void Harness::abort_sessions() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  for (const auto& session : state_->session_tasks) session.abort();
}

std::string Harness::conninfo(std::string_view extra) const {
  std::string out = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + std::string(PgCluster::kTrustUser) +
                    " dbname=" + std::string(PgCluster::kDatabase) + " sslmode=disable";
  if (!extra.empty()) {
    out += ' ';
    out += extra;
  }
  return out;
}

// Reads the program's output through a pipe until end of file or the limit, then reaps it. A run
// that could not start returns early with the default status of -1.
Ran run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  // posix_spawn, not fork: the runtime's threads keep running while a
  // program starts, and a forked child that allocates before exec can block
  // for ever on a lock one of them held at the fork (the sanitizers' own
  // allocator locks among them), which ended such runs by the limit below.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Ran ran;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return ran;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both streams share one pipe, so their output arrives interleaved. The actions run in the order
  // added: the duplicates must exist before everything from 3 up is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // Nor does it keep the pool's sockets open (they are not close-on-exec).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawnp returns the error number itself, hence strerror of the result and not of errno.
  // The parent's write end is closed by now, or the read loop would never see end of file.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return ran;
  }

  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool expired = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      expired = true;
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // Waits at most a second at a time, and a wait that brings nothing goes back to the deadline
    // check. With 300 ms left it waits 300 ms.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  // The sockets are listed before the kill, while the stuck program still has its connections
  // open.
  if (expired) {
    ran.output += "\n" + argv[0] + " was still running after " + std::to_string(limit.count()) +
                  " s and was killed; TCP sockets (Recv-Q, Send-Q):\n";
    if (FILE* ss = ::popen("ss -tnp 2>&1", "r")) {
      while (const std::size_t n = std::fread(buf, 1, sizeof buf, ss)) ran.output.append(buf, n);
      ::pclose(ss);
    }
    ::kill(pid, SIGKILL);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code is used only for a normal end within the limit; death by a signal gives -1 as
  // well.
  ran.status = !expired && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace relay::test
