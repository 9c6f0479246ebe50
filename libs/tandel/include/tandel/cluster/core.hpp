#pragma once
// The listener node's state apart from its sockets and channels: the
// replicated-log node state, the member map, the change of leader this node
// started and the stopped flag. The work of a step before its flush
// (building the node, applying committed entries, validating pushes, the
// cluster map) is done here synchronously, so that it is tested without
// sockets; events go into the caller's list in the order they happen.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tandel/base.hpp"
#include "tandel/cluster/commands.hpp"
#include "tandel/cluster/error.hpp"
#include "tandel/cluster/events.hpp"
#include "tandel/cluster_map.hpp"
#include "tandel/ip_addr.hpp"
#include "tandel/logs.hpp"
#include "tandel/state/node.hpp"
#include "unix_ts/timestamp.hpp"

namespace tandel::cluster::internal {

using unix_ts::Timestamp;
using Events = std::vector<events::Event>;

// A change of leader this node, as leader, has pushed: pending until its
// entry is applied here, then armed with a deadline.
struct ChangeLeader {
  base::NodeId id = 0;
  commands::LogId log;
  base::Term term = 0;
  std::optional<Timestamp> deadline;  // set once armed
};

// Why a join answer cannot start a node.
enum class StartErrorKind { NoEntries, EntriesNotConsecutive, AppliedPastLastEntry, NoOwnMember, LeaderRefused };
using StartError = ::base::Error<StartErrorKind>;

class Core {
 public:
  state::node::NodeState state;
  std::map<base::NodeId, node::NodeAddress> members;
  std::optional<ChangeLeader> change_leader;
  bool stopped = false;
  Timestamp last_auto_remove;
  // The join answer's settings: their remove-interval paces automatic
  // removal for the node's whole life.
  state::config::Config start_config;

  // Checks the join answer and builds the node from it: entries present,
  // consecutive and chained by prev_log_term, the applied index not past the
  // last entry, a member at `own_ip`, a leader the node state accepts.
  static std::expected<Core, StartError> build(commands::NewNode answer, const IpAddr& own_ip, Timestamp now);

  // What one transport event produced, before the flush: entries the leader
  // resends (queued first), the step's messages, and the cluster map when a
  // hello is to be answered (leader only).
  struct StepResult {
    std::vector<rpc::Rpc> replicated;
    std::vector<rpc::Rpc> outgoing;
    std::optional<cluster_map::ClusterMap> hello_answer;
    // The hello answer could not be queued: the step ended there.
    bool ended_early = false;
  };
  // Queues the hello answer; false ends the step before the application.
  using HelloSink = std::function<bool(const cluster_map::ClusterMap&)>;
  // One step for a batch of replication messages and system messages (both
  // empty for a tick): the change-leader time-out, the batch, the missing
  // sets' events, the leader's automatic removal and hello answer, the
  // application of committed entries, the leader's resending and the timer
  // step, with their events in that order.
  // With `answer_hello`, the answer goes there instead of into the result.
  StepResult step(Timestamp now, std::span<const rpc::Message> messages,
                  std::span<const rpc::SystemMessage> system, Events& events, const HelloSink& answer_hello = {});

  // Applies the entries that are now committed and compacts the buffer.
  void process_applied_index(Timestamp now, Events& events);
  // Validates a write against the member map and pushes it (a leader only).
  std::expected<commands::LogId, Error> push_log(logs::ClusterLog payload, Events& events);
  // The leader and the member records with the status each last sent.
  cluster_map::ClusterMap cluster_map() const;

 private:
  void apply(const state::log_buffer::Log& entry, Timestamp now, Events& events);
};

}  // namespace tandel::cluster::internal
