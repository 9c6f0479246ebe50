/*
 * Holds what a node believes about its leader and moves that belief between NoLeader, Leader,
 * PreVoting and Voting. Pre-votes gather in PreVoting, which remembers the former leader so that
 * it still counts as current; a majority switches to Voting, where LeaderVoting counts votes per
 * candidate. The term is not kept here, so the callers raise it when an election starts.
 */
#include "tandel/state/leader.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tandel::state::leader {
namespace {
constexpr const char* kTarget = "tandel::state::leader";

// Strictly more than half: 4 voters need 3, and so do 5.
bool majority(std::uint64_t count, std::uint64_t voters) { return count > voters / 2; }
}  // namespace

// Each voter has one vote, and voting again moves it. A candidate's first vote only opens its
// counter; the majority is tested from the next one on. With a single voter, a repeated vote takes
// the count from 1 to 0 and back to 1, which then elects.
std::optional<base::NodeId> LeaderVoting::vote(std::uint64_t voters, base::NodeId voter, base::NodeId candidate) {
  auto [it, fresh] = votes.try_emplace(voter, candidate);
  if (!fresh) {
    const base::NodeId moved_from = it->second;
    it->second = candidate;
    // Kept at 0: a later vote for it is not its first.
    if (auto c = counts.find(moved_from); c != counts.end() && c->second > 0) --c->second;
  }
  if (auto c = counts.find(candidate); c != counts.end()) {
    ++c->second;
    if (majority(c->second, voters)) return candidate;
    return std::nullopt;
  }
  counts.emplace(candidate, 1);
  return std::nullopt;
}

base::NodeId LeaderStatus::current() const noexcept {
  if (const auto* l = get_if<Leader>()) return l->id;
  if (const auto* p = get_if<PreVoting>(); p != nullptr && p->previous) return p->previous->second;
  return 0;
}

std::optional<Timestamp> LeaderStatus::contact() const noexcept {
  if (const auto* l = get_if<Leader>()) return l->contact;
  if (const auto* p = get_if<PreVoting>(); p != nullptr && p->previous) return p->previous->first;
  return std::nullopt;
}

// While pre-voting, the leader is only noted as previous and the pre-votes stay; force replaces
// the whole state.
void LeaderStatus::set_leader(Timestamp now, base::NodeId leader, bool force) {
  if (leader == 0) {
    LOG_ERROR(kTarget, "LeaderStatus::set_leader: seting 0 leader id");
    return;
  }
  if (auto* p = get_if<PreVoting>(); p != nullptr && !force) {
    p->previous = std::pair{now, leader};
    return;
  }
  value = Leader{now, leader};
}

// Returns a pointer into value, which the next assignment to value invalidates. With afresh set,
// former leader and votes are forgotten.
LeaderStatus::PreVoting* LeaderStatus::pre_voting(Timestamp now, bool afresh) {
  if (afresh) {
    value = PreVoting{{}, now, std::nullopt};
    return get_if<PreVoting>();
  }
  if (get_if<NoLeader>() != nullptr) {
    value = PreVoting{{}, now, std::nullopt};
  } else if (const auto* l = get_if<Leader>()) {
    // Copied first, because l points into value and the assignment below destroys what it refers
    // to.
    const auto previous = std::pair{l->contact, l->id};
    value = PreVoting{{}, now, previous};
  }
  return get_if<PreVoting>();  // none during an election
}

bool LeaderStatus::start_election(Timestamp now, base::NodeId sender, bool granted, base::NodeId leader) {
  // Written to standard output, next to the log: operators watch for it.
  const std::string line = fmt::format("leader resign! {} {} {}\n", sender, granted, leader);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  value = Voting{LeaderVoting{{}, {}, now}};
  return true;
}

bool LeaderStatus::pre_vote(Timestamp now, std::uint64_t voters, base::NodeId sender, bool granted, bool afresh) {
  if (!granted) {
    // A refusal withdraws an earlier grant, yet it also moves a node with a leader, or with none,
    // into pre-voting.
    if (auto* p = pre_voting(now, afresh)) p->votes.remove(sender);
    return false;
  }
  const base::NodeId leader = current();
  // A granted pre-vote from the leader itself is a resignation, so no majority is needed.
  if (leader != 0 && sender == leader) return start_election(now, sender, granted, leader);
  auto* p = pre_voting(now, afresh);
  if (p == nullptr) return false;
  p->votes.add(sender);
  if (!majority(p->votes.size(), voters)) return false;
  return start_election(now, sender, granted, current());
}

// The first result tells whether the node's own pre-vote is new, the second whether it completes a
// majority.
std::pair<bool, bool> LeaderStatus::ensure_pre_voted(Timestamp now, std::uint64_t voters, base::NodeId own) {
  if (get_if<NoLeader>() != nullptr || get_if<Leader>() != nullptr) {
    auto* p = pre_voting(now, false);
    p->votes.add(own);
    return {true, majority(p->votes.size(), voters)};
  }
  if (auto* p = get_if<PreVoting>()) {
    if (p->votes.contains(own)) return {false, false};
    p->votes.add(own);
    return {true, majority(p->votes.size(), voters)};
  }
  return {true, pre_vote(now, voters, own, true, false)};
}

}  // namespace tandel::state::leader
