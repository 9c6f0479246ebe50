#pragma once
// What a node knows about leadership: a known leader, a pre-vote asking
// whether a majority wants a new one, or an election. Every node keeps its
// own tallies from the multicast traffic it sees, its own messages included.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "tandel/base.hpp"
#include "tandel/nodeset.hpp"
#include "unix_ts/timestamp.hpp"

namespace tandel::state::leader {

using unix_ts::Timestamp;

// The votes of one election.
struct LeaderVoting {
  std::unordered_map<base::NodeId, std::uint64_t> counts;  // candidate -> voters voting for it now
  std::unordered_map<base::NodeId, base::NodeId> votes;    // voter -> its last candidate
  Timestamp started;

  // Counts `voter`'s vote for `candidate` (moving an earlier vote of the
  // same voter); returns the candidate when it now has more than half of
  // `voters`. A candidate's first vote in the election never decides; one
  // left with no vote keeps its count of 0, so a vote that comes back to it
  // is not a first vote. The tallies live for one election; each vote adds
  // at most one entry to each map.
  std::optional<base::NodeId> vote(std::uint64_t voters, base::NodeId voter, base::NodeId candidate);
};

namespace status {

struct NoLeader {};
struct PreVoting {
  nodeset::NodeSet votes;  // the pre-voters
  Timestamp started;
  std::optional<std::pair<Timestamp, base::NodeId>> previous;  // leader before pre-voting, with its last contact
};
struct Voting {
  LeaderVoting voting;
};
struct Leader {
  Timestamp contact;
  base::NodeId id = 0;
};

}  // namespace status

class LeaderStatus {
 public:
  using NoLeader = status::NoLeader;
  using PreVoting = status::PreVoting;
  using Voting = status::Voting;
  using Leader = status::Leader;
  using Value = std::variant<NoLeader, PreVoting, Voting, Leader>;

  Value value;

  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // The leader's id, or the one remembered while pre-voting; 0 otherwise.
  base::NodeId current() const noexcept;
  // The current leader's last contact, when there is a current leader.
  std::optional<Timestamp> contact() const noexcept;

  // A leader named by a header or a decision. While pre-voting and without
  // `force` it is only remembered as the previous leader.
  void set_leader(Timestamp now, base::NodeId leader, bool force);
  // The pre-voting data, starting pre-voting when allowed; none during an
  // election unless `afresh`, which always starts over.
  PreVoting* pre_voting(Timestamp now, bool afresh);
  // Counts one pre-vote; true when pre-voting has just turned into an
  // election (the "leader resign!" line is written to standard output).
  bool pre_vote(Timestamp now, std::uint64_t voters, base::NodeId sender, bool granted, bool afresh);
  // Records the node's own pre-vote: (newly recorded, majority reached).
  std::pair<bool, bool> ensure_pre_voted(Timestamp now, std::uint64_t voters, base::NodeId own);

 private:
  bool start_election(Timestamp now, base::NodeId sender, bool granted, base::NodeId leader);
};

// What a message or a timer step reports about leadership.
namespace change {
struct ElectionStarted {
  base::Term term = 0;
  friend bool operator==(const ElectionStarted&, const ElectionStarted&) = default;
};
struct LeaderElected {
  base::Term term = 0;
  base::NodeId leader = 0;
  friend bool operator==(const LeaderElected&, const LeaderElected&) = default;
};
}  // namespace change

struct LeaderChange {
  using ElectionStarted = change::ElectionStarted;
  using LeaderElected = change::LeaderElected;
  std::variant<ElectionStarted, LeaderElected> value;

  LeaderChange(ElectionStarted v) : value(v) {}
  LeaderChange(LeaderElected v) : value(v) {}
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const LeaderChange&, const LeaderChange&) = default;
};

}  // namespace tandel::state::leader
