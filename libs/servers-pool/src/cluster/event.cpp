/*
 * Renders replica sets as text in the set's own iteration order: an empty set gives "{}", an
 * absent one "None".
 */
#include "servers_pool/cluster/event.hpp"

namespace servers_pool::cluster {

std::string replica_set_debug(const ReplicaSet& set) {
  std::string out = "{";
  bool first = true;
  for (const auto& address : set) {
    if (!first) out += ", ";
    first = false;
    out += address.debug();
  }
  out += '}';
  return out;
}

std::string replica_set_debug(const std::optional<ReplicaSet>& set) {
  if (!set) return "None";
  return "Some(" + replica_set_debug(*set) + ")";
}

}  // namespace servers_pool::cluster
