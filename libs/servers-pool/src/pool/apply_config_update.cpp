#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.hpp"
#include "base/log.hpp"
#include "pool/unless_shutdown.hpp"
#include "servers_pool/pool/pool_manager.hpp"
#include "servers_pool/server/settings.hpp"

namespace servers_pool::pool {

namespace {

constexpr std::string_view kApplyTarget = "servers_pool::pool";

std::string quoted_update_name(std::string_view bytes) { return base::escape::c_quoted(bytes); }

// The TLS settings of one connection: its own when the reload built some,
// else the section-wide ones.
config::tls::TlsClientOptions tls_for(const ConfigUpdate& update, std::string_view username,
                                      std::string_view database) {
  auto it = update.connections_tls.find({std::string(username), std::string(database)});
  return it != update.connections_tls.end() ? it->second : update.tls_connector;
}

}  // namespace

rt::Task<std::expected<void, PoolSetupError>> PoolManager::apply_config_update(ConfigUpdate update) {
  // The one step that can fail comes first: the cluster back end takes the
  // new settings, or refuses them and stays as it was. Only then does
  // anything else change, so that a refused update leaves the pool whole.
  auto updated = co_await unless_shutdown(cluster_.update_config(update.server.global.cluster, master_), shutdown_);
  // Stopping: the update is dropped, and the main loop sees the shutdown
  // next.
  if (!updated) co_return std::expected<void, PoolSetupError>{};
  auto& switch_needed = *updated;
  if (!switch_needed) co_return std::unexpected(cluster_error(switch_needed.error()));

  // From here on servers change: their routes go stale first, and new ones
  // are published once the update is whole.
  invalidate_routes();
  load_balancer_ = update.load_balancer;
  config_ = update.server.global;

  // First pass: keep, re-establish or add every connection of the new
  // section, in file order.
  std::vector<ServerId> added;
  for (const auto& connection : update.server.connections) {
    const std::string_view username = connection.username;
    const std::string_view database = connection.database_or_user();
    if (Server* found = find_server(username, database)) {
      const auto& current = found->settings.connection_cfg();
      if (current.password == connection.password && current.options == connection.options) {
        // The instances and their backends stay.
        found->settings.set_connection_cfg(connection);
        continue;
      }
      LOG_INFO(kApplyTarget, "Connections to user {}, db {} will be re-established", quoted_update_name(username), quoted_update_name(database));
      auto node = servers_.extract(found->id());
      retired_.insert(node.key());
      std::move(node.mapped()).terminate();
      reindex();
    }
    server::settings::ServerSettings settings(update.server.global, connection, update.back_off,
                                              tls_for(update, username, database));
    auto replicas = load_balancer_ ? cluster_.replicas() : std::nullopt;
    Server server(master_, std::move(replicas), std::move(settings), backends_manager_, put_tx_, up_down_reporter_,
                  slot_freed_);
    const ServerId id = server.id();
    added.push_back(id);
    servers_.emplace(id, std::move(server));
    reindex();
  }

  // Second pass: servers whose connection left the file.
  std::vector<ServerId> gone;
  for (const auto& [id, server] : servers_) {
    const bool kept = std::any_of(update.server.connections.begin(), update.server.connections.end(),
                                  [&](const config::connection::ServerConnectionCfg& c) {
                                    return c.username == server.user().view() &&
                                           c.database_or_user() == server.database().view();
                                  });
    if (!kept) gone.push_back(id);
  }
  for (const ServerId id : gone) {
    auto node = servers_.extract(id);
    retired_.insert(id);
    LOG_INFO(kApplyTarget, "Removing connection user {}, db {}", quoted_update_name(node.mapped().user().view()),
             quoted_update_name(node.mapped().database().view()));
    std::move(node.mapped()).terminate();
  }
  reindex();

  // Third pass: every server gets the new timings, back-off, TLS settings
  // and replica set. A server keeps the rate limiter it was made with.
  const auto replicas = load_balancer_ ? cluster_.replicas() : std::nullopt;
  for (auto& [id, server] : servers_) {
    const std::string username(server.user().view());
    const std::string database(server.database().view());
    auto& settings = server.settings;
    settings.set_global(update.server.global);
    settings.set_back_off(update.back_off);
    settings.set_tls_client(tls_for(update, username, database));
    server.update_replicas(replicas);
    LOG_INFO(kApplyTarget, "Applied new connection parameters for user {}, db {}", quoted_update_name(username), quoted_update_name(database));
  }

  publish_routes();
  if (*switch_needed) {
    // The switch-over opens primary connections for every server, the
    // added ones included.
    co_await switch_over();
    co_return std::expected<void, PoolSetupError>{};
  }
  for (const ServerId id : added) {
    if (auto it = servers_.find(id); it != servers_.end()) co_await it->second.enqueue_initial_connections();
  }
  co_return std::expected<void, PoolSetupError>{};
}

}  // namespace servers_pool::pool
