#pragma once
// One node's view of the whole cluster: a record per member with the last
// status header it sent, the members gone silent, the database members whose
// health probe failed, the current term, the settings and the leadership.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "tandel/base.hpp"
#include "tandel/node.hpp"
#include "tandel/nodeset.hpp"
#include "tandel/rpc.hpp"
#include "tandel/state/config.hpp"
#include "tandel/state/leader.hpp"
#include "unix_ts/timestamp.hpp"

namespace tandel::state::cluster {

using unix_ts::Timestamp;

struct NodeStat {
  ::tandel::node::Node node;       // the member's last status header
  Timestamp last_seen;   // last datagram from it (own record: last timer step)
  bool listener = true;  // false for a voter
};

class ClusterState {
 public:
  leader::LeaderStatus leader;
  config::Config config;
  std::unordered_map<base::NodeId, NodeStat> nodes;
  nodeset::NodeSet missing;         // silent members, voters and listeners
  nodeset::NodeSet missing_voters;  // the voters among them
  nodeset::NodeSet probe_failures;  // database members whose probe failed
  base::Term term = 0;

  // The members whose record says voter.
  std::uint64_t voters() const noexcept;

  // Makes the member a listener, adding its record when absent.
  void add_listener(Timestamp now, base::NodeId id, base::LogIndex index);
  // Copies each sender's newest header into its record and refreshes the
  // missing sets.
  void update_missing(base::NodeId own, Timestamp now, std::span<const rpc::Message> batch);
  // The term, leadership and tallies after one message. `never_leader`, when
  // not 0, is an id never taken as leader (a listener's own id): a header or
  // tally naming it is logged and ignored. A term that would pass the largest
  // value is an invariant violation.
  std::optional<leader::LeaderChange> handle_rpc(Timestamp now, base::NodeId sender, base::NodeId sender_leader,
                                                 const rpc::Rpc& message, base::NodeId never_leader = 0);
  // The voter this node votes for.
  base::NodeId leader_candidate(base::NodeId own) const;
  // The member the leader should remove, if any.
  std::optional<base::NodeId> remove_candidate() const;
  // (commit index the replication rule allows, lowest index some member lacks)
  std::pair<base::LogIndex, base::LogIndex> applied_index() const;
};

// term + 1, or an invariant violation at the top of the range.
base::Term next_term(base::Term term);

}  // namespace tandel::state::cluster
