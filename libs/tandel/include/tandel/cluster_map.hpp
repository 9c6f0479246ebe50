#pragma once
// Who leads, and every member's record. Each holder keeps its own copy.
#include <map>

#include "tandel/base.hpp"
#include "tandel/node.hpp"

namespace tandel::cluster::events {
struct Event;
}

namespace tandel::cluster_map {

struct ClusterMap {
  base::NodeId leader = 0;                          // 0: no known leader
  std::map<base::NodeId, node::NodeAddress> nodes;  // key == record id

  // Follows one event of the listener node: member records stored or
  // removed, the leader set or cleared. Other events change nothing.
  void apply_event(const cluster::events::Event& event);

  friend bool operator==(const ClusterMap&, const ClusterMap&) = default;
};

}  // namespace tandel::cluster_map
