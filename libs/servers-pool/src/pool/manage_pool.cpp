/*
 * Starts the pool: finds the primary, makes a server for each configured connection and hands them
 * to a PoolManager that runs in a task of its own. manage_pool builds the cluster back end from
 * the config, and manage_pool_on does the rest on a cluster it is given. The caller gets the
 * handle and the manager's task, joined by the take channel, the version watch, the
 * writable-statement channel and shared counters. Takes travel from the handle to the manager, and
 * backends reach it as puts. Errors on the way return before the manager is spawned.
 */
#include <utility>

#include "base/log.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "servers_pool/server/settings.hpp"

namespace servers_pool::pool {

namespace {
constexpr std::string_view kManageTarget = "servers_pool::pool";
// Ten takes may sit unread; the eleventh finds the channel full, and PoolHandler then waits for
// room instead of failing.
constexpr std::size_t kTakeChannelCapacity = 10;
}  // namespace

rt::Task<ManagePoolResult> manage_pool(config::ServerConfig server, back_off::BackOffConfig back_off,
                                       ShutdownReceiver shutdown, ConfigUpdateReceiver config_rx,
                                       stats::BackendsManager backends_manager, bool load_balancer) {
  auto cluster = co_await cluster::Cluster::init(server.global.cluster);
  if (!cluster) co_return std::unexpected(cluster_error(cluster.error()));
  co_return co_await manage_pool_on(std::move(*cluster), std::move(server), std::move(back_off), std::move(shutdown),
                                    std::move(config_rx), std::move(backends_manager), load_balancer);
}

rt::Task<ManagePoolResult> manage_pool_on(cluster::Cluster cluster, config::ServerConfig server,
                                          back_off::BackOffConfig back_off, ShutdownReceiver shutdown,
                                          ConfigUpdateReceiver config_rx, stats::BackendsManager backends_manager,
                                          bool load_balancer) {
  auto [put_tx, put_rx] = rt::mpsc::unbounded<Put>();
  auto [take_tx, take_rx] = rt::mpsc::channel<Take>(kTakeChannelCapacity);
  auto [up_down_reporter, state_rx] = cluster::up_down_reporter::UpDownReporter::channel();
  std::map<PoolManager::ServerId, PoolManager::Server> servers;
  auto slot_freed = std::make_shared<rt::Notify>();

  // No time limit here: the pool cannot start without a primary. A shutdown
  // meanwhile ends the start-up.
  auto found = co_await master_unless_shutdown(cluster, shutdown);
  if (!found) co_return std::unexpected(shutdown_before_primary());
  auto master = std::move(*found);
  LOG_INFO(kManageTarget, "master node is {}", master);

  std::optional<cluster::ReplicaSet> replicas;
  if (load_balancer) {
    replicas = cluster.replicas();
    LOG_INFO(kManageTarget, "load balancer mode on. replica list: {}", cluster::replica_set_debug(replicas));
  }

  // Needed even when every connection brings its own TLS settings: a failure here ends the
  // start-up.
  auto global_tls = server.global.tls_client.init();
  if (!global_tls) co_return std::unexpected(global_tls_error(global_tls.error()));

  for (auto& connection : server.connections) {
    config::tls::TlsClientOptions tls;
    if (connection.tls_client) {
      auto own = connection.tls_client->init();
      if (!own) {
        co_return std::unexpected(connection_tls_error(connection.username, connection.database, own.error()));
      }
      tls = std::move(*own);
    } else {
      // Copied, not moved: later connections without TLS settings of their own need it too.
      tls = *global_tls;
    }
    server::settings::ServerSettings settings(server.global, connection, back_off, std::move(tls));
    PoolManager::Server pooled(master, replicas, std::move(settings), backends_manager, put_tx, up_down_reporter,
                               slot_freed);
    // The manager does not run yet, so backends put back meanwhile wait in the unbounded put
    // channel.
    co_await pooled.enqueue_initial_connections();
    const auto id = pooled.id();
    servers.emplace(id, std::move(pooled));
  }

  // Holds null until a backend that reports its server version is put back.
  auto [server_version_tx, server_version_rx] = rt::watch::channel<handler::ServerVersion>(nullptr);
  auto [writable_tx, writable_rx] = rt::mpsc::unbounded<std::int64_t>();

  handler::PoolHandler handle(std::move(take_tx), std::move(server_version_rx), std::move(writable_tx));

  // Built before the handle is moved out, since it shares the handle's atomics and route index.
  // The constructor publishes the first routes into that index, so they are there before the
  // caller gets the handle.
  PoolManager manager(PoolManager::Parts{
      .config = std::move(server.global),
      .cluster = std::move(cluster),
      .master = std::move(master),
      .put_rx = std::move(put_rx),
      .put_tx = std::move(put_tx),
      .take_rx = std::move(take_rx),
      .state_rx = std::move(state_rx),
      .servers = std::move(servers),
      .shutdown = std::move(shutdown),
      .config_rx = std::move(config_rx),
      .has_connections = handle.has_connections_atomic(),
      .waiting_takes = handle.waiting_takes_atomic(),
      .server_version_tx = std::move(server_version_tx),
      .writable_rx = std::move(writable_rx),
      .up_down_reporter = std::move(up_down_reporter),
      .queue_gauge = metrics_collector::helper::Gauge::register_("dunvo.queue"),
      .backends_manager = std::move(backends_manager),
      .load_balancer = load_balancer,
      .slot_freed = std::move(slot_freed),
      .fast_index = handle.fast_index(),
  });
  // Every client's take reaches it: not on the worker of the task that
  // builds the pool, which has work of its own.
  auto task = rt::spawn_balanced(PoolManager::run(std::move(manager)));
  co_return std::pair{std::move(handle), std::move(task)};
}

}  // namespace servers_pool::pool
