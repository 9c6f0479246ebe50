/*
 * Keeps one node's view of its cluster: who has gone silent, which term holds, who leads and how
 * far the log is replicated. update_missing takes in the headers of a batch, and handle_rpc then
 * applies single messages to the term and the leader state and returns the change to report, if
 * there is one. The candidate and index methods only read, so their answers are as fresh as the
 * headers stored in nodes. Listeners are in nodes but are left out of voters(), the base of
 * majorities.
 */
#include "tandel/state/cluster.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/log.hpp"
#include "tandel/invariant.hpp"

namespace tandel::state::cluster {
namespace {
constexpr const char* kTarget = "tandel::state::cluster";

// missing ∪ missing_varel of a header, each member once.
template <class F>
void for_each_reported(const ::tandel::node::Node& h, F&& f) {
  h.missing.for_each(f);
  h.missing_varel.for_each([&](base::NodeId id) {
    if (!h.missing.contains(id)) f(id);
  });
}
}  // namespace

// Throws instead of wrapping: handle_rpc drops messages with a lower term than its own, so peers
// would ignore a node that fell back to term 0.
base::Term next_term(base::Term term) {
  if (term == std::numeric_limits<base::Term>::max()) {
    throw InvariantViolation("term overflow: the term cannot rise past 4294967295");
  }
  return term + 1;
}

std::uint64_t ClusterState::voters() const noexcept {
  std::uint64_t n = 0;
  for (const auto& [id, stat] : nodes) n += stat.listener ? 0 : 1;
  return n;
}

// A known node only gets its listener flag set; its header and last_seen stay. A new one starts as
// seen now, which gives it a full node_timeout before update_missing reports it.
void ClusterState::add_listener(Timestamp now, base::NodeId id, base::LogIndex index) {
  if (auto it = nodes.find(id); it != nodes.end()) {
    it->second.listener = true;
    return;
  }
  NodeStat stat;
  stat.node.id = id;
  stat.node.commit_index = stat.node.applied_index = stat.node.minimum_index = index;
  stat.last_seen = now;
  stat.listener = true;
  nodes.emplace(id, std::move(stat));
}

// The last header in a run of one sender wins: for senders 3, 3, 5 node 3 keeps the second header.
// Senders that are not in nodes are skipped.
void ClusterState::update_missing(base::NodeId own, Timestamp now, std::span<const rpc::Message> batch) {
  for (std::size_t i = 0; i < batch.size();) {
    const base::NodeId sender = batch[i].header.id;
    std::size_t last = i;
    while (last + 1 < batch.size() && batch[last + 1].header.id == sender) ++last;
    if (auto it = nodes.find(sender); it != nodes.end()) {
      it->second.last_seen = now;
      it->second.node = batch[last].header;
      missing.remove(sender);
      missing_voters.remove(sender);
    }
    i = last + 1;
  }
  // Runs after the headers are taken in, so that a node just heard from is judged by its new
  // last_seen. One last seen at 100 with a node_timeout of 30 is missing from 130 on.
  for (const auto& [id, stat] : nodes) {
    if (id == own) continue;
    if (stat.last_seen + config.node_timeout <= now) {
      LOG_WARN(kTarget, "update_missing. timeout elapsed for @{}", id);
      missing.add(id);
      if (!stat.listener) missing_voters.add(id);
    }
  }
}

std::optional<leader::LeaderChange> ClusterState::handle_rpc(Timestamp now, base::NodeId sender,
                                                              base::NodeId sender_leader, const rpc::Rpc& message,
                                                              base::NodeId never_leader) {
  using leader::LeaderChange;
  const base::Term t = message.term();
  if (t < term) return std::nullopt;
  const bool rose = t > term;
  if (rose) {
    LOG_INFO(kTarget, "received greater term#{}", t);
    term = t;
  }

  std::optional<LeaderChange> provisional;
  const base::NodeId known = leader.current();
  // A leader named by a peer is taken over only when none is known or when a higher term names
  // another one.
  if (sender_leader != 0 && (known == 0 || (rose && sender_leader != known))) {
    if (sender_leader == never_leader) {
      LOG_WARN(kTarget, "node@{} is a listener and never leads: ignoring it as leader of node@{}", sender_leader, sender);
    } else {
      leader.set_leader(now, sender_leader, rose);
      LOG_INFO(kTarget, "received leader@{}", sender_leader);
      provisional = LeaderChange::LeaderElected{term, sender_leader};
    }
  }

  const base::NodeId current = leader.current();
  // Word from the leader itself renews its contact. Within the same term collected pre-votes stay;
  // a higher term sets the state to Leader and drops them.
  if (current != 0 && sender == current) {
    if (!rose) {
      if (auto* l = leader.get_if<leader::LeaderStatus::Leader>()) {
        l->contact = now;
      } else if (auto* p = leader.get_if<leader::LeaderStatus::PreVoting>(); p != nullptr && p->previous) {
        p->previous->first = now;
      }
    } else {
      leader.value = leader::LeaderStatus::Leader{now, sender};
    }
  }

  const std::uint64_t v = voters();
  if (message.is<rpc::Rpc::PreVote>() || message.is<rpc::Rpc::PreVoteReply>()) {
    const auto* reply = message.get_if<rpc::Rpc::PreVoteReply>();
    // Listeners never count towards a pre-vote majority. One may still
    // answer (a node that stopped voting before it applied that entry): its
    // answer neither counts nor starts pre-voting.
    if (const auto it = nodes.find(sender); reply != nullptr && it != nodes.end() && it->second.listener) {
      return provisional;
    }
    const bool granted = reply == nullptr || reply->granted;
    if (leader.pre_vote(now, v, sender, granted, rose)) {
      term = next_term(term);
      return LeaderChange::ElectionStarted{term};
    }
  } else if (const auto* vote = message.get_if<rpc::Rpc::LeaderVote>()) {
    const bool was_pre_voting = leader.get_if<leader::LeaderStatus::PreVoting>() != nullptr;
    // A higher term opens an empty count, so votes from an older election cannot add to it.
    if (rose) {
      leader.value = leader::LeaderStatus::Voting{leader::LeaderVoting{{}, {}, now}};
    } else if (leader.get_if<leader::LeaderStatus::Voting>() == nullptr) {
      return provisional;  // a vote outside an election is not counted
    }
    auto& voting = leader.get_if<leader::LeaderStatus::Voting>()->voting;
    if (auto elected = voting.vote(v, sender, vote->candidate)) {
      if (*elected == never_leader) {
        LOG_WARN(kTarget, "node@{} is a listener and never leads: ignoring its election", *elected);
        return provisional;
      }
      leader.value = leader::LeaderStatus::Leader{now, *elected};
      return LeaderChange::LeaderElected{term, *elected};
    }
    // Reported only if the node was pre-voting; the report makes NodeState::rpc cast a voter's own
    // vote.
    if (rose && was_pre_voting) return LeaderChange::ElectionStarted{term};
  }
  return provisional;
}

// Picks the voter with the highest commit index, then the highest id, among those with few
// complaints. A voter's set joins the nodes it reports with the nodes that report it, so a broken
// link counts against both ends, but once per peer. With nobody left it returns own.
base::NodeId ClusterState::leader_candidate(base::NodeId own) const {
  std::unordered_map<base::NodeId, nodeset::NodeSet> complaints;
  for (const auto& [id, stat] : nodes) {
    if (stat.listener) continue;
    auto& set = complaints[id];
    for_each_reported(stat.node, [&](base::NodeId r) { set.add(r); });
  }
  for (const auto& [reporter, stat] : nodes) {
    for_each_reported(stat.node, [&](base::NodeId y) {
      if (auto it = complaints.find(y); it != complaints.end()) it->second.add(reporter);
    });
  }
  const std::size_t n = nodes.size();
  // Half the nodes, rounded up, listeners included: with 5 nodes a set of 3 still passes and a set
  // of 4 rules the voter out.
  const std::size_t limit = n - n / 2;
  std::optional<std::pair<base::LogIndex, base::NodeId>> best;  // (commit index, id)
  for (const auto& [id, set] : complaints) {
    if (missing_voters.contains(id) || probe_failures.contains(id) || set.size() > limit) continue;
    const std::pair<base::LogIndex, base::NodeId> key{nodes.at(id).node.commit_index, id};
    if (!best || key > *best) best = key;
  }
  if (!best) {
    LOG_WARN(kTarget, "there is no leader candidate! voting for myself");
    return own;
  }
  return best->second;
}

std::optional<base::NodeId> ClusterState::remove_candidate() const {
  const std::uint64_t n = nodes.size();
  if (!config.autoremove_enabled || n <= std::max<std::uint64_t>(config.autoremove_minimum, 1)) return std::nullopt;
  std::unordered_map<base::NodeId, std::uint64_t> counts;
  for (const auto& [reporter, stat] : nodes) {
    for_each_reported(stat.node, [&](base::NodeId y) {
      if (nodes.contains(y)) ++counts[y];
    });
  }
  // Half the nodes, rounded down, but at least one report: 5 nodes need 2, 3 nodes need 1.
  const std::uint64_t threshold = std::max<std::uint64_t>(n / 2, 1);
  std::optional<std::pair<std::uint64_t, base::NodeId>> best;  // ties: the lowest id
  for (const auto& [id, count] : counts) {
    if (count < threshold) continue;
    if (!best || count > best->first || (count == best->first && id < best->second)) best = std::pair{count, id};
  }
  if (!best) return std::nullopt;
  return best->second;
}

// Returns the commit index that enough voters have reached, and the index after the lowest commit
// index of all nodes, listeners included.
std::pair<base::LogIndex, base::LogIndex> ClusterState::applied_index() const {
  std::vector<base::LogIndex> commits;
  base::LogIndex lowest = std::numeric_limits<base::LogIndex>::max();
  for (const auto& [id, stat] : nodes) {
    if (!stat.listener) commits.push_back(stat.node.commit_index);
    lowest = std::min(lowest, stat.node.commit_index);
  }
  const base::LogIndex lowest_missing =
      nodes.empty() ? 1 : (lowest == std::numeric_limits<base::LogIndex>::max() ? lowest : lowest + 1);
  if (commits.empty()) return {0, lowest_missing};
  std::sort(commits.begin(), commits.end(), std::greater<>());
  const std::uint64_t v = commits.size();
  const std::uint64_t required = config.quorum_replication ? v / 2 + 1 : std::min(config.replication_factor, v);
  // commits runs from high to low, so position required - 1 holds the highest index that at least
  // that many voters reached. For 9, 7, 4 a quorum needs 2 and gives 7; a replication factor of 3
  // gives 4.
  const base::LogIndex commit = required == 0 ? commits.front() : commits[required - 1];
  return {commit, lowest_missing};
}

}  // namespace tandel::state::cluster
