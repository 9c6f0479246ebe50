#include "dunvo/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "async_fixed_arena/builder.hpp"
#include "dunvo/arena_reserve.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "dunvo/control/server.hpp"
#include "dunvo/control/terminate.hpp"
#include "dunvo/incoming_helper/incoming_manager.hpp"
#include "dunvo/logging.hpp"
#include "dunvo/relay_helper/engine_relay.hpp"
#include "dunvo/reload.hpp"
#include "dunvo/signals.hpp"
#include "metrics_collector/helper.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "rt/watch.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "stats/statistics.hpp"

namespace dunvo {

namespace {

constexpr std::string_view kTarget = "dunvo";

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Turns the first SIGINT or control command Quit into the shutdown
// request, then ends, which closes the watch and lets the termination
// receiver go. Later SIGINTs stay caught and change nothing.
rt::Task<void> signal_watcher(std::shared_ptr<rt::Notify> sigint, control::terminate::Receiver terminate,
                              ShutdownSender shutdown) {
  control::terminate::Wait quit(std::move(terminate));
  (void)co_await rt::select(rt::notified(*sigint), quit.source());
  (void)shutdown.send(std::monostate{});
}

rt::Task<std::expected<control::Never, AppError>> control_task(connection::addr::IpSocketAddr address,
                                                               control::Service service) {
  auto served = co_await control::run(address, std::move(service));
  if (!served) co_return std::unexpected(app_error(AppErrorKind::Controls, "Controls error", served.error()));
  co_return std::move(*served);
}

}  // namespace

std::string describe_join_error(std::uint64_t task_id, const rt::JoinError& error) {
  if (error.kind == rt::JoinErrorKind::Cancelled) return fmt::format("task {} was cancelled", task_id);
  if (error.source) return fmt::format("task {} panicked with message \"{}\"", task_id, error.source->message);
  return fmt::format("task {} panicked", task_id);
}

AppError abnormal_end(const rt::JoinError& error) {
  if (error.kind == rt::JoinErrorKind::Cancelled) return AppError(AppErrorKind::TaskCancelled, "Task cancelled");
  if (error.source) return AppError(AppErrorKind::TaskPanicked, fmt::format("Task panicked: {}", error.source->message));
  return AppError(AppErrorKind::TaskPanicked, "Task panicked with a message unknown");
}

AppError pool_failed(const servers_pool::pool::PoolSetupError& error) {
  return app_error(AppErrorKind::PoolStopped, "Connection pool stopped", error);
}

AppError connection_invalid(std::size_t number, const servers_pool::config::connection::ServerConnectionCfg& connection,
                            const servers_pool::config::connection::ServerConnectionCfgVerificationError& cause) {
  std::optional<std::string_view> database;
  if (connection.database) database = *connection.database;
  return app_error(AppErrorKind::ConnectionInvalid,
                   fmt::format("Connection #{} configuration (user {}, db {}) is invalid", number,
                               base::escape::c_quoted(connection.username), base::escape::c_quoted_option(database)),
                   cause);
}

rt::Task<std::expected<void, AppError>> run(config::Config config, std::filesystem::path config_path) {
  // 1. Logging, before anything that logs.
  if (auto logging = logging::setup(config.log_level, config.log_output, config.log_colouring, config.log_timestamps);
      !logging) {
    co_return std::unexpected(AppError(AppErrorKind::LogSetup, logging.error().message));
  }

  // 2. Shutdown signalling. The first receiver goes to the listener; every
  // other one is a copy of it, so a request made during the start-up is
  // seen by each of them.
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
  auto [terminate_tx, terminate_rx] = control::terminate::channel();
  if (auto sigint = signals::Caught::install(SIGINT)) {
    rt::spawn(signal_watcher((*sigint)->notifications(), std::move(terminate_rx), std::move(shutdown_tx)));
  } else {
    // The watcher ends at once; releasing the sender closes the watch.
    write_stderr(fmt::format("Unable to set up ctrl-c handler: {}\n", sigint.error().message));
    { ShutdownSender released = std::move(shutdown_tx); }
  }

  // 3. Metrics address.
  if (config.collector_address) metrics_collector::helper::set_collector_address(*config.collector_address);

  // 4. Buffer arena.
  auto arena = config.arena.build();
  if (!arena) {
    co_return std::unexpected(app_error(AppErrorKind::Arena, "Unable to allocate the buffer arena", arena.error()));
  }
  // Verified to fit the pools; the reload task owns it from here.
  ArenaReserve reserve(*arena, config);

  // 5. Statistics.
  stats::Statistics statistics;
  stats::ClientsManager clients = statistics.clients();
  stats::BackendsManager backends = statistics.backends();
  stats::Snapshot snapshot = statistics.snapshots();
  // The statistics actor, the pool manager and the accept task hear from
  // every client: none starts from the worker this task runs on. The accept
  // task shares the actor's worker, where a Unix-socket listener's loop runs:
  // its clients' registration nudges (one per 64 joins and leaves) then wake
  // no other thread (TCP listeners have a loop on every worker).
  const auto registry_worker = rt::detail::balanced_context().get_executor();
  auto stats_task = rt::spawn_at(registry_worker, stats::Statistics::run(std::move(statistics)));

  // 6. Every connection entry, without network contact. Verification of
  // the whole file has refused these already; kept for the context text.
  for (std::size_t i = 0; i < config.server.connections.size(); ++i) {
    const auto& connection = config.server.connections[i];
    if (auto checked = connection.verify(); !checked) {
      co_return std::unexpected(connection_invalid(i + 1, connection, checked.error()));
    }
  }

  // 7, 8. Known user/database pairs and the users' registry.
  auto known_pairs = config.known_user_db_pairs();
  auto users = config.authentication();
  if (!users) {
    co_return std::unexpected(app_error(AppErrorKind::PrepareUsers, "Prepare users authentications", users.error()));
  }

  // 9. SIGUSR1: caught since the program's start; reloads from now on.
  auto reload = set_sig_user1_handling(config_path, shutdown_rx, signals::Caught::install(SIGUSR1),
                                       std::move(reserve));
  if (!reload) co_return std::unexpected(std::move(reload.error()));

  // 10. The pool: the one step that waits (for the primary and the initial
  // connections). A shutdown requested meanwhile ends the start-up with
  // success instead of waiting for a primary that may never be found.
  auto pool_setup = rt::spawn(servers_pool::pool::manage_pool(
      config.server, config.servers_retry_back_off, shutdown_rx, std::move(reload->pool), backends,
      config.relay_mode == config::RelayMode::LoadBalancer));
  ShutdownReceiver setup_shutdown = shutdown_rx;
  auto first = co_await rt::select(rt::joined(pool_setup), rt::changed(setup_shutdown));
  if (first.index() == 1) {
    pool_setup.abort();
    co_return std::expected<void, AppError>{};
  }
  auto joined_setup = std::move(std::get<0>(first));
  if (!joined_setup) co_return std::unexpected(abnormal_end(joined_setup.error()));
  if (!*joined_setup) {
    // The pool's own wait for a primary may see the shutdown first: the
    // same request, the same success.
    if (joined_setup->error().kind == servers_pool::pool::PoolSetupErrorKind::Shutdown) {
      co_return std::expected<void, AppError>{};
    }
    co_return std::unexpected(app_error(AppErrorKind::InitPool, "Initializing connection pool", joined_setup->error()));
  }
  auto [pool_handler, pool_task] = std::move(**joined_setup);

  // 11. The control server; it binds inside its task, so a control address
  // in use shows in the final wait.
  auto controls = rt::spawn(control_task(config.control_address,
                                         control::Service(std::move(snapshot), std::move(terminate_tx))));

  // 12. Client TLS.
  std::optional<config::tls_server::TlsServerOptions> tls;
  if (config.tls) {
    auto build = [tls_config = *config.tls] { return config::tls_server::TlsServerOptions::try_from(tls_config); };
    auto built = co_await rt::spawn_blocking(std::move(build));
    if (!built) {
      co_return std::unexpected(app_error(AppErrorKind::TlsAcceptor, "Unable to build a TLS acceptor", built.error()));
    }
    tls = std::move(*built);
  }

  // 13, 14. The listener, and its accept task, which binds.
  incoming_helper::IncomingManagerBuilder listener(
      std::move(pool_handler), std::move(clients), *arena, config::engine_relay_mode(config.relay_mode),
      std::move(*users), shutdown_rx, config.accept_clients_no_backends, config.client_wait_limit,
      std::move(known_pairs), std::move(tls));
  listener.handshake_limit(config.handshake_limit);
  listener.run_relay(relay_helper::engine_relay());
  auto accept_task = rt::spawn_at(registry_worker, incoming_helper::IncomingManager::dispatch(
      std::move(listener).build(), config.listening_address, std::move(reload->listener)));

  // 15. The first watched task to end decides.
  auto ended = co_await rt::select(rt::joined(controls), rt::joined(stats_task), rt::joined(pool_task),
                                   rt::joined(accept_task));
  // The pool manager ends normally on shutdown, when the accept task stops
  // too, or once every pool handle is gone, which the accept task's own end
  // (a failure, say) brings about: that end, not the pool's, decides.
  if (ended.index() == 2 && std::get<2>(ended) && *std::get<2>(ended)) {
    auto accept_end = co_await accept_task.join();
    if (!accept_end) co_return std::unexpected(abnormal_end(accept_end.error()));
    if (!*accept_end) {
      auto& error = accept_end->error();
      co_return std::unexpected(AppError(AppErrorKind::Accept, error.message, error.source));
    }
  }
  if (ended.index() == 3) {
    auto& accept_end = std::get<3>(ended);
    if (!accept_end) co_return std::unexpected(abnormal_end(accept_end.error()));
    if (!*accept_end) {
      auto& error = accept_end->error();
      co_return std::unexpected(AppError(AppErrorKind::Accept, error.message, error.source));
    }
  } else if (ended.index() == 0) {
    auto& control_end = std::get<0>(ended);
    if (!control_end) co_return std::unexpected(abnormal_end(control_end.error()));
    // The server has no normal end: its result is always an error.
    co_return std::unexpected(std::move(control_end->error()));
  }
  if (ended.index() == 1) {
    auto& stats_end = std::get<1>(ended);
    if (!stats_end) co_return std::unexpected(abnormal_end(stats_end.error()));
  } else if (ended.index() == 2) {
    auto& pool_end = std::get<2>(ended);
    if (!pool_end) co_return std::unexpected(abnormal_end(pool_end.error()));
    // The pool stopped because its cluster back end could not be built
    // again: the pooler cannot serve, and that is no success.
    if (!*pool_end) co_return std::unexpected(pool_failed(pool_end->error()));
  }
  if (ended.index() != 2) {
    // A normal end: the pool's orderly stop is waited for, without a limit.
    auto pool_end = co_await pool_task.join();
    if (!pool_end) {
      LOG_ERROR(kTarget, "Servers pool task spawn failed: {}", describe_join_error(pool_task.id(), pool_end.error()));
    } else if (!*pool_end) {
      LOG_ERROR(kTarget, "Servers pool stopped: {}", base::chain_form(pool_end->error()));
    }
  }
  co_return std::expected<void, AppError>{};
}

}  // namespace dunvo
