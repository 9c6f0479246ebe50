#pragma once
// What a cluster back end reports to the pool manager, and the set of
// replica addresses it hands out.
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "servers_pool/server/server_address.hpp"

namespace servers_pool::cluster {

using ReplicaSet = std::unordered_set<server::server_address::ServerAddress>;

// "{a, b}" with each address in its debug form, in the set's own order.
std::string replica_set_debug(const ReplicaSet& set);
// "None", or "Some({a, b})".
std::string replica_set_debug(const std::optional<ReplicaSet>& set);

class ClusterEvent {
 public:
  // The back end's source of information has ended; it must be built anew.
  struct Terminated {};
  // The current primary is down; the pool switches over.
  struct MasterDown {};
  // The replicas are now these.
  struct ReplicasChanged {
    ReplicaSet replicas;
  };
  using Value = std::variant<Terminated, MasterDown, ReplicasChanged>;

  ClusterEvent(Value value) : value_(std::move(value)) {}
  static ClusterEvent terminated() { return ClusterEvent(Terminated{}); }
  static ClusterEvent master_down() { return ClusterEvent(MasterDown{}); }
  static ClusterEvent replicas_changed(ReplicaSet replicas) { return ClusterEvent(ReplicasChanged{std::move(replicas)}); }

  const Value& value() const noexcept { return value_; }
  Value& value() noexcept { return value_; }

 private:
  Value value_;
};

}  // namespace servers_pool::cluster
