#pragma once
// Values exchanged with the cluster's REST API and the node's commands.
#include <vector>

#include "tandel/base.hpp"
#include "tandel/cluster_map.hpp"
#include "tandel/state/config.hpp"
#include "tandel/state/log.hpp"

namespace tandel::cluster::commands {

// An entry this node pushed into its own log.
struct LogId {
  base::LogIndex index = 0;
  base::Term term = 0;
  friend bool operator==(const LogId&, const LogId&) = default;
};

// The answer to a join request.
struct NewNode {
  base::NodeId node_id = 0;
  base::Term term = 0;
  base::LogIndex applied_index = 0;
  std::vector<state::log_buffer::Log> logs;
  cluster_map::ClusterMap map;
  state::config::Config config;
  friend bool operator==(const NewNode&, const NewNode&) = default;
};

// The answer to a cluster-information request: no member map.
struct ClusterInfo {
  base::Term term = 0;
  base::LogIndex applied_index = 0;
  std::vector<state::log_buffer::Log> logs;
  state::config::Config config;
  friend bool operator==(const ClusterInfo&, const ClusterInfo&) = default;
};

}  // namespace tandel::cluster::commands
