/*
 * Builds a working pooler for the session tests and supplies a simple relay for its listeners.
 * Pooler::start wires statistics, the shutdown watch, the pool and the user registry together;
 * listen then spawns accept tasks that share them, and stop ends the pool through the same watch.
 * For a logged-in client, proxy_relay takes one backend and copies messages in both directions
 * through a single buffer, while a second task turns cancel signals into CancelRequests to that
 * backend. That task points into the relay's backend guard, so it has to end before the guard
 * does.
 */
#include "pooler.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "connection/asio.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/packet_kind.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/cancel.hpp"

namespace dunvo::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::PgCluster;

// Atomic because relays raise it on runtime threads while a test reads it on its own. It is never
// reset, so a test compares it with a value loaded beforehand.
std::atomic<int> cancel_signals{0};

namespace {

std::shared_ptr<const c_strings::CString> shared(c_strings::CStr s) {
  return std::make_shared<const c_strings::CString>(s);
}

relay_helper::RelayError relay_error(std::string text) { return {std::move(text), nullptr}; }

// Waits for cancel signals and sends a CancelRequest to the backend for
// each; the backend outlives this task (the relay joins it first).
rt::Task<void> forward_cancels(relay_helper::CancelReceiver cancel, const servers_pool::server::backend::Backend* backend) {
  // This relay has no exchanges: every signal is forwarded.
  cancel.watch();
  for (;;) {
    auto signal = co_await cancel.signals().recv();
    if (!signal) co_return;
    // Counted before the request goes out, so the number covers signals received, whatever becomes
    // of the request. The 10 s bound keeps a stuck request from holding up later signals.
    cancel_signals.fetch_add(1);
    (void)co_await rt::timeout(10s, servers_pool::server::cancel::try_cancel_request(*backend, false));
  }
}

// Writes one message (id, length, body) whose body sits at buffer[5..].
rt::Task<bool> forward(connection::Connection& to, std::span<std::uint8_t> buffer, std::uint8_t id,
                       std::size_t body_len) {
  // The length field counts its own four bytes but not the id. A body of 300 bytes gives 304,
  // written big-endian as 0, 0, 1, 48, and 305 bytes are sent in all.
  const auto len = static_cast<std::uint32_t>(body_len + 4);
  buffer[0] = id;
  buffer[1] = static_cast<std::uint8_t>(len >> 24);
  buffer[2] = static_cast<std::uint8_t>(len >> 16);
  buffer[3] = static_cast<std::uint8_t>(len >> 8);
  buffer[4] = static_cast<std::uint8_t>(len);
  co_return (co_await to.write_all(buffer.first(body_len + 5))).has_value();
}

// Aborts the task on every way out of the scope, including an early co_return. It holds a
// reference, so it must be declared after the handle, to be destroyed before it.
struct AbortJoin {
  rt::JoinHandle<void>& task;
  ~AbortJoin() { task.abort(); }
};

}  // namespace

rt::Task<std::expected<void, relay_helper::RelayError>> proxy_relay(relay_helper::RelayStart s) {
  using protocol::packet_kind::backend::BackendPacket;
  using protocol::packet_kind::frontend::FrontendPacket;
  // Two results are nested here: the outer one fails when the time limit passes, the inner one
  // when the pool gives no backend. Both are checked before the guard is moved out.
  auto taken = co_await rt::timeout(s.client_wait_limit,
                                    s.pool.take(servers_pool::StatementKind::master(), shared(s.user),
                                                shared(s.database), s.task));
  if (!taken) co_return std::unexpected(relay_error("no backend within the client wait limit"));
  if (!*taken) co_return std::unexpected(relay_error("no backend for this user and database"));
  auto guard = std::move(**taken);
  // The session may leave a transaction open: roll back before reuse.
  guard.reset_needed = true;
  // Spawned only once the guard sits in its final local variable, since the task keeps a pointer
  // to the guard's backend.
  auto canceller = rt::spawn(forward_cancels(std::move(s.cancel), &guard.backend()));
  AbortJoin stop_canceller{canceller};
  // 65536 bytes, of which the first five are kept for the header that forward fills in. Bodies are
  // loaded behind it, up to 65531 bytes, so header and body leave in one write without copying.
  std::vector<std::uint8_t> buffer(1 << 16);
  const auto body = std::span(buffer).subspan(5);
  auto& client = s.client.connection;
  auto& backend = guard.backend().connection;
  // This relay puts no start-up parameters in force: the rest of the login
  // goes out as the handshake composed it.
  if (!s.login_report.empty() && !co_await client.write_all(s.login_report)) {
    co_return std::unexpected(relay_error("client write failed"));
  }
  std::expected<void, relay_helper::RelayError> result;
  for (;;) {
    auto in = co_await protocol::async_load::load_packet<FrontendPacket>(client, body);
    // Terminate is not passed on: it would close the backend connection, which goes back to the
    // pool. A failed client read also counts as a normal end of the session.
    if (!in || in->kind == FrontendPacket::Terminate) break;
    if (!co_await forward(backend, buffer, in->kind.id(), in->body_length)) {
      result = std::unexpected(relay_error("backend write failed"));
      break;
    }
    // PostgreSQL ends its answer with ReadyForQuery only after a Query or a Sync. Waiting after a
    // Parse or Bind, say, would block for good, so those are just forwarded.
    if (in->kind != FrontendPacket::Query && in->kind != FrontendPacket::Sync) continue;
    for (;;) {
      auto out = co_await protocol::async_load::load_packet<BackendPacket>(backend, body);
      if (!out) {
        result = std::unexpected(relay_error("backend read failed: " + out.error().message));
        break;
      }
      if (!co_await forward(client, buffer, out->kind.id(), out->body_length)) break;
      // Checked after forwarding, because the client needs ReadyForQuery too. For "select 1" the
      // loop passes on RowDescription, DataRow, CommandComplete and ReadyForQuery, then stops.
      if (out->kind == BackendPacket::ReadyForQuery) break;
    }
    // The inner break leaves only the answer loop; a backend read error recorded in the result
    // ends the session here.
    if (!result) break;
  }
  // A destructor cannot await, so the normal path aborts and joins explicitly; the task is then
  // gone before the guard releases the backend.
  canceller.abort();
  (void)co_await canceller.join();
  co_return result;
}

// Port 0 lets the kernel choose. The acceptor closes on return, so the port is free but not
// reserved for the caller.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

config::tls_server::TlsServerOptions fixture_tls(const PgCluster& pg, bool only_tls) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(pg.server_cert_file().string());
  ctx->use_private_key_file(pg.server_key_file().string(), asio::ssl::context::pem);
  return {ctx, only_tls};
}

rt::Task<std::unique_ptr<Pooler>> Pooler::start(const PgCluster& pg) {
  namespace sp = servers_pool;
  stats::Statistics statistics;
  // Both handles are taken before the statistics object is moved into its task.
  auto backends = statistics.backends();
  auto clients = statistics.clients();
  auto stats_task = rt::spawn(stats::Statistics::run(std::move(statistics)));
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
  auto [update_tx, update_rx] = rt::mpsc::channel<sp::pool::ConfigUpdate>(1);

  const auto primary = *sp::server::server_address::ServerAddress::parse_tcp("127.0.0.1:" + std::to_string(pg.port()));
  std::vector<sp::config::connection::ServerConnectionCfg> connections;
  auth_users::UsersAuthenticationBuilder users;
  std::vector<known_user_db_pairs::UserDbPairBuilder> pairs;
  // Each fixture user is registered three times: as a pool connection, with a login method, and as
  // a known user and database pair.
  for (auto user : {PgCluster::kTrustUser, PgCluster::kMd5User, PgCluster::kScramUser}) {
    sp::config::connection::ServerConnectionCfg cfg;
    cfg.username = std::string(user);
    cfg.database = std::string(PgCluster::kDatabase);
    const auto password = PgCluster::password_of(user);
    if (!password.empty()) cfg.password = std::string(password);
    // One connection at the start and at most ten for each user.
    cfg.backends = {1, 0, 10};
    connections.push_back(cfg);
    auto method = user == PgCluster::kTrustUser  ? auth_users::AuthenticationMethod::trust()
                  : user == PgCluster::kMd5User ? auth_users::AuthenticationMethod::md5(user, password)
                                                : auth_users::AuthenticationMethod::scram_sha_256(user, password);
    users.add_user(user, PgCluster::kDatabase, std::move(method));
    pairs.push_back(known_user_db_pairs::UserDbPairBuilder(std::string(user)).database(std::string(PgCluster::kDatabase)));
  }
  sp::config::global::ServerGlobalConfig global{.cluster = sp::cluster::config::ClusterConfig(primary)};
  global.tls_client.no_tls = true;
  sp::config::ServerConfig config{std::move(connections), std::move(global)};
  sp::back_off::BackOffConfig back_off{1, 200ms, 200ms};
  auto started = co_await sp::pool::manage_pool(std::move(config), back_off, shutdown_rx, std::move(update_rx),
                                                std::move(backends), false);
  if (!started) throw std::runtime_error("pool start-up failed: " + started.error().message);
  auto arena = async_fixed_arena::ArenaRef::create(8192, 64);
  // The constructor is private, out of reach of std::make_unique, hence the plain new.
  co_return std::unique_ptr<Pooler>(new Pooler(std::move(stats_task), std::move(clients), std::move(shutdown_tx),
                                               std::move(shutdown_rx), std::move(update_tx),
                                               std::move(started->first), std::move(started->second), *arena,
                                               std::move(users).build(), known_user_db_pairs::KnownUserDbPairs::collect(pairs)));
}

Listener Pooler::listen(ListenerOptions o) {
  incoming_helper::IncomingManagerBuilder builder(pool_, clients_, o.arena ? *o.arena : arena_,
                                                  relay::relay_mode::RelayMode::Session, users_, shutdown_rx_,
                                                  o.accept_clients_no_backends, 10s, pairs_, o.tls);
  builder.handshake_limit(o.handshake_limit);
  builder.run_relay(o.run_relay ? *o.run_relay : relay_helper::RunRelay(&proxy_relay));
  auto manager = std::move(builder).build();
  // Fetched before the manager is moved into its task, so tests can inspect or add tokens while it
  // runs. A failed bind shows up as that task's result, not here.
  auto tokens = manager.cancellation_tokens();
  auto [tx, rx] = rt::mpsc::channel<incoming_helper::ConfigUpdate>(1);
  auto task = rt::spawn(incoming_helper::IncomingManager::dispatch(std::move(manager), o.address, std::move(rx)));
  return Listener{std::move(tx), std::move(task), std::move(tokens)};
}

// The values are fixed, not taken from the listener being updated: one started with a 3 s
// handshake limit gives 60 s to clients accepted after the update, and any TLS setting is replaced
// by none.
incoming_helper::ConfigUpdate Pooler::update_to(config::tcp_or_uds::TcpOrUdsAddress address) const {
  return incoming_helper::ConfigUpdate{.listening_address = std::move(address),
                                       .client_wait_limit = 10s,
                                       .tls = std::nullopt,
                                       .users_authentication = users_,
                                       .known_user_db_pairs = pairs_,
                                       .accept_clients_no_backends = true,
                                       .relay_mode = relay::relay_mode::RelayMode::Session,
                                       .handshake_limit = 60s};
}

// Joins only the pool manager, for at most 20 s; a caller that needs the accept tasks finished
// joins them through Listener::task.
rt::Task<void> Pooler::stop() {
  shutdown_tx_.send_replace(std::monostate{});
  (void)co_await rt::timeout(20s, manager_.join());
  // Stopped last, since the pool was given a statistics handle and may use it while it shuts down.
  statistics_.abort();
}

}  // namespace dunvo::test
