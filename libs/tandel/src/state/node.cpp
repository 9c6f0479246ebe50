/*
 * Turns received messages and timer ticks into outgoing messages, stored log entries and leader
 * changes. handle_rpc and handle_timer gather messages in a step list; finish_step first feeds
 * them back through rpc as if a peer had sent them, so that the node's own votes count, and then
 * moves them to the caller's out. Term and leader state live in cluster and entries in logs, while
 * commit_index is kept here and copied into the node's own header.
 */
#include "tandel/state/node.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tandel::state::node {
namespace {

constexpr const char* kTarget = "tandel::state::node";
constexpr const char* kClusterTarget = "tandel::state::cluster";
constexpr const char* kBufferTarget = "tandel::state::log_buffer";

using rpc::Rpc;
using LeaderStatus = leader::LeaderStatus;

// "from @3 heartbeat [term:2 ci:10 ai:10 leader:@3 missing=@5]"
std::string message_text(const rpc::Message& m) {
  std::string out = fmt::format("from @{} {} [term:{} ci:{} ai:{} leader:@{}", m.header.id, m.rpc.to_string(),
                                m.rpc.term(), m.header.commit_index, m.header.applied_index, m.header.leader);
  if (!m.header.missing.empty()) fmt::format_to(std::back_inserter(out), " missing=@{}", m.header.missing.to_string());
  out.push_back(']');
  return out;
}

}  // namespace

StateError log_buffer_error(const log_buffer::LogError& source) {
  StateError e(StateErrorKind::LogBufferError, "log buffer error", source.as_source());
  e.log_error = source;
  return e;
}
StateError node_not_in_cluster(base::NodeId id) {
  StateError e(StateErrorKind::NodeNotInCluster, fmt::format("node #{} not in cluster", id));
  e.id = id;
  return e;
}
StateError listener_node(base::NodeId id) {
  StateError e(StateErrorKind::ListenerNode, fmt::format("node #{} is listener", id));
  e.id = id;
  return e;
}
StateError not_leader() { return StateError(StateErrorKind::NotLeader, "current node is not leader node"); }

std::string_view description(StateErrorKind kind) noexcept {
  switch (kind) {
    case StateErrorKind::LogBufferError: return "StateError :: LogBufferError";
    case StateErrorKind::NodeNotInCluster: return "StateError :: NodeNotInCluster";
    case StateErrorKind::ListenerNode: return "StateError :: ListenerNode";
    case StateErrorKind::NotLeader: return "StateError :: NotLeader";
  }
  return "StateError";
}

std::string StateError::debug() const {
  switch (kind) {
    case StateErrorKind::LogBufferError:
      return fmt::format("LogBufferError {{ source: {} }}", log_error ? log_error->debug() : std::string());
    case StateErrorKind::NodeNotInCluster: return fmt::format("NodeNotInCluster {{ id: {} }}", base::node_id_debug(id));
    case StateErrorKind::ListenerNode: return fmt::format("ListenerNode {{ id: {} }}", base::node_id_debug(id));
    case StateErrorKind::NotLeader: return "NotLeader";
  }
  return "StateError";
}

// Starts the node as sole member and as a listener, so handle_timer starts no election for it. The
// flag is kept twice, here and in the node's own NodeStat, and both must agree because voters()
// reads only the latter.
NodeState NodeState::create(config::Config config, base::NodeId id, Timestamp now, base::Term term,
                            base::LogIndex applied_index, log_buffer::LogBuffer logs) {
  NodeState s;
  s.cluster.config = config;
  s.cluster.term = term;
  cluster::NodeStat own;
  own.node.id = id;
  own.node.commit_index = own.node.applied_index = applied_index;
  // Must be read before logs is moved into the state below.
  own.node.minimum_index = logs.min_index;
  own.last_seen = now;
  own.listener = true;
  s.cluster.nodes.emplace(id, std::move(own));
  s.logs = std::move(logs);
  s.id = id;
  s.commit_index = s.applied_index = applied_index;
  s.last_sent = now;
  s.listener = true;
  return s;
}

std::expected<::tandel::cluster::commands::LogId, StateError> NodeState::push_log(logs::ClusterLog payload) {
  if (!is_leader()) return std::unexpected(not_leader());
  // After entries were replaced as a follower the commit index may run ahead
  // of the buffer; the buffer's next index keeps it consecutive.
  const base::LogIndex index = logs.empty() ? commit_index + 1 : logs.last_index() + 1;
  DUNVO_LOG(Info, kTarget, "new log#{} added: {}", index, payload.to_string());
  const base::Term term = cluster.term;
  logs.entries.push_back(log_buffer::BufferedLog{std::nullopt, log_buffer::Log{index, term, logs.last_term(), std::move(payload)}});
  // A min_index of 0 means that no entry has set the start of the buffer yet.
  if (logs.min_index == 0) logs.min_index = logs.replicate_index = index;
  commit_index = std::max(commit_index, index);
  if (auto it = cluster.nodes.find(id); it != cluster.nodes.end()) it->second.node.commit_index = commit_index;
  return ::tandel::cluster::commands::LogId{index, term};
}

// Sets the leader directly, dropping pre-voting or voting in progress, without raising the term or
// reporting a change. An id that is 0, unknown or a listener is refused.
std::expected<void, StateError> NodeState::set_leader(Timestamp now, base::NodeId leader) {
  auto it = cluster.nodes.find(leader);
  if (leader == 0 || it == cluster.nodes.end()) return std::unexpected(node_not_in_cluster(leader));
  if (it->second.listener) return std::unexpected(listener_node(leader));
  cluster.leader.value = LeaderStatus::Leader{now, leader};
  if (auto own = cluster.nodes.find(id); own != cluster.nodes.end()) own->second.node.leader = leader;
  return {};
}

void NodeState::send(StepList& step, Rpc message, bool quiet) {
  if (quiet) {
    DUNVO_LOG(Debug, kTarget, "sending rpc {}", message.to_string());
  } else {
    DUNVO_LOG(Info, kTarget, "sending rpc {}", message.to_string());
  }
  step.push_back(std::move(message));
}

// Works through the batch in runs of one sender. update_missing comes first, so that each message
// is judged against fresh headers and contact times. The summary gives the number of stored
// entries, the lowest stored index and the lowest index where an entry was replaced.
BatchSummary NodeState::handle_rpc(Timestamp now, std::span<const rpc::Message> batch, std::vector<Rpc>& out,
                                   ChangeList& changes) {
  cluster.update_missing(id, now, batch);
  StepList step;
  BatchSummary summary;
  for (std::size_t i = 0; i < batch.size();) {
    const base::NodeId sender = batch[i].header.id;
    std::size_t end = i + 1;
    while (end < batch.size() && batch[end].header.id == sender) ++end;
    const std::span<const rpc::Message> run = batch.subspan(i, end - i);
    i = end;
    if (sender == id) continue;
    if (!cluster.nodes.contains(sender)) {
      DUNVO_LOG(Warn, kTarget, "node@{} not in cluster: ignore message", sender);
      continue;
    }
    for (const rpc::Message& m : run) {
      const bool heartbeat = m.rpc.is<Rpc::Heartbeat>();
      if (::base::log::enabled(heartbeat ? ::base::log::Level::Debug : ::base::log::Level::Info, kTarget)) {
        ::base::log::write(heartbeat ? ::base::log::Level::Debug : ::base::log::Level::Info, kTarget, message_text(m));
      }
      const bool vote = m.rpc.is<Rpc::PreVote>() || m.rpc.is<Rpc::LeaderVote>();
      // Skipped before rpc(), so that a listener's vote can neither raise the term nor be counted.
      if (vote && cluster.nodes.at(sender).listener) {
        DUNVO_LOG(Warn, kTarget, "node@{} is listener: ignore message {}", sender, m.rpc.to_string());
        continue;
      }
      if (auto answer = rpc(now, sender, m.header.leader, m.rpc, changes)) send(step, std::move(*answer));
      // rpc() may have raised the term for this very message: the leader's pre-vote in term 4
      // starts the election of term 5, counts as old here and gets no pre-vote reply.
      if (m.rpc.term() < cluster.term) {
        if (::base::log::enabled(::base::log::Level::Info, kTarget)) {
          DUNVO_LOG(Info, kTarget, "ignoring old term#{} msg: {}", m.rpc.term(), message_text(m));
        }
        continue;
      }
      const base::NodeId leader = current_leader();
      // Only the leader's heartbeat is answered, so an answer does not set off another one.
      if (m.rpc.is<Rpc::Heartbeat>() && sender == leader) {
        send(step, Rpc::Heartbeat{cluster.term}, true);
      } else if (const auto* entry = m.rpc.get_if<Rpc::AppendEntry>(); entry != nullptr && sender == leader) {
        if (auto stored = store_entry(*entry)) {
          if (stored->stored) {
            const base::LogIndex at = *stored->stored;
            // 0 can stand for nothing stored, because store_entry computes an index as pli + 1,
            // which is at least 1.
            if (summary.lowest_stored == 0 || at < summary.lowest_stored) summary.lowest_stored = at;
            ++summary.stored;
            if (stored->replaced && (!summary.replaced_from || at < *summary.replaced_from)) summary.replaced_from = at;
          }
          send(step, std::move(stored->reply));
        }
      } else if (m.rpc.is<Rpc::PreVote>() && !listener) {
        send(step, answer_pre_vote(now, sender));
      }
    }
  }
  finish_step(now, step, out, changes);
  return summary;
}

// Applies one entry from the leader and builds the reply. nullopt means no reply; a refusal
// answers false with the entry's index; success with stored unset means the entry was already held
// or lies before the buffer.
std::optional<NodeState::Stored> NodeState::store_entry(const Rpc::AppendEntry& e) {
  if (e.pli == std::numeric_limits<base::LogIndex>::max()) {
    DUNVO_LOG(Warn, kTarget, "entry after log#{} is beyond the index range: ignored", e.pli);
    return std::nullopt;
  }
  const base::LogIndex index = e.pli + 1;
  const auto refuse = [&] { return Stored{Rpc::AppendEntryReply{cluster.term, false, index}, std::nullopt, false}; };
  // The preceding entry must be held with term plt, or the two logs could differ unnoticed. The
  // test is skipped when that entry lies before the buffer: with min_index 10, an entry at 10 has
  // pli 9.
  if (e.pli != 0 && e.pli >= logs.min_index) {
    const log_buffer::Log* prev = logs.find(e.pli);
    if (prev == nullptr || prev->term != e.plt) return refuse();
  }
  Stored result{Rpc::AppendEntryReply{cluster.term, true, index}, std::nullopt, false};
  if (index < logs.min_index) {
    DUNVO_LOG(Info, kBufferTarget, "received log#{}, less than min log index#{}", index, logs.min_index);
  } else if (log_buffer::BufferedLog* held = logs.find_mut(index)) {
    // The same index and term mean the same entry, so a resend changes nothing. Another term
    // replaces the entry and cuts off those after it: in a buffer of 10 to 14, a new entry at 12
    // makes keep 3, and 13 and 14 go.
    if (held->log.term != e.lt) {
      *held = log_buffer::BufferedLog{std::nullopt, log_buffer::Log{index, e.lt, e.plt, e.l}};
      const auto keep = static_cast<std::ptrdiff_t>(index - logs.min_index + 1);
      logs.entries.erase(logs.entries.begin() + keep, logs.entries.end());
      result.stored = index;
      result.replaced = true;
    }
  } else if (index == logs.last_index() + 1) {
    logs.entries.push_back(log_buffer::BufferedLog{std::nullopt, log_buffer::Log{index, e.lt, logs.last_term(), e.l}});
    if (logs.min_index == 0) logs.min_index = logs.replicate_index = index;
    result.stored = index;
  } else {
    return refuse();
  }
  if (commit_index < index) {
    commit_index = index;
    DUNVO_LOG(Info, kTarget, "update commit index = {}", index);
  }
  return result;
}

Rpc NodeState::answer_pre_vote(Timestamp now, base::NodeId sender) const {
  const std::uint64_t voters = cluster.voters();
  bool granted = false;
  if (is_leader()) {
    // A leader gives way when more than half of the voters, and at least two, are missing: 3 of 5
    // or 2 of 3. With 2 voters one silent peer is not enough.
    granted = cluster.missing_voters.size() > std::max<std::uint64_t>(1, voters / 2) || cluster.probe_failures.contains(id);
  } else {
    const base::NodeId leader = current_leader();
    const auto contact = cluster.leader.contact();
    // Grants when no leader is known, the leader itself asks, it has been silent for node_timeout,
    // or its probe failed. Pre-voting keeps the former leader's contact time, so the silence test
    // works there too.
    granted = leader == 0 || sender == leader || (contact && *contact + cluster.config.node_timeout <= now) ||
              cluster.probe_failures.contains(leader);
  }
  return Rpc::PreVoteReply{cluster.term, granted};
}

// Runs one message, from a peer or from this node, through the cluster state, records the change
// and returns the message it calls for. A listener records the change but answers nothing, and
// passes its own id as the one that never leads.
std::optional<Rpc> NodeState::rpc(Timestamp now, base::NodeId sender, base::NodeId sender_leader, const Rpc& message,
                                  ChangeList& changes) {
  auto change = cluster.handle_rpc(now, sender, sender_leader, message, listener ? id : 0);
  if (!change) return std::nullopt;
  changes.push_back(*change);
  if (listener) return std::nullopt;
  if (const auto* started = change->get_if<leader::LeaderChange::ElectionStarted>()) {
    DUNVO_LOG(Info, kTarget, "start leader election for term#{}", started->term);
    return Rpc::LeaderVote{started->term, cluster.leader_candidate(id)};
  }
  // The cluster state returns either ElectionStarted or LeaderElected, so elected is set here and
  // needs no null test.
  const auto* elected = change->get_if<leader::LeaderChange::LeaderElected>();
  if (elected->leader == id) {
    DUNVO_LOG(Info, kTarget, "new leader@{} elected on term#{}, we are leader now!", elected->leader, elected->term);
    return Rpc::Heartbeat{cluster.term};
  }
  DUNVO_LOG(Info, kTarget, "new leader@{} elected on term#{}.", elected->leader, elected->term);
  return std::nullopt;
}

// Answers are added to the list being walked and so are applied in turn. This is how a pre-vote
// that completes a majority leads to the node's own vote within the same step.
void NodeState::process_rpc(Timestamp now, StepList& step, ChangeList& changes) {
  for (std::size_t i = 0; i < step.size(); ++i) {
    const Rpc message = step[i];  // the list may grow below
    if (auto answer = rpc(now, id, current_leader(), message, changes)) send(step, std::move(*answer));
  }
}

// Leaves cluster.term alone; it rises when process_rpc applies the node's own messages.
void NodeState::start_election(StepList& step, ChangeList& changes) {
  const base::Term next = cluster::next_term(cluster.term);
  send(step, Rpc::LeaderVote{next, cluster.leader_candidate(id)});
  changes.push_back(leader::LeaderChange::ElectionStarted{next});
}

void NodeState::handle_timer(Timestamp now, std::vector<Rpc>& out, ChangeList& changes) {
  StepList step;
  const std::uint64_t voters = cluster.voters();
  const auto& config = cluster.config;
  auto& status = cluster.leader;
  const auto send_pre_vote = [&] {
    last_sent = now;
    send(step, Rpc::PreVote{cluster.term});
  };
  const auto begin_election = [&] {
    last_sent = now;
    start_election(step, changes);
  };
  const auto leader_silent = [&] {
    // newly is false once the node's own pre-vote is in, so later timer calls do not send it
    // again.
    const auto [newly, majority] = status.ensure_pre_voted(now, voters, id);
    if (!newly) return;
    DUNVO_LOG(Info, kClusterTarget, "leader is silent! start pre voting");
    send_pre_vote();
    if (majority) begin_election();
  };

  if (is_leader()) {
    const std::uint64_t missing = cluster.missing_voters.size();
    if (missing > std::max<std::uint64_t>(1, voters / 2)) {
      DUNVO_LOG(Warn, kTarget, "leader resigns: missing {} voting nodes of {}", missing, voters);
      // When process_rpc applies this pre-vote, sender and leader are the same node, and
      // LeaderStatus::pre_vote starts the election without counting.
      send(step, Rpc::PreVote{cluster.term});
    }
    if (cluster.probe_failures.contains(id)) {
      DUNVO_LOG(Warn, kTarget, "leader resigns: missing varel");
      send(step, Rpc::PreVote{cluster.term});
    }
    // finish_step moves last_sent for whatever is sent, so a heartbeat goes out only after a quiet
    // interval.
    if (last_sent + config.heartbeat_interval <= now) {
      last_sent = now;
      send(step, Rpc::Heartbeat{cluster.term}, true);
    }
  } else if (!listener) {
    if (const auto* voting = status.get_if<LeaderStatus::Voting>()) {
      if (voting->voting.started + config.leader_voting_timeout <= now) {
        DUNVO_LOG(Info, kClusterTarget, "leader voting timeout! start pre voting");
        // Replaces the expired election with new pre-voting that holds only this node's vote. The
        // result is true when that vote alone is a majority, as with a single voter.
        const bool election = status.pre_vote(now, voters, id, true, true);
        send_pre_vote();
        if (election) begin_election();
      }
    } else if (status.get_if<LeaderStatus::NoLeader>() != nullptr) {
      leader_silent();
    } else if (const auto* pre = status.get_if<LeaderStatus::PreVoting>(); pre != nullptr && !pre->previous) {
      // pre-voting without a leader ends by its time-out below
    } else {
      const auto contact = status.contact();
      if ((contact && *contact + config.node_timeout <= now) || cluster.probe_failures.contains(current_leader())) {
        leader_silent();
      }
    }
  }

  // Covers listeners too, since pre-votes from peers also put them in this state. A former leader
  // returns with its last contact time: if it was heard meanwhile it stays, otherwise a voter's
  // next timer call finds it silent again.
  if (const auto* pre = status.get_if<LeaderStatus::PreVoting>(); pre != nullptr &&
                                                                    pre->started + config.pre_voting_timeout <= now) {
    if (pre->previous) {
      status.value = LeaderStatus::Leader{pre->previous->first, pre->previous->second};
    } else {
      status.value = LeaderStatus::NoLeader{};
    }
    DUNVO_LOG(Info, kTarget, "pre voting timeout");
  }
  // leader_candidate and applied_index read the node's own header from nodes like a peer's, so it
  // is renewed before finish_step, which may choose a candidate.
  if (auto own = cluster.nodes.find(id); own != cluster.nodes.end()) {
    own->second.node = ::tandel::node::Node{id,          commit_index,    applied_index, logs.min_index,
                                            current_leader(), cluster.missing, cluster.probe_failures};
    own->second.last_seen = now;
  }
  finish_step(now, step, out, changes);
}

void NodeState::finish_step(Timestamp now, StepList& step, std::vector<Rpc>& out, ChangeList& changes) {
  // Comes before the move to out, so that the answers it appends are sent in the same step.
  process_rpc(now, step, changes);
  if (!step.empty()) {
    last_sent = now;
    for (auto& m : step) out.push_back(std::move(m));
  }
}

}  // namespace tandel::state::node
