/*
 * Serves backends for one user and database from a primary and a map of replicas keyed by address.
 * A request pops an idle backend from an instance, a finished one comes back through put_tx_ and
 * is matched to its instance by address, and the enqueue methods start new logins. put_tx_ is also
 * the on/off switch: once disable or terminate has cleared it, nothing is enqueued and returned
 * backends are dropped. switch_over changes which instance is the primary and then fills it again.
 */
#include "servers_pool/server/server.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "servers_pool/server/reset.hpp"

namespace servers_pool::server {

namespace {
constexpr std::string_view kTarget = "servers_pool::server";
}

std::string_view backend_type_name(BackendType type) noexcept {
  return type == BackendType::Replica ? "Replica" : "Master";
}

// make_instance reads settings, slot_freed_ and put_tx_, so the class has to declare these before
// master, whatever the order written here. user_ and database_ read the member settings, because
// the parameter settings_ has been moved from by then.
Server::Server(server_address::ServerAddress master_address, const std::optional<ReplicaSet>& replica_addresses,
               settings::ServerSettings settings_, stats::BackendsManager stats,
               pool::PutSender put_tx, cluster::up_down_reporter::UpDownReporter up_down_reporter_,
               std::shared_ptr<rt::Notify> slot_freed)
    : slot_freed_(std::move(slot_freed)),
      put_tx_(std::move(put_tx)),
      settings(std::move(settings_)),
      master(make_instance(master_address)),
      replicas(detail::make_ordered_map<server_address::ServerAddress, instance::ServerInstance>(
          replica_addresses ? replica_addresses->size() : 0)),
      up_down_reporter(std::move(up_down_reporter_)),
      stats_(std::move(stats)),
      id_(server_id::ServerId::next()),
      user_(settings.user()),
      database_(settings.database()) {
  if (replica_addresses) {
    for (const auto& address : *replica_addresses) replicas.try_emplace(address, make_instance(address));
  }
}

// Written by hand because the cursor is an atomic, which can't be moved: its value is copied
// instead.
Server::Server(Server&& other) noexcept
    : slot_freed_(std::move(other.slot_freed_)),
      put_tx_(std::move(other.put_tx_)),
      settings(std::move(other.settings)),
      master(std::move(other.master)),
      replicas(std::move(other.replicas)),
      up_down_reporter(std::move(other.up_down_reporter)),
      stats_(std::move(other.stats_)),
      replica_cursor_(other.replica_cursor_.load(std::memory_order_relaxed)),
      id_(other.id_),
      user_(std::move(other.user_)),
      database_(std::move(other.database_)) {
  // A moved-from holder may still test as set. The reset makes the source read as disabled, so its
  // enqueue methods and return_back do nothing.
  other.put_tx_.reset();
}

Server& Server::operator=(Server&& other) noexcept {
  // Without this test a self-assignment would clear the server's own put_tx_ further down.
  if (this != &other) {
    slot_freed_ = std::move(other.slot_freed_);
    settings = std::move(other.settings);
    master = std::move(other.master);
    replicas = std::move(other.replicas);
    up_down_reporter = std::move(other.up_down_reporter);
    stats_ = std::move(other.stats_);
    put_tx_ = std::move(other.put_tx_);
    other.put_tx_.reset();
    replica_cursor_.store(other.replica_cursor_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    id_ = other.id_;
    user_ = std::move(other.user_);
    database_ = std::move(other.database_);
  }
  return *this;
}

// The primary and the replicas are built alike, which lets switch_over move an instance from one
// role to the other without rebuilding it.
instance::ServerInstance Server::make_instance(const server_address::ServerAddress& address) const {
  return instance::ServerInstance(address, settings.connection_cfg().backends.initial,
                                  settings.global().heart_beat_interval,
                                  instance::ServerInstance::instance_name(address), slot_freed_, put_tx_);
}

// Dereferences put_tx_, so a caller must know that it is set; both enqueue methods return early
// when it isn't.
instance::Companions Server::companions() const {
  return instance::Companions{
      .put_tx = *put_tx_,
      .up_down_reporter = up_down_reporter,
      .stats = stats_,
      .settings = settings,
      .server_id = id_,
  };
}

// Brings the map to the new list while keeping the instances that stay. With A and B held and B
// and C asked for, B moves over with its backends, C is made new and A is terminated. No list at
// all terminates every replica.
void Server::update_replicas(const std::optional<ReplicaSet>& addresses) {
  if (!addresses && replicas.empty()) return;
  if (!addresses) {
    for (auto it = replicas.begin(); it != replicas.end(); ++it) std::move(it.value()).terminate();
    replicas.clear();
    return;
  }
  auto next = detail::make_ordered_map<server_address::ServerAddress, instance::ServerInstance>(addresses->size());
  for (const auto& address : *addresses) {
    if (auto it = replicas.find(address); it != replicas.end()) {
      next.try_emplace(address, std::move(it.value()));
      // Erasing the moved-from entry leaves only the unwanted replicas for the loop below. The
      // order this disturbs doesn't matter, since the whole map is replaced.
      replicas.unordered_erase(it);
    } else {
      next.try_emplace(address, make_instance(address));
    }
  }
  for (auto it = replicas.begin(); it != replicas.end(); ++it) std::move(it.value()).terminate();
  replicas = std::move(next);
}

// The abort handle travels through the attempts: a successful pop keeps it, a failed one gives it
// back in its error. When nothing can be popped the caller therefore gets its handle back.
std::expected<TakenBackend, rt::AbortHandle> Server::try_pop(bool for_replica, rt::AbortHandle client_abort) {
  if (for_replica && !replicas.empty()) {
    const std::size_t n = replicas.size();
    for (std::size_t attempt = 0; attempt < n; ++attempt) {
      // Round robin over a counter shared by all callers. With 3 replicas and the cursor at 7 a
      // lone call tries positions 1, 2 and 0. Calls running at once share the steps, so one of
      // them may meet a replica twice and miss another. Relaxed order is enough because the
      // counter guards no other data.
      const std::size_t k = replica_cursor_.fetch_add(1, std::memory_order_relaxed);
      auto it = replicas.nth(k % n);
      const auto& address = it.key();
      auto& replica = it.value();
      if (replica.down) {
        if (base::log::enabled(base::log::Level::Debug, kTarget)) {
          LOG_DEBUG(kTarget, "skip down address {}", address.debug_pretty());
        }
        continue;
      }
      auto popped = replica.try_pop(std::move(client_abort));
      if (popped) return TakenBackend{std::move(*popped), BackendType::Replica, for_replica};
      // Needed for the next round: the handle was moved into the failed pop.
      client_abort = std::move(popped.error());
    }
  }
  // Replica requests that found nothing end here too. They get a backend marked Master with
  // for_replica still true, so the receiver can tell what was asked from what was given.
  if (master.down) {
    LOG_DEBUG(kTarget, "master is down, skip");
    return std::unexpected(std::move(client_abort));
  }
  auto popped = master.try_pop(std::move(client_abort));
  if (!popped) return std::unexpected(std::move(popped.error()));
  return TakenBackend{std::move(*popped), BackendType::Master, for_replica};
}

// Returns how many connections were started. Without replicas the primary takes both shares.
rt::Task<std::size_t> Server::enqueue_connections(std::size_t master_count, std::size_t replica_count) {
  if (!put_tx_) co_return 0;
  const auto with = companions();
  if (replicas.empty()) co_return co_await master.enqueue_connections(master_count + replica_count, with);

  std::size_t started = 0;
  // The division rounds down but gives at least 1: 5 over 2 replicas asks each for 2, and 0 over 2
  // still asks each for 1.
  const std::size_t per_replica = std::max<std::size_t>(replica_count / replicas.size(), 1);
  // By address, not by position: the map must not be relied on across the
  // waits below.
  std::vector<server_address::ServerAddress> addresses;
  addresses.reserve(replicas.size());
  for (const auto& entry : replicas.values_container()) addresses.push_back(entry.first);
  for (const auto& address : addresses) {
    auto it = replicas.find(address);
    // A replica removed during an earlier wait is passed over.
    if (it == replicas.end()) continue;
    started += co_await it.value().enqueue_connections(per_replica, with);
  }
  started += co_await master.enqueue_connections(master_count, with);
  co_return started;
}

// Waits for the primary's call first, then for one replica after another, looking each up again as
// enqueue_connections does.
rt::Task<void> Server::enqueue_initial_connections() {
  if (!put_tx_) co_return;
  const auto with = companions();
  co_await master.enqueue_initial_connections(with);
  std::vector<server_address::ServerAddress> addresses;
  addresses.reserve(replicas.size());
  for (const auto& entry : replicas.values_container()) addresses.push_back(entry.first);
  for (const auto& address : addresses) {
    auto it = replicas.find(address);
    if (it == replicas.end()) continue;
    co_await it.value().enqueue_initial_connections(with);
  }
}

void Server::return_back(pool::Put put) {
  instance::ServerInstance* instance = nullptr;
  // The address decides, not the role at the time of the login. A backend of a former primary that
  // switch_over kept as a replica still finds its instance.
  if (put.backend.address == master.address()) {
    instance = &master;
  } else if (auto it = replicas.find(put.backend.address); it != replicas.end()) {
    instance = &it.value();
  }
  if (!instance) {
    LOG_DEBUG(kTarget, "Dropping connection made before the server switch");
    // put is held by value, so returning here releases the backend with it.
    return;
  }
  if (!put_tx_) return;
  instance->return_back(std::move(put), settings.global().inactive_timeout, *put_tx_);
}

// Clears the sender first, then disables the instances but keeps them and the map, unlike
// terminate, which gives them up.
void Server::disable() {
  put_tx_.reset();
  master.shared()->disable();
  for (auto it = replicas.begin(); it != replicas.end(); ++it) it.value().shared()->disable();
}

void Server::terminate() && {
  put_tx_.reset();
  std::move(master).terminate();
  for (auto it = replicas.begin(); it != replicas.end(); ++it) std::move(it.value()).terminate();
  replicas.clear();
}

// Asks the primary alone; backends of replicas don't count.
bool Server::has_connections() const {
  // One reading of the books: clients move backends between the idle queue
  // and the given-away books meanwhile.
  return master.shared()->settled_count() > 0;
}

// Makes address the primary. Without replicas the one instance is pointed at it and its
// connections are closed. With replicas the instances change places, and a replica already at that
// address is adopted with its backends.
rt::Task<void> Server::switch_over(server_address::ServerAddress address,
                                   cluster::up_down_reporter::UpDownReporter reporter) {
  LOG_DEBUG(kTarget, "Switching to {}", address);
  // Read before anything moves, since afterwards master may be another instance or have closed its
  // connections.
  const std::size_t in_use = master.active_connections();
  up_down_reporter = std::move(reporter);

  bool adopted = false;
  if (replicas.empty()) {
    master.set_address(address);
    master.close_connections();
  } else if (!(address == master.address())) {
    // The former primary stays as a replica under its old address, with its
    // backends and clients.
    instance::ServerInstance next = [&] {
      if (auto it = replicas.find(address); it != replicas.end()) {
        adopted = true;
        instance::ServerInstance found = std::move(it.value());
        // Taken out of the map so that the new primary isn't listed as a replica too.
        replicas.unordered_erase(it);
        return found;
      }
      return make_instance(address);
    }();
    // Copied while master still holds its instance; it becomes the key of the former primary.
    server_address::ServerAddress old_address = master.address();
    instance::ServerInstance old_master = std::move(master);
    master = std::move(next);
    replicas.insert_or_assign(std::move(old_address), std::move(old_master));
  }
  // With replicas and the same address nothing moves: a second instance for
  // the primary's address would catch none of its give-backs.

  const std::size_t wanted = std::max<std::size_t>(in_use, settings.connection_cfg().backends.initial);
  // Asks for as many as were in use, but no fewer than the initial number: 5 in use with an
  // initial 2 asks for 5. Remaining replicas are asked for one each despite the 0, as the share is
  // at least 1.
  std::size_t asked = co_await enqueue_connections(wanted, 0);
  // The backends of a replica that becomes the primary logged in to a
  // standby: what they were told is not what a fresh session of the new
  // primary is told, and new clients are told the pair's values from a
  // login. With none under way, one is made when the instance has room.
  // A full one restores the backend idle longest instead: after "RESET
  // ALL" on the promoted server its values are a fresh session's, and no
  // connection is added that a role's connection limit could refuse while
  // a closed one's server process is still going.
  if (adopted && active() && master.shared()->attempts_count() == 0) {
    const std::size_t max = settings.connection_cfg().backends.max;
    if (master.connections_count() < max) {
      asked += co_await master.enqueue_connections(1, companions());
    } else if (auto oldest = master.shared()->take_longest_idle(master.shared())) {
      LOG_INFO(kTarget, "Restoring the settings of {}: its login was to a standby", oldest->display());
      // Published whole when it is back, as a login's values are.
      oldest->fresh = oldest->reported ? oldest->reported->names() : 0;
      oldest->fresh_from_login = true;
      // The task owns the backend from here. It sends only RESET ALL and returns the backend
      // through put_tx_; on a failure or timeout the backend is dropped instead.
      rt::spawn(reset::reset_task(std::move(*oldest), *put_tx_, reset::Plan{.rollback = false, .restore = true}));
    }
  }
  LOG_INFO(kTarget, "Enqueueing {} connections (user {}, db {}) to the new address {}", asked,
           c_strings::debug(user_.as_c_str()), c_strings::debug(database_.as_c_str()), address);
}

}  // namespace servers_pool::server
