// Building the listener node from a join answer, applying committed entries
// and validating pushes.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "tandel/cluster/core.hpp"
#include "tandel/invariant.hpp"

namespace tandel::cluster::internal {
namespace {

constexpr const char* kTarget = "tandel::cluster::internal";
constexpr const char* kNodeTarget = "tandel::state::node";

using events::Event;
using L = logs::ClusterLog;

StartError start_error(StartErrorKind kind, std::string text) { return StartError(kind, std::move(text)); }

}  // namespace

// Checks the whole join answer before a Core exists, so a refused answer yields only a StartError.
// The emptiness test must come first because the later checks read logs.back(). After them the
// answer is consumed: its entries and member map are moved into the new Core.
std::expected<Core, StartError> Core::build(commands::NewNode answer, const IpAddr& own_ip, Timestamp now) {
  const auto& logs = answer.logs;
  if (logs.empty()) return std::unexpected(start_error(StartErrorKind::NoEntries, "the join answer holds no log entry"));
  // Each entry must carry the next index and name its predecessor's term. Indexes 5, 6, 8 fail at
  // i = 2, because 8 is not 6 + 1. A single entry passes without entering the loop.
  for (std::size_t i = 1; i < logs.size(); ++i) {
    if (logs[i].index != logs[i - 1].index + 1 || logs[i].prev_log_term != logs[i - 1].term) {
      return std::unexpected(start_error(
          StartErrorKind::EntriesNotConsecutive,
          fmt::format("the join answer's log#{} does not follow log#{}", logs[i].index, logs[i - 1].index)));
    }
  }
  // An applied index equal to the last entry is accepted and means that nothing held is still
  // waiting to be applied.
  if (answer.applied_index > logs.back().index) {
    return std::unexpected(start_error(StartErrorKind::AppliedPastLastEntry,
                                       fmt::format("the join answer's applied index {} is past its last log#{}",
                                                   answer.applied_index, logs.back().index)));
  }
  // This node finds itself in the map by address, not by answer.node_id.
  const bool own_member = std::any_of(answer.map.nodes.begin(), answer.map.nodes.end(),
                                      [&](const auto& m) { return m.second.ip == own_ip; });
  if (!own_member) {
    return std::unexpected(start_error(StartErrorKind::NoOwnMember,
                                       fmt::format("no member of the cluster map has the address {}", own_ip.to_string())));
  }

  Core core;
  // The entries leave answer.logs here, so the reference logs taken at the top must not be read
  // from this line on.
  core.state = state::node::NodeState::create(answer.config, answer.node_id, now, answer.term, answer.applied_index,
                                              state::log_buffer::LogBuffer::init(std::move(answer.logs)));
  // Only map.nodes is moved, which leaves map.leader readable for set_leader below.
  core.members = std::move(answer.map.nodes);
  // Every member except this node is registered as a listener from index 0. A VAREL member that
  // already has a database port has become ready before, so its listener flag is cleared again, as
  // applying VarelReady would do.
  for (const auto& [id, member] : core.members) {
    if (id == core.state.id) continue;
    core.state.cluster.add_listener(now, id, 0);
    if (member.role == node::NodeRole::VAREL && member.db_port) core.state.cluster.nodes.at(id).listener = false;
  }
  if (auto r = core.state.set_leader(now, answer.map.leader); !r) {
    return std::unexpected(StartError(StartErrorKind::LeaderRefused, "the join answer's leader is refused",
                                      r.error().as_source()));
  }
  // Counting from the start time puts the first automatic removal at least one remove_interval
  // after the join.
  core.last_auto_remove = now;
  // A separate copy of the joined configuration: step takes remove_interval from it, while an
  // applied UpdateConfiguration replaces cluster.config only.
  core.start_config = core.state.cluster.config;
  return core;
}

// Runs one round in a fixed order: expire a pending leader change, handle messages, report changes
// in the missing set, do the leader's chores, apply entries, replicate, run timers, and last turn
// the collected leader changes into events. Time comes only from now, so the caller decides how it
// advances.
Core::StepResult Core::step(Timestamp now, std::span<const rpc::Message> messages,
                           std::span<const rpc::SystemMessage> system, Events& events,
                           const HelloSink& answer_hello) {
  StepResult result;
  auto& cluster = state.cluster;
  // The deadline is unset until the leader applies the SetLeader entry, so a change still being
  // replicated cannot expire. At now equal to the deadline the change is still pending.
  if (change_leader && change_leader->deadline && now > *change_leader->deadline) {
    // The new term starts from the higher of the two: with cluster term 4 and change term 5,
    // next_term is given 5. This puts the cluster past the term of the abandoned change.
    const base::Term term = state::cluster::next_term(std::max(cluster.term, change_leader->term));
    cluster.term = term;
    DUNVO_LOG(Info, kTarget, "change-leader timeout (now#{} > deadline#{}). increace term#{}", now,
              *change_leader->deadline, term);
    change_leader.reset();
  }

  // A copy, because handle_rpc works on the live set. Comparing both gives the events: {2, 3}
  // before and {3, 4} after reports 4 as entered and 2 as left.
  const nodeset::NodeSet missing_before = cluster.missing;
  state::node::ChangeList changes;
  state.handle_rpc(now, messages, result.outgoing, changes);
  nodeset::NodeSet entered;
  cluster.missing.for_each([&](base::NodeId id) {
    if (!missing_before.contains(id)) entered.add(id);
  });
  nodeset::NodeSet left;
  missing_before.for_each([&](base::NodeId id) {
    if (!cluster.missing.contains(id)) left.add(id);
  });
  if (!entered.empty()) events.push_back(Event::MissingEntered{std::move(entered)});
  if (!left.empty()) events.push_back(Event::MissingLeft{std::move(left)});

  if (state.is_leader()) {
    // With the last run at 100 and an interval of 10, the next one is due from 110 on. The time is
    // stored even when there is no candidate, so the next look also waits a full interval.
    if (last_auto_remove + start_config.remove_interval <= now) {
      last_auto_remove = now;
      if (auto candidate = cluster.remove_candidate()) {
        DUNVO_LOG(Info, kTarget, "auto remove node@{}", *candidate);
        // This goes to the state directly instead of through Core::push_log, so it raises no
        // LogPushed event. Leadership was tested just above, hence a refusal counts as a broken
        // invariant.
        if (!state.push_log(L::RemoveNode{*candidate})) throw InvariantViolation("not leader");
      }
    }
    // Several hellos in one batch get a single answer.
    const bool hello = std::any_of(system.begin(), system.end(),
                                   [](const rpc::SystemMessage& m) { return m.get_if<rpc::SystemMessage::Hello>() != nullptr; });
    if (hello) {
      DUNVO_LOG(Info, kTarget, "hello received, sending cluster map");
      // Without a sink the map travels back in the result. With one it is handed over at once, and
      // a false return ends the step here: no entries are applied, nothing is replicated, no timer
      // runs and no leader events are raised in this round.
      if (!answer_hello) {
        result.hello_answer = cluster_map();
      } else if (!answer_hello(cluster_map())) {
        result.ended_early = true;
        return result;
      }
    }
  }

  // Runs before replication because it sets the buffer's replicate index and may apply a SetLeader
  // that names this node. Leadership is therefore asked again below, and a new leader can
  // replicate in this same step.
  process_applied_index(now, events);
  if (state.is_leader() &&
      state.logs.replicate_logs(now, cluster.term, cluster.config.replication_retry_interval, result.replicated)) {
    state.last_sent = now;
  }
  state.handle_timer(now, result.outgoing, changes);
  // The list holds changes from both handle_rpc and handle_timer, in that order. A started
  // election leaves a pending leader change in place; only a completed election drops it.
  for (const auto& change : changes) {
    if (const auto* started = change.get_if<state::leader::LeaderChange::ElectionStarted>()) {
      events.push_back(Event::LeaderLost{started->term});
    } else if (const auto* elected = change.get_if<state::leader::LeaderChange::LeaderElected>()) {
      change_leader.reset();
      events.push_back(Event::LeaderChanged{elected->leader, elected->term});
    }
  }
  return result;
}

// Joins two records of the same nodes: addresses, roles and ports come from members, the current
// header from state.cluster.nodes. Each member needs an entry in both, so code that adds or
// removes a node must update the two together, as apply does.
cluster_map::ClusterMap Core::cluster_map() const {
  cluster_map::ClusterMap map;
  map.leader = state.current_leader();
  map.nodes = members;
  for (auto& [id, member] : map.nodes) {
    auto it = state.cluster.nodes.find(id);
    if (it == state.cluster.nodes.end()) throw InvariantViolation("no entry found for key");
    member.info = it->second.node;
  }
  return map;
}

// Works out how far entries may be applied, drops those no node needs, then applies the rest in
// index order. Compaction can come first because this node's own applied index, still the old one,
// is part of the minimum; the entries about to be applied therefore stay in the buffer.
void Core::process_applied_index(Timestamp now, Events& events) {
  auto& cluster = state.cluster;
  auto& buffer = state.logs;
  auto [candidate, lowest_missing] = cluster.applied_index();
  if (!state.is_leader()) {
    // A follower never runs ahead of its leader: with 12 computed here and 10 applied at the
    // leader, it stops at 10. An unknown leader gives 0, so nothing is applied.
    const auto it = cluster.nodes.find(state.current_leader());
    candidate = it == cluster.nodes.end() ? 0 : std::min(candidate, it->second.node.applied_index);
  }

  // Compaction keeps the entry before the lowest applied index, and always
  // the last entry, so the next one has its predecessor.
  if (!cluster.nodes.empty() && !buffer.empty()) {
    base::LogIndex lowest_applied = std::numeric_limits<base::LogIndex>::max();
    for (const auto& [id, stat] : cluster.nodes) lowest_applied = std::min(lowest_applied, stat.node.applied_index);
    // The guard also keeps the unsigned subtraction from wrapping. With entries 5 to 12 and a
    // lowest applied index of 9, wanted is 9 - 5 - 1 = 3: entries 5, 6 and 7 go and min_index
    // becomes 8. With 20 instead, wanted is 14 but is capped at 7, which leaves entry 12.
    if (lowest_applied > buffer.min_index + 1) {
      const auto wanted = lowest_applied - buffer.min_index - 1;
      const auto drop = std::min<base::LogIndex>(wanted, buffer.entries.size() - 1);
      buffer.entries.erase(buffer.entries.begin(), buffer.entries.begin() + static_cast<std::ptrdiff_t>(drop));
      buffer.min_index += drop;
    }
  }
  // Entries below min_index are gone from the buffer, so resending cannot start before it.
  buffer.replicate_index = std::max(lowest_missing, buffer.min_index);
  auto own = cluster.nodes.find(state.id);
  if (own == cluster.nodes.end()) throw InvariantViolation("node not found");
  // Copies the new minimum into this node's own header record, which must move together with the
  // buffer.
  own->second.node.minimum_index = buffer.min_index;
  DUNVO_LOG(Debug, kNodeTarget, "compact logs. replicate index: {}, minimum log index: {}", lowest_missing,
            buffer.min_index);

  // Holds back the entry of a pending leader change until the designated node has committed it. If
  // that entry is 20 and the node's commit index is 18, nothing past 19 is applied, so the
  // deadline does not start running either.
  if (change_leader) {
    const auto designated = cluster.nodes.find(change_leader->id);
    if (designated == cluster.nodes.end()) throw InvariantViolation("no entry found for key");
    if (designated->second.node.commit_index < change_leader->log.index) {
      candidate = std::min(candidate, change_leader->log.index - 1);
    }
  }
  // Only what is held can be applied: a leader's header may name an applied
  // index beyond an entry this node lost; the resend fills the gap first.
  candidate = std::min(candidate, buffer.last_index());
  // The applied index never moves backwards; a lower or equal candidate ends the call here.
  if (candidate <= state.applied_index) return;

  const base::LogIndex from = state.applied_index + 1;
  for (base::LogIndex index = from; index <= candidate; ++index) {
    if (index < buffer.min_index) {
      DUNVO_LOG(Error, "tandel::state::log_buffer",
                "trying to get log#{}, minimum log in bufffer is #{}. replicate log index = {}", index,
                buffer.min_index, buffer.replicate_index);
    }
    const state::log_buffer::Log* entry = buffer.find(index);
    if (entry == nullptr) throw InvariantViolation("it's a bug!");
    const state::log_buffer::Log copy = *entry;  // applying may touch the buffer's owner
    apply(copy, now, events);
  }
  // Advances once for the whole batch, so an exception from apply leaves the old value standing,
  // and apply itself still sees the old one.
  state.applied_index = candidate;
  // Looked up again because applying AddNode or RemoveNode changes the map and may invalidate the
  // earlier iterator.
  own = cluster.nodes.find(state.id);
  if (own == cluster.nodes.end()) throw InvariantViolation("node not found");
  own->second.node.applied_index = candidate;
  DUNVO_LOG(Info, kNodeTarget, "applied {} logs. applied index = {}", candidate - from + 1, candidate);
}

// Carries one committed entry into the cluster state, the member map and the event list, on leader
// and followers alike. An inconsistency throws, since the entry is already committed and cannot be
// refused any more.
void Core::apply(const state::log_buffer::Log& entry, Timestamp now, Events& events) {
  auto& cluster = state.cluster;
  const base::LogIndex index = entry.index;
  const base::NodeId self = state.id;
  if (const auto* add = entry.payload.get_if<L::AddNode>()) {
    // A new node starts as a listener whatever its role; a VAREL loses that flag only through a
    // later VarelReady.
    cluster.add_listener(now, add->id, index);
    if (add->id == self) state.listener = true;
    node::NodeAddress record;
    record.id = add->id;
    record.ip = add->ip;
    record.role = add->role;
    record.info = node::Node{add->id, index, index, index, 0, {}, {}};
    // Adding an id that is already present replaces its whole record, ports included.
    members.insert_or_assign(add->id, record);
    DUNVO_LOG(Info, kTarget, "log#{} applied: {}@{} added to cluster", index, node::role_text(add->role), add->id);
    events.push_back(Event::NodeAdded{record});
  } else if (const auto* ready = entry.payload.get_if<L::VarelReady>()) {
    auto stat = cluster.nodes.find(ready->id);
    // A node unknown to the cluster state is an error here, whereas one absent from members merely
    // raises no VarelReady event.
    if (stat == cluster.nodes.end()) throw InvariantViolation("error while varel-ready, state::add_node");
    stat->second.listener = false;
    if (ready->id == self) state.listener = false;
    if (auto m = members.find(ready->id); m != members.end()) {
      if (!m->second.set_ready(ready->db_port, ready->api_port)) throw InvariantViolation("error while varel-ready");
      events.push_back(Event::VarelReady{m->second});
    }
    DUNVO_LOG(Info, kTarget, "log#{} applied: varel@{} is ready", index, ready->id);
    if (ready->id == self) events.push_back(Event::OwnVarelReady{});
  } else if (const auto* down = entry.payload.get_if<L::VarelDown>()) {
    // The node becomes a listener again, counted from this entry, and stays one until its next
    // VarelReady.
    cluster.add_listener(now, down->id, index);
    if (down->id == self) state.listener = true;
    if (auto m = members.find(down->id); m != members.end()) {
      if (!m->second.set_down()) throw InvariantViolation("error while varel-down");
      events.push_back(Event::VarelDown{m->second});
    }
    DUNVO_LOG(Info, kTarget, "log#{} applied: varel@{} is down", index, down->id);
  } else if (const auto* remove = entry.payload.get_if<L::RemoveNode>()) {
    // Our own records are kept on removal: process_applied_index looks this node up again after
    // the batch and throws if it is gone. The stopped flag tells of the removal instead.
    if (remove->id == self) {
      DUNVO_LOG(Warn, kTarget, "log#{} applied: our node removed from cluster", index);
      stopped = true;
      events.push_back(Event::Removed{});
    } else {
      cluster.nodes.erase(remove->id);
      if (auto m = members.find(remove->id); m != members.end()) {
        // The text is taken before the erase, which invalidates the iterator.
        const std::string text = m->second.to_string();
        members.erase(m);
        events.push_back(Event::NodeRemoved{remove->id});
        DUNVO_LOG(Info, kTarget, "log#{} applied: {} removed from cluster", index, text);
      } else {
        DUNVO_LOG(Warn, kTarget, "log#{} applied: removing node@{} is not found", index, remove->id);
      }
    }
  } else if (const auto* update = entry.payload.get_if<L::UpdateConfiguration>()) {
    cluster.config = update->config;
    DUNVO_LOG(Info, kTarget, "log#{} applied: cluster configuration updated", index);
  } else if (const auto* set = entry.payload.get_if<L::SetLeader>()) {
    // The leader does not step down here. It starts the clock for the handover, and step raises
    // the term if no new leader is elected in time. Without a pending change the entry has no
    // effect.
    if (state.is_leader()) {
      if (!change_leader) {
        DUNVO_LOG(Info, kTarget, "log#{} applied: change-leader@{}, but do nothing", index, set->id);
      } else {
        change_leader->deadline = now + cluster.config.set_leader_timeout;
        DUNVO_LOG(Info, kTarget, "log#{} applied: change-leader@{}, now#{} set deadline#{}", index, set->id, now,
                  *change_leader->deadline);
      }
    } else if (cluster.term > set->term) {
      DUNVO_LOG(Info, kTarget, "log#{} applied: ignore change-leader@{}, old term#{} in log", index, set->id, set->term);
    } else {
      if (!state.set_leader(now, set->id)) throw InvariantViolation("error while changing leader");
      cluster.term = set->term;
      events.push_back(Event::LeaderChanged{set->id, set->term});
      DUNVO_LOG(Info, kTarget, "log#{} applied: leader@{} manualy changed", index, set->id);
      if (set->id == self) DUNVO_LOG(Info, kTarget, "our node is new leader!");
    }
  } else if (const auto* leader_ready = entry.payload.get_if<L::LeaderReady>()) {
    events.push_back(Event::LeaderReady{leader_ready->id});
    DUNVO_LOG(Info, kTarget, "log#{} applied: leader is ready", index);
  }
}

// Refuses entries that contradict the applied membership before they reach the log, since apply
// can only throw later. A refusal leaves the state and events untouched. Payloads without a branch
// below go straight to state.push_log.
std::expected<commands::LogId, Error> Core::push_log(logs::ClusterLog payload, Events& events) {
  const base::NodeId self = state.id;
  const auto member = [&](base::NodeId id) -> const node::NodeAddress* {
    auto it = members.find(id);
    return it == members.end() ? nullptr : &it->second;
  };
  if (const auto* add = payload.get_if<L::AddNode>()) {
    // Both the id and the address must be new to the cluster; build relies on the address to find
    // a node's own member.
    if (member(add->id) != nullptr) return std::unexpected(node_in_cluster(add->id));
    for (const auto& [id, m] : members) {
      if (m.ip == add->ip) return std::unexpected(ip_in_cluster(add->ip));
    }
  } else if (const auto* ready = payload.get_if<L::VarelReady>()) {
    const auto* m = member(ready->id);
    if (m == nullptr) return std::unexpected(node_not_in_cluster(ready->id));
    if (m->role != node::NodeRole::VAREL) return std::unexpected(error(ErrorKind::NotVarel));
  } else if (const auto* down = payload.get_if<L::VarelDown>()) {
    const auto* m = member(down->id);
    if (m == nullptr) return std::unexpected(node_not_in_cluster(down->id));
    if (m->role != node::NodeRole::VAREL) return std::unexpected(error(ErrorKind::NotVarel));
    if (down->id == self) return std::unexpected(error(ErrorKind::VarelDownLeader));
  } else if (const auto* remove = payload.get_if<L::RemoveNode>()) {
    if (remove->id == self) return std::unexpected(error(ErrorKind::RemoveLeader));
    if (member(remove->id) == nullptr) return std::unexpected(node_not_in_cluster(remove->id));
  } else if (const auto* set = payload.get_if<L::SetLeader>()) {
    const auto* m = member(set->id);
    if (m == nullptr) return std::unexpected(node_not_in_cluster(set->id));
    // A database port is the mark of a VAREL that has become ready, so one that is down or never
    // came up cannot be made leader.
    if (m->role != node::NodeRole::VAREL || !m->db_port) return std::unexpected(error(ErrorKind::VarelReadyRequired));
    if (set->id == self) return std::unexpected(error(ErrorKind::AlreadyLeader));
    if (state.cluster.missing.contains(set->id)) return std::unexpected(error(ErrorKind::MissingLeader));
  }
  // The payload is passed whole here and moved into the event only after success. The branch
  // pointers above point into it and must not be used after that move.
  auto pushed = state.push_log(payload);
  if (!pushed) return std::unexpected(error(ErrorKind::PushLog, pushed.error().as_source()));
  events.push_back(Event::LogPushed{state::log_buffer::Log{pushed->index, pushed->term, 0, std::move(payload)}});
  return *pushed;
}

}  // namespace tandel::cluster::internal
