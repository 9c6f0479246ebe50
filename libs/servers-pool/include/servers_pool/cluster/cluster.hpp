#pragma once
// The cluster back end: where the pool learns which server is the primary,
// which are replicas, whether a take may go to a replica, and when any of
// that changes.
//
// The pool manager owns the one `Cluster` and uses it from its own task
// alone. The back end is chosen by the `server` section's cluster key: the
// fixed `address`, a Patroni cluster (`patroni`) or the in-house cluster
// (`pendrel`), beside the scripted back end that tests drive by hand. Back ends that follow a real cluster add an
// alternative to `Backend` and a case to each operation.
//
// Events are waited for as one source of the manager's `rt::select`
// (`event_source()`), so an unfinished wait is abandoned whenever another
// source wins and started afresh on the next round: every step that changes
// the back end while producing an event is done inside one `poll`, without a
// wait in between.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "rt/detail/wait.hpp"
#include "servers_pool/cluster/config.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/cluster/pendrel.hpp"
#include "servers_pool/cluster/event.hpp"
#include "servers_pool/cluster/scripted.hpp"
#include "servers_pool/server/server_address.hpp"
#include "servers_pool/statement_kind.hpp"

namespace servers_pool::cluster {

enum class ClusterInitErrorKind {
  Pendrel,   // "error starting pendrel"
  Scripted,  // "the scripted back end refused the settings" (tests)
};
using ClusterInitError = base::Error<ClusterInitErrorKind>;
// "ClusterInitError :: Pendrel".
std::string_view description(ClusterInitErrorKind kind) noexcept;

class Cluster {
 public:
  using ServerAddress = server::server_address::ServerAddress;

  // The primary is always this address; there are no replicas and no events.
  struct Address {
    ServerAddress address;
  };
  // The primary is the one node of a Patroni cluster whose REST interface
  // says so; `master()` searches for it and starts a down detector on it.
  struct Patroni {
    patroni::PatroniCluster config;
    // None until a search succeeds, and again after a down report.
    std::optional<ServerAddress> master;
    // The current primary's detector.
    std::optional<down_receiver::DownReceiver> down;
    // The replica list is to be reported once more: after a search, and
    // after a configuration update that changed the node set.
    bool replicas_pending = false;
  };
  // The in-house cluster, followed as a listener node (pendrel.hpp).
  using Pendrel = pendrel::Pendrel;
  using Backend = std::variant<Address, Patroni, Pendrel, scripted::ScriptedCluster>;

  explicit Cluster(Backend backend) : backend_(std::move(backend)) {}
  Cluster(Cluster&&) noexcept = default;
  Cluster& operator=(Cluster&&) noexcept = default;

  // Builds the back end that `config` names.
  static rt::Task<std::expected<Cluster, ClusterInitError>> init(const config::ClusterConfig& config);

  // Waits until the back end can name the current primary and returns it.
  // No time limit.
  rt::Task<ServerAddress> master();

  // The replica addresses, none when the back end has no notion of replicas.
  std::optional<ReplicaSet> replicas() const;

  // Whether a replica may serve a take of this kind: Readonly yes, Master
  // no, Statement only where the back end keeps a read-only statement set
  // that holds it.
  bool use_replica(const StatementKind& kind) const noexcept;
  // Whether `use_replica` can ever answer true for a Statement take: only
  // where the back end keeps a read-only statement set.
  bool may_send_statements_to_replicas() const noexcept;

  // A statement found to write; back ends that route statements never send
  // it to a replica again. The others ignore it.
  void report_writable_statement(std::int64_t query_id);

  // Whether waiting for an event makes sense at all: never for the fixed
  // address; for Patroni while a replica report is pending or a primary is
  // watched.
  bool can_produce_events() const noexcept;

  // Takes `config` into the running back end. True asks the pool to switch
  // over (find the primary again and move every server to it). An address
  // given a new address switches only when it differs. Every other pair
  // builds a new back end from `config`, which replaces this one and asks
  // for a switch-over; when that fails this one stays and the error comes
  // back. `current_master` is the pool's primary now, for back ends whose
  // answer depends on whether the new settings still hold it: a Patroni back
  // end given new nodes asks for a switch-over exactly when the current
  // primary is no longer among them, so that reloading an unchanged file
  // leaves the pool alone and a primary the file dropped is left.
  rt::Task<std::expected<bool, ClusterInitError>> update_config(const config::ClusterConfig& config,
                                                               const ServerAddress& current_master);

  // The next event, as an `rt::select` source (`wait_event` waits on it
  // alone). Only meaningful while `can_produce_events()`.
  struct EventSource {
    using result_type = ClusterEvent;
    Cluster* cluster;
    std::optional<ClusterEvent> poll(rt::detail::WaitNode& node);
    bool arm(rt::detail::WaitNode& node);
    void disarm(rt::detail::WaitNode& node) noexcept;
    // What a cancelled wait completes with before it throws (never seen).
    ClusterEvent cancelled_result() const { return ClusterEvent::terminated(); }
  };
  EventSource event_source() noexcept { return EventSource{this}; }
  rt::Task<ClusterEvent> wait_event();

  const Backend& backend() const noexcept { return backend_; }

 private:
  Backend backend_;
};

}  // namespace servers_pool::cluster
