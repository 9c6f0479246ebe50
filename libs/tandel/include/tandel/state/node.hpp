#pragma once
// The node-level half of the replicated-log state machine: the node's log
// buffer, its commit and applied indexes and its view of the cluster; turns
// each received batch and each tick into replies, log changes and leader
// changes. Plain synchronous functions: the caller passes the time in.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/error.hpp"
#include "tandel/base.hpp"
#include "tandel/cluster/commands.hpp"
#include "tandel/rpc.hpp"
#include "tandel/state/cluster.hpp"
#include "tandel/state/config.hpp"
#include "tandel/state/leader.hpp"
#include "tandel/state/log_buffer.hpp"
#include "unix_ts/timestamp.hpp"

namespace tandel::state::node {

using unix_ts::Timestamp;

enum class StateErrorKind { LogBufferError, NodeNotInCluster, ListenerNode, NotLeader };
struct StateError : ::base::Error<StateErrorKind> {
  using ::base::Error<StateErrorKind>::Error;
  base::NodeId id = 0;                            // NodeNotInCluster, ListenerNode
  std::optional<log_buffer::LogError> log_error;  // LogBufferError: its source

  // The variant with its field by name: "NodeNotInCluster { id: NodeId(7) }",
  // "LogBufferError { source: LogNotFound { ... } }", "NotLeader".
  std::string debug() const;
};
StateError log_buffer_error(const log_buffer::LogError& source);  // "log buffer error"
StateError node_not_in_cluster(base::NodeId id);                  // "node #{} not in cluster"
StateError listener_node(base::NodeId id);                        // "node #{} is listener"
StateError not_leader();                                          // "current node is not leader node"
// "StateError :: NotLeader", ...
std::string_view description(StateErrorKind kind) noexcept;

// Messages a step produces, before they join the outgoing list.
using StepList = boost::container::small_vector<rpc::Rpc, 16>;
// Leadership changes of one step.
using ChangeList = boost::container::small_vector<leader::LeaderChange, 8>;

// What one received batch did to the log.
struct BatchSummary {
  std::optional<base::LogIndex> replaced_from;  // lowest index whose entry was replaced
  base::LogIndex lowest_stored = 0;             // 0 when nothing was stored
  std::uint64_t stored = 0;
  friend bool operator==(const BatchSummary&, const BatchSummary&) = default;
};

class NodeState {
 public:
  cluster::ClusterState cluster;
  log_buffer::LogBuffer logs;
  base::NodeId id = 0;
  base::LogIndex commit_index = 0;
  base::LogIndex applied_index = 0;
  Timestamp last_sent;
  bool listener = true;  // a non-voting node; cleared for a database node with a port

  static NodeState create(config::Config config, base::NodeId id, Timestamp now, base::Term term,
                          base::LogIndex applied_index, log_buffer::LogBuffer logs);

  // The leader, or the one remembered while pre-voting; 0 when none.
  base::NodeId current_leader() const noexcept { return cluster.leader.current(); }
  bool is_leader() const noexcept { return current_leader() == id && id != 0; }

  // Appends an entry to the leader's own log.
  std::expected<::tandel::cluster::commands::LogId, StateError> push_log(logs::ClusterLog payload);
  // Takes `leader` as the leader; a member that exists and votes only.
  std::expected<void, StateError> set_leader(Timestamp now, base::NodeId leader);

  // One received batch, grouped by sender as the transport sorted it.
  BatchSummary handle_rpc(Timestamp now, std::span<const rpc::Message> batch, std::vector<rpc::Rpc>& out,
                          ChangeList& changes);
  // One message through the cluster state; what to send in return, if anything.
  std::optional<rpc::Rpc> rpc(Timestamp now, base::NodeId sender, base::NodeId sender_leader,
                              const rpc::Rpc& message, ChangeList& changes);
  // This step's own messages, counted as if received from this node.
  void process_rpc(Timestamp now, StepList& step, ChangeList& changes);
  // The periodic checks, after every transport event.
  void handle_timer(Timestamp now, std::vector<rpc::Rpc>& out, ChangeList& changes);

 private:
  struct Stored {
    rpc::Rpc reply;
    std::optional<base::LogIndex> stored;  // the index written, when one was
    bool replaced = false;
  };
  std::optional<Stored> store_entry(const rpc::Rpc::AppendEntry& entry);
  rpc::Rpc answer_pre_vote(Timestamp now, base::NodeId sender) const;
  void send(StepList& step, rpc::Rpc message, bool quiet = false);
  void start_election(StepList& step, ChangeList& changes);
  void finish_step(Timestamp now, StepList& step, std::vector<rpc::Rpc>& out, ChangeList& changes);
};

}  // namespace tandel::state::node
