#pragma once
// The pool of one configured connection (one user name and database pair):
// its settings, the instance of the current primary ("master") and, when the
// cluster back end reports replicas, one instance per replica.
//
// The pool manager task owns every Server and is the only caller of these
// operations, one at a time. `try_pop` and `return_back` never wait; the
// operations that open connections start connection tasks and wait on no
// peer (each task resolves and registers on its own).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "c_strings/c_str.hpp"
#include "rt/task.hpp"
#include "servers_pool/cluster/up_down_reporter.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/detail/seeded_hash.hpp"
#include "servers_pool/server/instance.hpp"
#include "servers_pool/server/server_address.hpp"
#include "servers_pool/server/server_id.hpp"
#include "servers_pool/server/settings.hpp"
#include "stats/statistics.hpp"

namespace servers_pool::server {

using ReplicaSet = std::unordered_set<server_address::ServerAddress>;

// The kind of instance a taken backend came from.
enum class BackendType { Master, Replica };
// "Master" or "Replica".
std::string_view backend_type_name(BackendType type) noexcept;

// What a successful take hands over.
struct TakenBackend {
  // Already recorded among its instance's given-away backends.
  backend::Backend backend;
  // Replica when a replica instance served the take.
  BackendType backend_type = BackendType::Master;
  // The routing flag the take was made with.
  bool for_replica = false;
};

class Server {
 public:
  using ReplicaMap = detail::OrderedMap<server_address::ServerAddress, instance::ServerInstance>;

  // Makes the master instance and one instance per replica address (none
  // counts as an empty set); opens no connection. `slot_freed` (may be null)
  // hears of every backend or attempt of its instances that goes for good.
  Server(server_address::ServerAddress master, const std::optional<ReplicaSet>& replicas,
         settings::ServerSettings settings, stats::BackendsManager stats, pool::PutSender put_tx,
         cluster::up_down_reporter::UpDownReporter up_down_reporter,
         std::shared_ptr<rt::Notify> slot_freed = nullptr);
  Server(Server&& other) noexcept;
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() = default;

  server_id::ServerId id() const noexcept { return id_; }
  // The configured database, or the user name when none is configured.
  c_strings::CStr database() const noexcept { return database_.as_c_str(); }
  c_strings::CStr user() const noexcept { return user_.as_c_str(); }
  // False once disabled or terminated.
  bool active() const noexcept { return put_tx_.has_value(); }

  // Replaces the replica set: instances of addresses still present are kept
  // with everything they hold, new addresses get new instances (opening
  // nothing), the others are terminated.
  void update_replicas(const std::optional<ReplicaSet>& replicas);

  // A take. With `for_replica` the replicas are tried first, in rotation,
  // skipping down ones; then the master unless it is down. The handle comes
  // back when no idle backend was found.
  std::expected<TakenBackend, rt::AbortHandle> try_pop(bool for_replica, rt::AbortHandle client_abort);

  // Asks the instances for more connections (the master for `master_count`,
  // each replica for an even share of `replica_count` but at least 1, or the
  // master for both without replicas); returns the attempts started.
  rt::Task<std::size_t> enqueue_connections(std::size_t master_count, std::size_t replica_count);
  // The initial connections of every instance.
  rt::Task<void> enqueue_initial_connections();

  // A backend given back (or newly opened): dropped when its address is no
  // longer one of this server's or the server is disabled, otherwise taken
  // back by its instance. Never waits.
  void return_back(pool::Put put);

  // No more connections are opened and given-back backends are closed; idle
  // backends closed, attempts aborted; clients keep their backends.
  void disable();
  // Everything closed and every client holding a backend aborted.
  void terminate() &&;
  // The master instance holds a backend: given away, idle, under a check or
  // on its way between its collections.
  bool has_connections() const;

  // Moves the server to a new primary address and asks for as many
  // connections there as the old primary had in use or in the making (at
  // least the `initial` count).
  rt::Task<void> switch_over(server_address::ServerAddress address,
                             cluster::up_down_reporter::UpDownReporter up_down_reporter);

 private:
  // Before the instances, which are made with them.
  std::shared_ptr<rt::Notify> slot_freed_;
  std::optional<pool::PutSender> put_tx_;

 public:
  // Open to the pool manager's switch-over and configuration update.
  settings::ServerSettings settings;
  instance::ServerInstance master;
  ReplicaMap replicas;
  cluster::up_down_reporter::UpDownReporter up_down_reporter;

 private:
  instance::ServerInstance make_instance(const server_address::ServerAddress& address) const;
  instance::Companions companions() const;

  stats::BackendsManager stats_;
  std::atomic<std::size_t> replica_cursor_{0};
  server_id::ServerId id_;
  c_strings::CString user_;
  c_strings::CString database_;
};

}  // namespace servers_pool::server

template <>
struct fmt::formatter<servers_pool::server::BackendType> : fmt::formatter<std::string_view> {
  auto format(servers_pool::server::BackendType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(servers_pool::server::backend_type_name(t), ctx);
  }
};
