/*
 * Turns SIGUSR1 notifications into configuration reloads and passes the results to the listener
 * and the pool through two channels. set_sig_user1_handling makes the channels and spawns one
 * loop, which owns both senders and the arena reserve; its caller gets the receivers. The loop
 * awaits usr1_handler before it looks at the next event, so its reloads never overlap. Within a
 * reload, file access and TLS setup run on a blocking thread, then come the checks that can refuse
 * the result, and only then the hand-over. A failure at any check is logged and leaves the running
 * settings in force.
 */
#include "dunvo/reload.hpp"

#include "dunvo/arena_reserve.hpp"

#include <fmt/format.h>

#include "base/escape.hpp"
#include "base/log.hpp"
#include "metrics_collector/helper.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "yaml_strict/document.hpp"

namespace dunvo {

namespace {

constexpr std::string_view kReloadTarget = "dunvo";

using servers_pool::pool::ConfigUpdate;
using PoolSender = rt::mpsc::Sender<ConfigUpdate>;
using ListenerSender = rt::mpsc::Sender<ListenerUpdate>;

// What the blocking part of a reload builds: everything that reads files.
struct Built {
  config::Config config;
  servers_pool::config::tls::TlsClientOptions tls_connector;
  // Keyed by user name and database; a connection without TLS settings of its own has no entry
  // here.
  std::map<std::pair<std::string, std::string>, servers_pool::config::tls::TlsClientOptions> connections_tls;
  std::optional<config::tls_server::TlsServerOptions> tls;
};

// A failure, already in its log form.
using Step = std::expected<Built, std::string>;

// Stops at the first failure and returns it as finished log text. It reads files synchronously, so
// it must stay off the async workers; usr1_handler runs it through spawn_blocking.
Step build(const std::filesystem::path& path) {
  const std::string shown = path_text(path);
  auto text = yaml_strict::read_file(path);
  // A read failure is converted to the same error type as a parse failure, so one check below
  // covers both.
  std::expected<config::Config, config::Error> loaded =
      text ? config::Config::load_from_str(*text) : std::unexpected(config::read_config_error(text.error()));
  if (!loaded) {
    return std::unexpected(base::chain_form(fmt::format("Can't load configuration file {}", shown),
                                            loaded.error().as_source()));
  }
  if (auto verified = loaded->verify(); !verified) {
    return std::unexpected(base::chain_form(fmt::format("Configuration file {} is inconsistent", shown),
                                            verified.error().as_source()));
  }
  // Must come before the move into built, which leaves loaded without its configuration; from
  // there on the code reads built.config.
  auto global_tls = loaded->server.global.tls_client.init();
  if (!global_tls) return std::unexpected(base::chain_form(global_tls.error()));
  Built built{std::move(*loaded), std::move(*global_tls), {}, std::nullopt};
  for (const auto& connection : built.config.server.connections) {
    if (!connection.tls_client) continue;
    auto options = connection.tls_client->init();
    if (!options) {
      return std::unexpected(base::chain_form(
          fmt::format("Setting up TLS for connection user {}, db {}", base::escape::c_quoted(connection.username),
                      base::escape::c_quoted(connection.database_or_user())),
          options.error().as_source()));
    }
    // Two connections with the same user and database share one key, and the later one's options
    // replace the earlier one's.
    built.connections_tls.insert_or_assign({connection.username, connection.database_or_user()}, std::move(*options));
  }
  if (built.config.tls) {
    auto acceptor = config::tls_server::TlsServerOptions::try_from(*built.config.tls);
    if (!acceptor) {
      return std::unexpected(base::chain_form("Unable to build a TLS acceptor", acceptor.error().as_source()));
    }
    built.tls = std::move(*acceptor);
  }
  return built;
}

// Waits for a free slot; a receiver that has gone takes nothing, silently.
template <class T>
rt::Task<void> hand_over(rt::mpsc::Sender<T>& tx, T update) {
  (void)co_await tx.send(std::move(update));
}

// The parameters are taken by value so that they live in the coroutine frame: usr1_handler
// receives references to the senders and the reserve, and these must stay valid across its
// suspensions. Shutdown is looked at between reloads, not during one.
rt::Task<void> reload_loop(std::filesystem::path path, ShutdownReceiver shutdown, std::shared_ptr<rt::Notify> usr1,
                           PoolSender pool_tx, ListenerSender listener_tx, ArenaReserve reserve) {
  for (;;) {
    auto event = co_await rt::select(rt::changed(shutdown), rt::notified(*usr1));
    // A change, or the sender gone: the program is stopping.
    if (event.index() == 0) break;
    co_await usr1_handler(path, pool_tx, listener_tx, reserve);
  }
  // Dropping the senders closes both update channels.
}

}  // namespace

// For messages only, since the conversion may lose bytes; the file itself is opened through the
// original path.
std::string path_text(const std::filesystem::path& path) { return base::escape::lossy_utf8(path.native()); }

// Takes the outcome of installing the signal handler, not just a success, so a failed installation
// is reported here and no task is started.
std::expected<ReloadReceivers, AppError> set_sig_user1_handling(
    std::filesystem::path config_path, ShutdownReceiver shutdown,
    const std::expected<std::shared_ptr<signals::Caught>, base::IoError>& usr1, ArenaReserve reserve) {
  // One slot per channel holds an update until its receiver reads it. If neither receiver is
  // reading, a first reload fills both slots and completes; a second one waits at the listener
  // hand-over, before it touches the reserve or the pool.
  auto [pool_tx, pool_rx] = rt::mpsc::channel<ConfigUpdate>(1);
  auto [listener_tx, listener_rx] = rt::mpsc::channel<ListenerUpdate>(1);
  if (!usr1) return std::unexpected(app_error(AppErrorKind::Sigusr1, "Unable to set up a SIGUSR1 handler", usr1.error()));
  // Each call of notifications() spawns a task that feeds the returned Notify, so it is called
  // once here and not per reload.
  rt::spawn(reload_loop(std::move(config_path), std::move(shutdown), (*usr1)->notifications(), std::move(pool_tx),
                        std::move(listener_tx), std::move(reserve)));
  return ReloadReceivers{std::move(pool_rx), std::move(listener_rx)};
}

rt::Task<void> usr1_handler(std::filesystem::path config_path, PoolSender& pool_tx, ListenerSender& listener_tx,
                            ArenaReserve& reserve) {
  // The job carries its own copy of the path, because config_path is still needed for the log
  // messages after it.
  auto job = [path = config_path] { return build(path); };
  Step built = co_await rt::spawn_blocking(std::move(job));
  if (!built) {
    LOG_ERROR(kReloadTarget, "{}", built.error());
    co_return;
  }
  config::Config& cfg = built->config;
  // The arena is made at start: pools it cannot serve, with the backends
  // the pools in force keep open, are refused before anything changes.
  if (auto admitted = reserve.admits(cfg); !admitted) {
    LOG_ERROR(kReloadTarget, "{}",
              base::chain_form(fmt::format("Configuration file {} is refused", path_text(config_path)),
                               base::make_source(admitted.error())));
    co_return;
  }
  LOG_INFO(kReloadTarget, "Reloaded configuration file {}", path_text(config_path));

  // The last step that can refuse the reload, so it stays ahead of the metrics change and both
  // hand-overs.
  auto users = cfg.authentication();
  if (!users) {
    LOG_ERROR(kReloadTarget, "{}", base::chain_form("Prepare users authentications", users.error().as_source()));
    co_return;
  }

  if (cfg.collector_address) metrics_collector::helper::set_collector_address(*cfg.collector_address);
  metrics_collector::helper::reset_senders();

  // The TLS options and the user registry are moved, but cfg must stay whole: reserve.keep and the
  // pool update still read it.
  ListenerUpdate listener{.listening_address = cfg.listening_address,
                          .client_wait_limit = cfg.client_wait_limit,
                          .tls = std::move(built->tls),
                          .users_authentication = std::move(*users),
                          .known_user_db_pairs = cfg.known_user_db_pairs(),
                          .accept_clients_no_backends = cfg.accept_clients_no_backends,
                          .relay_mode = config::engine_relay_mode(cfg.relay_mode),
                          .handshake_limit = cfg.handshake_limit};
  co_await hand_over(listener_tx, std::move(listener));
  // Before the pool may open more backends. A pair whose `max` went down
  // keeps its old share while its backends beyond the new size may be open.
  reserve.keep(cfg);
  // Moves the server section out of cfg, so it has to follow known_user_db_pairs() and
  // reserve.keep(cfg).
  ConfigUpdate pool{std::move(cfg.server), std::move(built->tls_connector), cfg.servers_retry_back_off,
                    std::move(built->connections_tls), cfg.relay_mode == config::RelayMode::LoadBalancer};
  co_await hand_over(pool_tx, std::move(pool));
}

}  // namespace dunvo
