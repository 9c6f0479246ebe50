#include "dunvo/incoming_helper/incoming_manager.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "listener.hpp"
#include "rt/join_set.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace dunvo::incoming_helper {

namespace {

constexpr std::string_view kManagerTarget = "dunvo::incoming_helper";

// Hands one accepted connection to a new client task. Fails only when the
// statistics actor is gone.
rt::Task<std::expected<void, Error>> process(const ClientSettings& settings, connection::Connection connection) {
  const auto executor = connection.get_executor();
  auto registered = co_await settings.clients.wrap(std::move(connection));
  if (!registered) {
    co_return std::unexpected(Error(ErrorKind::StatisticsUnreachable, "Statistics unreachable",
                                    registered.error().as_source()));
  }
  auto [handle_tx, handle_rx] = rt::oneshot::channel<rt::AbortHandle>();
  relay_helper::RelayWrapper wrapper{
      .client = std::move(*registered),
      .pool = settings.pool,
      .arena = settings.arena,
      .mode = settings.relay_mode,
      .users = settings.users,
      .shutdown = settings.shutdown,
      .client_wait_limit = settings.client_wait_limit,
      .cancellation_tokens = settings.cancellation_tokens,
      .known_pairs = settings.known_pairs,
      .own_handle = std::move(handle_rx),
      .tls = settings.tls,
      .handshake_limit = settings.handshake_limit,
      .run_relay = settings.run_relay,
  };
  // On the worker the accepted socket belongs to.
  auto task = rt::spawn_at(executor, relay_helper::RelayWrapper::activate(std::move(wrapper)));
  (void)handle_tx.send(task.abort_handle());
  co_return std::expected<void, Error>{};
}

// Where the listeners of `address` live: a TCP address gets one on every
// worker, so that a client is accepted and served on one thread (a client
// handed to another worker costs a wake-up of that worker's thread); a Unix
// path, or a runtime of one worker, one listener on this worker.
std::vector<boost::asio::any_io_executor> listener_homes(const config::tcp_or_uds::TcpOrUdsAddress& address) {
  const auto here = rt::detail::current_context().get_executor();
  rt::Runtime* runtime = rt::Runtime::current();
  if (address.as_uds() != nullptr || runtime == nullptr || runtime->worker_threads() < 2) return {here};
  std::vector<boost::asio::any_io_executor> homes;
  homes.reserve(runtime->worker_threads());
  for (std::size_t i = 0; i < runtime->worker_threads(); ++i) homes.push_back(runtime->worker_context(i).get_executor());
  return homes;
}

// Accepts on one listener until an error.
rt::Task<Error> accept_loop(ClientSettings settings, detail::Listener listener, bool reports_pauses) {
  for (;;) {
    // The usual answer needs no wait: ask before making the waiting frame.
    if (!settings.accept_clients_no_backends && !settings.pool.has_connections()) {
      co_await IncomingManager::wait_for_backends(settings, reports_pauses);
    }
    auto accepted = co_await detail::accept(listener);
    if (!accepted) {
      auto decision = handle_accept(accepted.error());
      if (auto* stop = std::get_if<Stop>(&decision)) co_return std::move(stop->error);
      if (auto* pause = std::get_if<RetryAfter>(&decision)) co_await rt::sleep(pause->pause);
      continue;
    }
    if (!*accepted) continue;  // logged; costs only that client
    if (auto processed = co_await process(settings, std::move(**accepted)); !processed) {
      co_return std::move(processed.error());
    }
  }
}

Error loop_failed(const rt::JoinError& error) {
  return Error(ErrorKind::TaskFailed, "The accept loop ended abnormally", error.as_source());
}

// Aborts the running accept loop when the dispatcher leaves, however it
// leaves.
struct AbortOnExit {
  rt::JoinHandle<std::optional<Error>>& child;
  ~AbortOnExit() { child.abort(); }
};

}  // namespace

IncomingManagerBuilder::IncomingManagerBuilder(servers_pool::handler::PoolHandler pool, stats::ClientsManager clients,
                                               async_fixed_arena::ArenaRef arena,
                                               relay::relay_mode::RelayMode relay_mode,
                                               auth_users::SharedUsersAuthentication users,
                                               relay_helper::ShutdownReceiver shutdown,
                                               bool accept_clients_no_backends,
                                               std::chrono::nanoseconds client_wait_limit,
                                               known_user_db_pairs::SharedKnownUserDbPairs known_pairs,
                                               std::optional<config::tls_server::TlsServerOptions> tls)
    : settings_{
          .pool = std::move(pool),
          .clients = std::move(clients),
          .arena = std::move(arena),
          .relay_mode = relay_mode,
          .users = std::move(users),
          .shutdown = std::move(shutdown),
          .accept_clients_no_backends = accept_clients_no_backends,
          .client_wait_limit = client_wait_limit,
          .known_pairs = std::move(known_pairs),
          .tls = std::move(tls),
          .cancellation_tokens = nullptr,
          .handshake_limit = kDefaultHandshakeLimit,
          .run_relay = relay_helper::unavailable_relay(),
      } {}

IncomingManager IncomingManagerBuilder::build() && {
  settings_.cancellation_tokens = std::make_shared<relay_helper::CancellationTokens>();
  return IncomingManager(std::move(settings_));
}

void IncomingManager::apply(ConfigUpdate update) {
  settings_.client_wait_limit = update.client_wait_limit;
  settings_.tls = std::move(update.tls);
  settings_.users = std::move(update.users_authentication);
  settings_.known_pairs = std::move(update.known_user_db_pairs);
  settings_.accept_clients_no_backends = update.accept_clients_no_backends;
  settings_.relay_mode = update.relay_mode;
  settings_.handshake_limit = update.handshake_limit;
}

rt::Task<void> IncomingManager::wait_for_backends(const ClientSettings& settings, bool reports) {
  if (settings.accept_clients_no_backends) co_return;
  bool stopped = false;
  for (;;) {
    if (settings.pool.has_connections()) {
      if (stopped && reports) LOG_INFO(kManagerTarget, "Resuming accepting new clients");
      co_return;
    }
    if (!stopped && reports) LOG_INFO(kManagerTarget, "Stop accepting new clients due to lack of available backends");
    stopped = true;
    co_await rt::sleep(std::chrono::seconds(1));
  }
}

rt::Task<std::optional<Error>> IncomingManager::dispatch_once(ClientSettings settings,
                                                              config::tcp_or_uds::TcpOrUdsAddress address,
                                                              std::shared_ptr<rt::Notify> stop) {
  // Binding may wait for a name lookup: a stop does not wait for it, but
  // for the binding task's end, so that no listener it made outlives this.
  auto binding = rt::spawn(detail::bind_group(address, listener_homes(address)));
  auto bind_or_stop = co_await rt::select(rt::notified(*stop), rt::joined(binding));
  if (bind_or_stop.index() == 0) {
    binding.abort();
    (void)co_await binding.join();
    co_return std::nullopt;
  }
  auto& bound = std::get<1>(bind_or_stop);
  if (!bound) co_return loop_failed(bound.error());
  if (!*bound) co_return std::move(bound->error());

  // A loop on each listener's worker; the first to end (with an error)
  // ends them all, as does a stop.
  rt::JoinSet<Error> loops;
  bool reports_pauses = true;
  for (auto& listener : **bound) {
    auto& home = rt::detail::context_of(listener.executor());
    loops.spawn_on(home, accept_loop(settings, std::move(listener), reports_pauses));
    reports_pauses = false;
  }
  auto ended = co_await rt::select(rt::notified(*stop), rt::join_next(loops));
  loops.abort_all();
  while (co_await loops.join_next()) {
  }
  if (ended.index() == 0) co_return std::nullopt;
  auto& first = std::get<1>(ended);
  if (!first) co_return Error(ErrorKind::TaskFailed, "The accept loop ended abnormally");
  if (!*first) co_return loop_failed(first->error());
  co_return std::move(**first);
}

rt::Task<std::expected<void, Error>> IncomingManager::dispatch(IncomingManager self,
                                                               config::tcp_or_uds::TcpOrUdsAddress address,
                                                               ConfigUpdateReceiver updates) {
  bool updates_open = true;
  for (;;) {
    // On this task's worker, which the caller chooses: the one the
    // statistics actor runs on (see `run`).
    auto stop = std::make_shared<rt::Notify>();
    auto loop = rt::spawn(dispatch_once(self.settings_, address, stop));
    AbortOnExit abort_loop{loop};
    bool restart = false;
    while (!restart) {
      auto ev = co_await rt::select(rt::changed(self.settings_.shutdown), rt::joined(loop),
                                    rt::when(updates_open, rt::recv(updates)));
      switch (ev.index()) {
        case 0:
          LOG_INFO(kManagerTarget, "Stop accepting new clients");
          stop->notify_one();
          (void)co_await loop.join();
          // Relays run inside their client tasks, which do not watch the
          // shutdown while they relay: they are stopped from here.
          self.settings_.cancellation_tokens->interrupt_relaying();
          co_return std::expected<void, Error>{};
        case 1: {
          auto& ended = std::get<1>(ev);
          if (!ended) co_return std::unexpected(loop_failed(ended.error()));
          // Unasked, it ends with an error only.
          if (*ended) co_return std::unexpected(std::move(**ended));
          co_return std::unexpected(Error(ErrorKind::TaskFailed, "The accept loop ended abnormally"));
        }
        default: {
          auto& update = std::get<2>(ev);
          if (!update) {
            updates_open = false;
            break;
          }
          // The old listeners (and a socket file) must be gone before the
          // address, possibly the same, is bound again.
          stop->notify_one();
          (void)co_await loop.join();
          address = std::move(update->listening_address);
          self.apply(std::move(*update));
          LOG_INFO(kManagerTarget, "Incoming parameters updated");
          restart = true;
        }
      }
    }
  }
}

}  // namespace dunvo::incoming_helper
