// The replicated-log state machine, driven by hand: a fixture of nodes on a
// simulated multicast group, with a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "allocations.hpp"
#include "base/testing/log_capture.hpp"
#include "tandel/invariant.hpp"
#include "tandel/state/node.hpp"

using namespace tandel;
namespace tb = tandel::base;
using tb::NodeId;
using rpc::Message;
using rpc::Rpc;
using state::config::Config;
using state::leader::LeaderChange;
using state::leader::LeaderStatus;
using state::leader::LeaderVoting;
using state::log_buffer::Log;
using state::log_buffer::LogBuffer;
using state::node::ChangeList;
using state::node::NodeState;
using unix_ts::Timestamp;
using L = logs::ClusterLog;
using Level = ::base::log::Level;

namespace {

// Test times are offsets from one fixed instant, so a run does not depend on the real clock.
// at(1999), for example, is 1,700,000,001 s and 999,000,000 ns. The fixture starts at at(0), so an
// offset also reads as the time elapsed in the test.
Timestamp at(std::int64_t ms) { return Timestamp::from_millis(1'700'000'000'000 + ms); }

// Every node hears every other node's datagrams; a datagram carries its
// sender's header as it was when the message was produced.
struct Net {
  // Handed to the nodes by set_leader_everywhere, tick and deliver. It moves when a test assigns
  // it, so without that any number of rounds takes place at one instant and no timeout can expire.
  Timestamp now = at(0);
  // A std::map iterates by ascending id, so tick_all and deliver step the nodes in the same order
  // on every run.
  std::map<NodeId, NodeState> nodes;
  // Messages that were produced but not yet delivered. Tests inspect them through sent_by before a
  // later deliver takes them out.
  std::vector<Message> in_flight;
  // Changes reported per node, gathered over all of its ticks and deliveries. The fixture does not
  // clear them, so front() is the first change since the Net was built.
  std::map<NodeId, ChangeList> changes;

  // Builds one NodeState per id, and each of them holds its own record of the whole group. Nothing
  // is shared between nodes: a test that edits one node's cluster leaves the others' view as it
  // was.
  Net(std::vector<NodeId> voters, std::vector<NodeId> listeners, Config config = {}, tb::Term term = 1) {
    std::vector<NodeId> all = voters;
    all.insert(all.end(), listeners.begin(), listeners.end());
    for (NodeId id : all) {
      NodeState s = NodeState::create(config, id, now, term, 0, LogBuffer{});
      for (NodeId other : all) {
        // The others enter as listeners first, because add_listener is the way in. The loop below
        // then turns the voters' records into voting ones.
        if (other != id) s.cluster.add_listener(now, other, 0);
      }
      // The voter list can include the node itself, and at() throws for an absent id, so this
      // relies on create having already entered the node's own record.
      for (NodeId v : voters) s.cluster.nodes.at(v).listener = false;
      // The node's own listener flag is separate from its record in cluster.nodes. Both have to
      // say the same, or the node would act in one role and count itself in the other.
      s.listener = std::find(voters.begin(), voters.end(), id) == voters.end();
      nodes.emplace(id, std::move(s));
    }
  }

  NodeState& at_node(NodeId id) { return nodes.at(id); }

  // Builds the header from the node's present state, so it has to be called before that node takes
  // another step.
  node::Node header(NodeId id) {
    const NodeState& s = nodes.at(id);
    return node::Node{id, s.commit_index, s.applied_index, s.logs.min_index, s.current_leader(), s.cluster.missing,
                      s.cluster.probe_failures};
  }
  // Runs right after a step, so all messages of that step carry the state the node had at its end,
  // not the state in between. The list is emptied afterwards because its messages have been moved
  // from.
  void queue(NodeId id, std::vector<Rpc>& out) {
    for (auto& r : out) in_flight.push_back(Message{header(id), std::move(r)});
    out.clear();
  }
  void set_leader_everywhere(NodeId leader) {
    // Each node is told directly, without votes or messages, so the term stays as it was. A
    // failing ASSERT_TRUE leaves only this helper; the calling test goes on.
    for (auto& [id, s] : nodes) ASSERT_TRUE(s.set_leader(now, leader).has_value());
  }
  void tick(NodeId id) {
    std::vector<Rpc> out;
    // changes[id] creates an empty list on first use, so a test may look up a node that has
    // reported nothing.
    nodes.at(id).handle_timer(now, out, changes[id]);
    queue(id, out);
  }
  void tick_all() {
    for (auto& [id, s] : nodes) tick(id);
  }
  // Hands every message in flight to every node as one batch, by sender.
  void deliver() {
    // The batch is taken out before any node runs. Answers queued in the loop below land in the
    // emptied in_flight and wait for the next call, so one call is one network round and no node
    // sees an answer early.
    std::vector<Message> batch = std::move(in_flight);
    in_flight.clear();
    // The sort must be stable: messages of one sender keep the order in which it sent them, for
    // example a vote before the heartbeat that follows from it.
    std::stable_sort(batch.begin(), batch.end(), [](const Message& a, const Message& b) { return a.header.id < b.header.id; });
    for (auto& [id, s] : nodes) {
      std::vector<Rpc> out;
      // The sender is not filtered out, so a node also receives its own messages, as with
      // multicast loopback.
      s.handle_rpc(now, batch, out, changes[id]);
      queue(id, out);
    }
  }
  // Copies the messages and leaves them in flight. After a deliver this shows what the node
  // answered in that round, since the earlier messages are gone by then.
  std::vector<Rpc> sent_by(NodeId id) const {
    std::vector<Rpc> out;
    for (const auto& m : in_flight) {
      if (m.header.id == id) out.push_back(m.rpc);
    }
    return out;
  }
};

// The lines a call writes to standard output.
template <class F>
std::vector<std::string> stdout_lines(F&& f) {
  // GoogleTest allows one stdout capture at a time, so f must not call stdout_lines itself. It
  // must not let an exception out either, or the capture would stay open.
  testing::internal::CaptureStdout();
  f();
  const std::string text = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, while blank lines in between are kept: "a\n\nb" gives "a",
  // "" and "b", and "a\n" gives just "a". Empty text gives no lines.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // For a last line without a newline, end is npos and the length is huge; substr cuts it off at
    // the end of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

Message msg(node::Node header, Rpc rpc) { return Message{std::move(header), std::move(rpc)}; }
// A header with all indexes at 0 and empty failure sets. Leader 0 stands for a sender that knows
// no leader.
node::Node hdr(NodeId id, NodeId leader = 0) { return node::Node{id, 0, 0, 0, leader, {}, {}}; }

}  // namespace

// ---- leadership tallies ----

TEST(LeaderStatus, PreVoteMajorities) {
  struct Case {
    std::uint64_t voters;
    std::vector<NodeId> pre_voters;
    bool election;
  };
  // A majority is strictly more than half: 2 of 3 is enough, 2 of 4 is not and 3 of 4 is. A single
  // voter is its own majority.
  const Case cases[] = {{3, {1}, false}, {3, {1, 2}, true}, {4, {1, 2}, false}, {4, {1, 2, 3}, true}, {1, {1}, true}};
  for (const auto& c : cases) {
    LeaderStatus status;
    bool election = false;
    stdout_lines([&] {
      // Each call overwrites the result, so what is compared is the answer to the last pre-vote.
      for (NodeId v : c.pre_voters) election = status.pre_vote(at(0), c.voters, v, true, false);
    });
    EXPECT_EQ(election, c.election) << c.voters << " voters, " << c.pre_voters.size() << " pre-votes";
    EXPECT_EQ(status.get_if<LeaderStatus::Voting>() != nullptr, c.election);
  }
}

TEST(LeaderStatus, RefusedPreVoteTakesTheVoteBack) {
  LeaderStatus status;
  status.pre_vote(at(0), 3, 1, true, false);
  // The refusal removes voter 1's earlier grant. Voter 2 then holds the only vote, 1 of 3 where 2
  // are needed; had the grant stayed, voter 2 would have opened the election.
  status.pre_vote(at(0), 3, 1, false, false);
  EXPECT_FALSE(status.pre_vote(at(0), 3, 2, true, false));  // only one of three now
  EXPECT_EQ(status.get_if<LeaderStatus::PreVoting>()->votes.size(), 1u);
}

TEST(LeaderVoting, SecondVoteOfTheOnlyVoterElects) {
  LeaderVoting v;
  // The arguments are the number of voters, the voting node and its candidate. A candidate's first
  // vote just opens its tally, so even 1 of 1 does not decide here; repeating the vote does.
  EXPECT_EQ(v.vote(1, 1, 1), std::nullopt);
  EXPECT_EQ(v.vote(1, 1, 1), std::optional<NodeId>(1));
}

TEST(LeaderVoting, AMovedVoteLeavesItsOldCandidate) {
  LeaderVoting v;
  EXPECT_EQ(v.vote(5, 1, 7), std::nullopt);
  EXPECT_EQ(v.vote(5, 2, 7), std::nullopt);
  EXPECT_EQ(v.counts.at(7), 2u);
  EXPECT_EQ(v.vote(5, 1, 8), std::nullopt);  // voter 1 moves to 8
  EXPECT_EQ(v.counts.at(7), 1u);
  EXPECT_EQ(v.counts.at(8), 1u);
  // Candidate 8 now has 2 of 5 votes, one short of the majority of 3 that voter 3 supplies below.
  EXPECT_EQ(v.vote(5, 2, 8), std::nullopt);
  // 7 has no voter left: its count stays, at 0.
  EXPECT_EQ(v.counts.at(7), 0u);
  EXPECT_EQ(v.vote(5, 3, 8), std::optional<NodeId>(8));
}

// A candidate that lost its last vote has had its first vote: a vote that
// comes back to it counts as any later vote, and may decide.
TEST(LeaderVoting, AVoteBackToACandidateLeftAtZeroIsNoFirstVote) {
  LeaderVoting v;
  EXPECT_EQ(v.vote(1, 1, 7), std::nullopt);  // first vote for 7: never decides
  EXPECT_EQ(v.vote(1, 1, 8), std::nullopt);  // moved: first vote for 8
  EXPECT_EQ(v.counts.at(7), 0u);
  EXPECT_EQ(v.vote(1, 1, 7), std::optional<NodeId>(7));
  EXPECT_EQ(v.counts.at(7), 1u);
  EXPECT_EQ(v.counts.at(8), 0u);
}

// ---- candidate choice, removal, commit rule ----

namespace {
// Each tuple is id, whether it votes, and commit index. The failure sets and the configuration
// keep their defaults, so a test adds only the ones it is about.
state::cluster::ClusterState members(std::vector<std::tuple<NodeId, bool, tb::LogIndex>> list) {
  state::cluster::ClusterState c;
  for (auto [id, voter, commit] : list) {
    state::cluster::NodeStat s;
    s.node.id = id;
    s.node.commit_index = commit;
    s.listener = !voter;
    c.nodes.emplace(id, s);
  }
  return c;
}
}  // namespace

TEST(ClusterState, LeaderCandidate) {
  ::base::testing::LogCapture log;
  // The argument of leader_candidate is the asking node's own id. Listener 9 has the highest
  // commit index of all, which shows that voting rights are checked before indexes are compared.
  auto tie = members({{1, true, 5}, {2, true, 5}, {3, true, 4}, {9, false, 9}});
  EXPECT_EQ(tie.leader_candidate(1), 2u);  // equal commit: the higher id; a listener is never a candidate

  auto by_commit = members({{1, true, 5}, {2, true, 4}, {3, true, 6}});
  EXPECT_EQ(by_commit.leader_candidate(1), 3u);
  by_commit.missing_voters.add(3);
  EXPECT_EQ(by_commit.leader_candidate(1), 1u);  // missing: never chosen
  by_commit.probe_failures.add(1);
  EXPECT_EQ(by_commit.leader_candidate(1), 2u);  // probe failed: never chosen

  // Every voter reports the three others: 3 complaints each, above 4 - 2.
  auto quarrel = members({{1, true, 1}, {2, true, 1}, {3, true, 1}, {4, false, 1}});
  quarrel.nodes.at(1).node.missing = {2, 3, 4};
  quarrel.nodes.at(2).node.missing = {1, 3, 4};
  quarrel.nodes.at(3).node.missing_varel = {1, 2, 4};
  // With no eligible voter left the method falls back to the id it was given, here 4, although
  // that node is a listener.
  EXPECT_EQ(quarrel.leader_candidate(4), 4u);
  // The capture covers the whole test, so this also shows that the earlier calls, which did find a
  // candidate, gave no warning.
  EXPECT_EQ(log.messages(Level::Warn, "tandel::state::cluster"),
            std::vector<std::string>{"there is no leader candidate! voting for myself"});
}

TEST(ClusterState, RemoveCandidate) {
  auto six = members({{1, true, 0}, {2, true, 0}, {3, true, 0}, {4, true, 0}, {5, true, 0}, {6, false, 0}});
  for (NodeId r : {1, 2}) six.nodes.at(r).node.missing = {5};
  // The third report against node 5 comes from a listener and through the other set, and it is
  // needed: without it 5 would have 2 reports where 6 / 2 = 3 are required. Node 4, with a single
  // report, stays out of question.
  six.nodes.at(6).node.missing_varel = {5};
  six.nodes.at(3).node.missing = {4};
  EXPECT_EQ(six.remove_candidate(), std::nullopt);  // disabled by default
  six.config.autoremove_enabled = true;
  EXPECT_EQ(six.remove_candidate(), std::optional<NodeId>(5));  // 3 reports >= 6 / 2

  auto five = members({{1, true, 0}, {2, true, 0}, {3, true, 0}, {4, true, 0}, {5, true, 0}});
  five.config.autoremove_enabled = true;
  // Three reports would be enough for five members, so the size of the cluster is the one thing
  // that holds the removal back. Lowering the minimum to 4 releases it.
  for (NodeId r : {1, 2, 3}) five.nodes.at(r).node.missing = {5};
  EXPECT_EQ(five.remove_candidate(), std::nullopt);  // 5 members: not above the minimum 5
  five.config.autoremove_minimum = 4;
  EXPECT_EQ(five.remove_candidate(), std::optional<NodeId>(5));
}

TEST(ClusterState, AppliedIndex) {
  struct Case {
    const char* name;
    bool quorum;
    std::uint64_t factor;
    tb::LogIndex commit;
  };
  // The voters' commit indexes are 5, 7 and 9. By default the highest counts, 9; quorum takes 7,
  // which two of three have reached; factor 3 takes 5, which all three have reached. Factor 9
  // exceeds the number of voters and is held to 3, so it gives 5 as well.
  const Case cases[] = {{"defaults", false, 0, 9}, {"quorum", true, 0, 7}, {"factor 3", false, 3, 5}, {"factor 9", false, 9, 5}};
  for (const auto& c : cases) {
    auto state = members({{1, true, 5}, {2, true, 7}, {3, true, 9}, {4, false, 4}});
    state.config.quorum_replication = c.quorum;
    state.config.replication_factor = c.factor;
    // The second value does not depend on the replication settings. It is 5, one past listener 4's
    // commit index of 4, and 1 for a cluster without members.
    EXPECT_EQ(state.applied_index(), (std::pair<tb::LogIndex, tb::LogIndex>(c.commit, 5))) << c.name;
  }
  EXPECT_EQ(members({}).applied_index(), (std::pair<tb::LogIndex, tb::LogIndex>(0, 1)));
}

// ---- elections across nodes ----

TEST(Election, LeadersOwnPreVoteOpensAnElectionEverywhere) {
  Net net({1, 2, 3}, {10}, Config{}, 5);
  net.set_leader_everywhere(1);
  net.at_node(1).cluster.probe_failures.add(1);  // its own database failed: it resigns
  const auto lines = stdout_lines([&] {
    // One pre-vote is no majority of three voters. The others still open the election on it
    // because it comes from the leader they follow, which thereby gives up its place.
    net.tick(1);
    net.deliver();
  });
  EXPECT_EQ(lines.size(), 4u);  // the leader itself, two voters, the listener
  for (const auto& l : lines) EXPECT_EQ(l, "leader resign! 1 true 1");
  for (auto& [id, s] : net.nodes) {
    SCOPED_TRACE(id);
    EXPECT_EQ(s.cluster.term, 6u);
    // front() needs a non-empty list, so this has to stop the test rather than just record a
    // failure.
    ASSERT_FALSE(net.changes[id].empty());
    EXPECT_EQ(net.changes[id].front(), LeaderChange(LeaderChange::ElectionStarted{6}));
  }
  // Voters answer with their leader vote; the listener stays silent.
  EXPECT_TRUE(net.sent_by(10).empty());
  for (NodeId v : {2, 3}) {
    const auto sent = net.sent_by(v);
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Rpc& r) { return r.is<Rpc::LeaderVote>() && r.term() == 6; }));
  }
}

TEST(Election, VotesElectOneLeaderThatTheListenerFollows) {
  Net net({1, 2, 3}, {10}, Config{}, 1);
  // Nobody leads: every voter's first tick is its pre-vote.
  stdout_lines([&] {
    net.tick_all();
    // Each round delivers what the one before it queued, so pre-votes, leader votes and the
    // winner's first messages need several. The clock stands still, so no timeout takes part.
    for (int round = 0; round < 4; ++round) net.deliver();
  });
  // Which voter wins is not prescribed here. Node 1's view serves as the reference, and the loop
  // below checks that the others, the listener included, agree with it.
  const NodeId leader = net.at_node(1).current_leader();
  // Id 0 means no leader and is not a member, so at_node(leader) below would throw without this
  // stop.
  ASSERT_NE(leader, 0u);
  EXPECT_NE(leader, 10u);
  for (auto& [id, s] : net.nodes) {
    EXPECT_EQ(s.current_leader(), leader) << id;
    EXPECT_EQ(s.cluster.term, 2u) << id;
  }
  EXPECT_TRUE(net.at_node(leader).is_leader());
  const auto& seen = net.changes[10];
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const LeaderChange& c) {
    const auto* e = c.get_if<LeaderChange::LeaderElected>();
    return e != nullptr && e->leader == leader && e->term == 2;
  }));
}

TEST(Election, ASingleVoterElectsItselfInOneTimerStep) {
  Net net({1}, {}, Config{}, 3);
  // Nothing is delivered, so the node never hears its own messages. Pre-vote, election, the rise
  // from term 3 to 4 and the first heartbeat all happen inside this one handle_timer call.
  stdout_lines([&] { net.tick(1); });
  EXPECT_TRUE(net.at_node(1).is_leader());
  EXPECT_EQ(net.at_node(1).cluster.term, 4u);
  const auto sent = net.sent_by(1);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Rpc& r) { return r.is<Rpc::Heartbeat>(); }));
}

TEST(Election, LeaderResignsWhenVotersAreMissing) {
  struct Case {
    std::vector<NodeId> voters;
    std::vector<NodeId> missing;
    bool resigns;
  };
  // The leader resigns when more than half of the voters are missing: 2 of 3 or 3 of 4. With
  // exactly half missing, 2 of 4, it stays, although two nodes could not win a pre-vote among
  // four.
  const Case cases[] = {
      {{1, 2, 3}, {2}, false}, {{1, 2, 3}, {2, 3}, true}, {{1, 2, 3, 4}, {2, 3}, false}, {{1, 2, 3, 4}, {2, 3, 4}, true}};
  for (const auto& c : cases) {
    Net net(c.voters, {}, Config{}, 2);
    net.set_leader_everywhere(1);
    // The voters are marked missing by hand, so the clock need not move and the other timeouts
    // stay out of the test.
    for (NodeId m : c.missing) net.at_node(1).cluster.missing_voters.add(m);
    ::base::testing::LogCapture log;
    const auto lines = stdout_lines([&] { net.tick(1); });
    const auto sent = net.sent_by(1);
    const bool pre_vote = std::any_of(sent.begin(), sent.end(), [](const Rpc& r) { return r.is<Rpc::PreVote>(); });
    EXPECT_EQ(pre_vote, c.resigns) << c.voters.size() << " voters, " << c.missing.size() << " missing";
    EXPECT_EQ(lines.size(), c.resigns ? 1u : 0u);
    EXPECT_EQ(net.at_node(1).is_leader(), !c.resigns);
  }
}

TEST(Election, SilentLeaderStartsPreVotingAndItsTimeOutRestoresIt) {
  Net net({1, 2, 3}, {}, Config{}, 2);
  net.set_leader_everywhere(1);
  net.now = at(3000);  // node-timeout: leader 1 is silent for node 2
  ::base::testing::LogCapture log;
  net.tick(2);
  EXPECT_TRUE(log.contains("leader is silent! start pre voting"));
  const auto* pre = net.at_node(2).cluster.leader.get_if<LeaderStatus::PreVoting>();
  ASSERT_NE(pre, nullptr);
  EXPECT_TRUE(pre->votes.contains(2));
  EXPECT_EQ(net.at_node(2).current_leader(), 1u);  // still sent in its header
  // Removes the first tick's pre-vote; otherwise sent_by(2) below would still find it.
  net.in_flight.clear();
  net.tick(2);  // already pre-voted: nothing new
  EXPECT_TRUE(net.sent_by(2).empty());
  net.now = at(7000);  // pre-voting-timeout
  net.tick(2);
  const auto* back = net.at_node(2).cluster.leader.get_if<LeaderStatus::Leader>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->id, 1u);
  // The old contact time comes back with the leader, not the time of the timeout. Giving up a
  // pre-vote must not look like having heard from the leader.
  EXPECT_EQ(back->contact, at(0));
  EXPECT_TRUE(log.contains("pre voting timeout"));
}

// ---- messages at one node ----

TEST(NodeState, ListenerAnswersHeartbeatsAndEntriesButNeverAPreVote) {
  Net net({1, 2}, {10}, Config{}, 2);
  net.set_leader_everywhere(1);
  NodeState& l = net.at_node(10);
  std::vector<Rpc> out;
  ChangeList changes;
  // An entry message holds the sender's term, then the index and term of the preceding entry, then
  // the entry's own term and content. The entry's index is the preceding one plus 1, so this one,
  // after 0, is entry 1.
  const std::vector<Message> batch = {
      msg(hdr(1, 1), Rpc::Heartbeat{2}),
      msg(hdr(1, 1), Rpc::AppendEntry{2, 0, 0, 2, L::RemoveNode{4}}),
      msg(hdr(2, 1), Rpc::PreVote{2}),
  };
  stdout_lines([&] { l.handle_rpc(net.now, batch, out, changes); });
  // Two answers to three messages: the pre-vote got none. The stop also guards the two element
  // accesses below.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Rpc(Rpc::Heartbeat{2}));
  EXPECT_EQ(out[1], Rpc(Rpc::AppendEntryReply{2, true, 1}));
  EXPECT_EQ(l.commit_index, 1u);
  // A voter answers the same pre-vote (refused: its leader is alive).
  NodeState& v = net.at_node(2);
  out.clear();
  const std::vector<Message> pre = {msg(hdr(3, 1), Rpc::PreVote{2})};
  // Node 3 is not part of this Net. Without a record its message would be dropped as coming from
  // an unknown sender, and as a listener its pre-vote would be ignored, so it is added and then
  // made a voter.
  v.cluster.add_listener(net.now, 3, 0);
  v.cluster.nodes.at(3).listener = false;
  v.handle_rpc(net.now, pre, out, changes);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], Rpc(Rpc::PreVoteReply{2, false}));
}

TEST(NodeState, HeartbeatOrEntryFromANonLeaderIsNotAnswered) {
  Net net({1, 2}, {10}, Config{}, 2);
  net.set_leader_everywhere(1);
  std::vector<Rpc> out;
  ChangeList changes;
  // The sender is node 2, while its header and the receiver both name 1 as leader. What counts is
  // who sent the message, so the entry is not stored either.
  const std::vector<Message> batch = {msg(hdr(2, 1), Rpc::Heartbeat{2}),
                                      msg(hdr(2, 1), Rpc::AppendEntry{2, 0, 0, 2, L::RemoveNode{4}})};
  net.at_node(10).handle_rpc(net.now, batch, out, changes);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(net.at_node(10).logs.empty());
}

TEST(NodeState, StoringEntries) {
  Net net({1}, {10}, Config{}, 2);
  net.set_leader_everywhere(1);
  NodeState& l = net.at_node(10);
  ChangeList changes;
  // Sends one message per batch, so reply and summary belong to exactly that message. A missing
  // reply becomes a default Rpc, which lets the comparison fail instead of reading past the end.
  auto send = [&](Rpc r) {
    std::vector<Rpc> out;
    const std::vector<Message> batch = {msg(hdr(1, 1), std::move(r))};
    auto summary = l.handle_rpc(net.now, batch, out, changes);
    EXPECT_EQ(out.size(), 1u);
    return std::pair{out.empty() ? Rpc{} : out[0], summary};
  };
  // Empty buffer: entry 1 is stored, the buffer starts there.
  EXPECT_EQ(l.logs.min_index, 0u);
  auto [first, s1] = send(Rpc::AppendEntry{2, 0, 0, 1, L::RemoveNode{4}});
  EXPECT_EQ(first, Rpc(Rpc::AppendEntryReply{2, true, 1}));
  EXPECT_EQ(s1, (state::node::BatchSummary{std::nullopt, 1, 1}));
  EXPECT_EQ(l.logs.min_index, 1u);
  EXPECT_EQ(l.logs.replicate_index, 1u);
  // Entry 2 with term 1 follows entry 1, then entry 3 with term 2 follows entry 2. The later cases
  // build on these three entries, so the order of the sends matters.
  send(Rpc::AppendEntry{2, 1, 1, 1, L::LeaderReady{1}});
  send(Rpc::AppendEntry{2, 2, 1, 2, L::LeaderReady{1}});
  EXPECT_EQ(l.commit_index, 3u);
  EXPECT_EQ(l.logs.find(3)->prev_log_term, 1u);
  // Predecessor absent, or of another term: refused with pli + 1.
  auto [gap, s_gap] = send(Rpc::AppendEntry{2, 5, 2, 2, L::LeaderReady{1}});
  EXPECT_EQ(gap, Rpc(Rpc::AppendEntryReply{2, false, 6}));
  EXPECT_EQ(s_gap.stored, 0u);
  // Entry 3 is present but was stored with term 2, while the message claims term 1 for it. The
  // reply names 3 + 1 = 4.
  auto [mismatch, s_mm] = send(Rpc::AppendEntry{2, 3, 1, 2, L::LeaderReady{1}});
  EXPECT_EQ(mismatch, Rpc(Rpc::AppendEntryReply{2, false, 4}));
  // The same entry again: accepted, nothing stored.
  auto [again, s_again] = send(Rpc::AppendEntry{2, 1, 1, 1, L::LeaderReady{1}});
  EXPECT_EQ(again, Rpc(Rpc::AppendEntryReply{2, true, 2}));
  EXPECT_EQ(s_again.stored, 0u);
  // Another term at index 2: replaced, 3 dropped, the commit index stays.
  auto [repl, s_repl] = send(Rpc::AppendEntry{2, 1, 1, 2, L::VarelDown{5}});
  EXPECT_EQ(repl, Rpc(Rpc::AppendEntryReply{2, true, 2}));
  EXPECT_EQ(s_repl, (state::node::BatchSummary{2, 2, 1}));
  EXPECT_EQ(l.logs.last_index(), 2u);
  EXPECT_EQ(*l.logs.find(2), (Log{2, 2, 1, L::VarelDown{5}}));
  EXPECT_EQ(l.commit_index, 3u);
}

TEST(NodeState, OldTermChangesNothingButTheRecordedHeader) {
  Net net({1, 2}, {10}, Config{}, 5);
  NodeState& l = net.at_node(10);
  std::vector<Rpc> out;
  ChangeList changes;
  node::Node header = hdr(2, 2);
  // A value that could only come from this header, which shows below that the sender's header is
  // recorded even though its messages are too old to act on.
  header.commit_index = 42;
  const std::vector<Message> batch = {msg(header, Rpc::LeaderVote{3, 2}), msg(header, Rpc::Heartbeat{3})};
  ::base::testing::LogCapture log;
  l.handle_rpc(net.now, batch, out, changes);
  EXPECT_EQ(l.cluster.term, 5u);
  EXPECT_NE(l.cluster.leader.get_if<LeaderStatus::NoLeader>(), nullptr);
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(l.cluster.nodes.at(2).node.commit_index, 42u);
  // the vote's line (the heartbeat's is DEBUG) and two "ignoring old term" lines
  EXPECT_EQ(log.messages(Level::Info, "tandel::state::node").size(), 3u);
  EXPECT_TRUE(log.contains("ignoring old term#3 msg: from @2 leader-vote@2 [term:3 ci:42 ai:0 leader:@2]"));
}

TEST(NodeState, UnknownSendersAndListenerVotes) {
  Net net({1, 2}, {10, 11}, Config{}, 2);
  ::base::testing::LogCapture log;
  std::vector<Rpc> out;
  ChangeList changes;
  // Three messages from unknown node 7 give a single warning for the batch, while the two from
  // listener 11 give one each. Three lines are therefore expected for five messages.
  const std::vector<Message> batch = {msg(hdr(7), Rpc::Heartbeat{2}), msg(hdr(7), Rpc::PreVote{2}),
                                      msg(hdr(7), Rpc::Heartbeat{2}), msg(hdr(11), Rpc::PreVote{2}),
                                      msg(hdr(11), Rpc::LeaderVote{2, 11})};
  net.at_node(1).handle_rpc(net.now, batch, out, changes);
  EXPECT_EQ(log.messages(Level::Warn, "tandel::state::node"),
            (std::vector<std::string>{"node@7 not in cluster: ignore message", "node@11 is listener: ignore message pre-vote",
                                      "node@11 is listener: ignore message leader-vote@11"}));
  EXPECT_TRUE(out.empty());
  EXPECT_NE(net.at_node(1).cluster.leader.get_if<LeaderStatus::NoLeader>(), nullptr);
}

// A listener never counts towards a pre-vote majority. A node whose record
// says it is a listener may still answer a pre-vote (one that stopped voting
// before it applied that entry): its answer must neither make up a majority
// nor start pre-voting.
TEST(NodeState, AListenersPreVoteAnswerIsNotCounted) {
  struct Case {
    const char* name;
    NodeId answering;
    NodeId watcher;
    bool election;
  };
  const Case cases[] = {
      {"a voter's answer is the second of three voters", 3, 10, true},
      {"a listener's answer, seen by a listener", 11, 10, false},
      {"a listener's answer, seen by a voter", 11, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net({1, 2, 3}, {10, 11}, Config{}, 2);
    net.set_leader_everywhere(1);
    std::vector<Rpc> out;
    ChangeList changes;
    // The pre-vote counts as node 2's own vote, one of three voters. A counted answer from node 3
    // makes two, a majority, and opens the election for term 2 + 1 = 3; an answer from listener 11
    // leaves the tally at one.
    const std::vector<Message> batch = {msg(hdr(2, 1), Rpc::PreVote{2}),
                                        msg(hdr(c.answering, 1), Rpc::PreVoteReply{2, true})};
    net.at_node(c.watcher).handle_rpc(net.now, batch, out, changes);
    const bool started = std::find(changes.begin(), changes.end(), LeaderChange(LeaderChange::ElectionStarted{3})) !=
                         changes.end();
    EXPECT_EQ(started, c.election);
  }

  // Granted or refused, a listener's answer alone leaves the leader in place.
  for (const bool granted : {true, false}) {
    Net net({1, 2, 3}, {10, 11}, Config{}, 2);
    net.set_leader_everywhere(1);
    std::vector<Rpc> out;
    ChangeList changes;
    // No pre-vote comes before the answer. If it were tallied, the status would turn from Leader
    // to PreVoting, whichever way the answer went.
    const std::vector<Message> answer = {msg(hdr(11, 1), Rpc::PreVoteReply{2, granted})};
    net.at_node(10).handle_rpc(net.now, answer, out, changes);
    const auto* status = net.at_node(10).cluster.leader.get_if<LeaderStatus::Leader>();
    ASSERT_NE(status, nullptr) << "granted " << granted;
    EXPECT_EQ(status->id, 1u);
    EXPECT_TRUE(changes.empty());
  }
}

TEST(NodeState, ListenerNeverTakesItsOwnIdAsLeader) {
  Net net({1, 2, 3}, {10}, Config{}, 2);
  NodeState& l = net.at_node(10);
  ::base::testing::LogCapture log;
  std::vector<Rpc> out;
  ChangeList changes;
  // A tally electing the listener, then a header naming it.
  const std::vector<Message> batch = {msg(hdr(1, 0), Rpc::LeaderVote{3, 10}), msg(hdr(2, 0), Rpc::LeaderVote{3, 10}),
                                      msg(hdr(3, 10), Rpc::Heartbeat{3})};
  l.handle_rpc(net.now, batch, out, changes);
  EXPECT_EQ(l.current_leader(), 0u);
  EXPECT_TRUE(changes.empty());
  // One warning for each way in: the tally, where 2 of 3 voters chose node 10, and the header of
  // node 3, which names it as leader.
  EXPECT_EQ(log.messages(Level::Warn, "tandel::state::cluster").size(), 2u);
  EXPECT_FALSE(l.set_leader(net.now, 10).has_value());
}

// A listener's step runs twice a heartbeat interval on every pooler: its own
// lists must keep a step's messages and changes inline, off the heap.
TEST(NodeState, AStepKeepsSixteenMessagesAndEightChangesOffTheHeap) {
  Net net({1, 2, 3}, {10}, Config{}, 2);
  net.set_leader_everywhere(1);
  NodeState& l = net.at_node(10);
  std::vector<Rpc> out;
  // Room is reserved before counting, so growth of this list cannot be mistaken for an allocation
  // by the step. clear() keeps the capacity, so this holds for the later parts too.
  out.reserve(64);  // the caller's outgoing list
  ChangeList changes;

  // Sixteen heartbeats from the leader: sixteen answers in one step.
  const std::vector<Message> heartbeats(16, msg(hdr(1, 1), Rpc::Heartbeat{2}));
  long before = tandel_test::allocations();
  l.handle_rpc(net.now, heartbeats, out, changes);
  // The timer step belongs to the measurement. It adds no message of its own, as the count of 16
  // shows.
  l.handle_timer(net.now, out, changes);
  EXPECT_EQ(tandel_test::allocations() - before, 0);
  EXPECT_EQ(out.size(), 16u);

  // A seventeenth spills the step list to the heap.
  out.clear();
  const std::vector<Message> seventeen(17, msg(hdr(1, 1), Rpc::Heartbeat{2}));
  before = tandel_test::allocations();
  l.handle_rpc(net.now, seventeen, out, changes);
  EXPECT_GT(tandel_test::allocations() - before, 0);
  EXPECT_EQ(out.size(), 17u);

  // Eight rising terms, each naming another leader: eight changes. The
  // lines they log are formatted on the heap, so logging is off here.
  out.clear();
  std::vector<Message> rising;
  // Terms 3 to 10 are eight messages. Odd terms name leader 3 and even ones leader 2, so the
  // leader differs from the one before each time, starting from leader 1, and the last change is
  // term 10 with leader 2.
  for (tb::Term t = 3; t <= 10; ++t) rising.push_back(msg(hdr(2, t % 2 == 0 ? 2 : 3), Rpc::Heartbeat{t}));
  ::base::log::set_max_level_off();
  before = tandel_test::allocations();
  l.handle_rpc(net.now, rising, out, changes);
  // The difference is taken before logging is switched on again and before any check runs, since
  // those may allocate themselves.
  const long spent = tandel_test::allocations() - before;
  ::base::log::set_max_level(Level::Info);
  EXPECT_EQ(spent, 0);
  EXPECT_EQ(changes.size(), 8u);
  EXPECT_EQ(changes.back(), LeaderChange(LeaderChange::LeaderElected{10, 2}));
}

TEST(NodeState, PushAndSetLeader) {
  Net net({1, 2}, {10}, Config{}, 4);
  NodeState& follower = net.at_node(2);
  auto refused = follower.push_log(L::RemoveNode{3});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "current node is not leader node");
  EXPECT_TRUE(follower.logs.empty());
  EXPECT_EQ(follower.commit_index, 0u);

  auto unknown = follower.set_leader(net.now, 77);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "node #77 not in cluster");
  auto listener = follower.set_leader(net.now, 10);
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().message, "node #10 is listener");
  EXPECT_EQ(state::node::description(listener.error().kind), "StateError :: ListenerNode");
  EXPECT_EQ(refused.error().debug(), "NotLeader");
  EXPECT_EQ(unknown.error().debug(), "NodeNotInCluster { id: NodeId(77) }");
  EXPECT_EQ(listener.error().debug(), "ListenerNode { id: NodeId(10) }");

  net.set_leader_everywhere(1);
  NodeState& leader = net.at_node(1);
  std::vector<Log> seven;
  // Entries 1 to 6 have term 2 and entry 7 has term 3. The preceding term is 0 for entry 1, which
  // has no predecessor, and 2 for the rest, so each entry fits the one before it.
  for (tb::LogIndex i = 1; i <= 7; ++i) seven.push_back(Log{i, i < 7 ? 2u : 3u, i < 2 ? 0u : (i < 8 ? 2u : 3u), L::LeaderReady{1}});
  leader.logs = LogBuffer::init(seven);
  leader.commit_index = 7;
  auto pushed = leader.push_log(L::RemoveNode{2});
  ASSERT_TRUE(pushed.has_value());
  // The new entry takes the next index, 7 + 1 = 8, and the leader's current term 4. The last
  // entry's term, 3, goes into the preceding term checked below.
  EXPECT_EQ(*pushed, (::tandel::cluster::commands::LogId{8, 4}));
  EXPECT_EQ(*leader.logs.find(8), (Log{8, 4, 3, L::RemoveNode{2}}));
  // The leader's own commit index moves with the push itself, before any follower has answered.
  EXPECT_EQ(leader.commit_index, 8u);
}

// A log buffer error's debug form holds the buffer's own error with its
// fields; its display text stays the fixed one, with the buffer's as cause.
TEST(StateError, LogBufferErrorShowsItsSource) {
  const LogBuffer buffer = LogBuffer::init({Log{5, 2, 2, L::LeaderReady{1}}});
  auto below = buffer.get(3);
  ASSERT_FALSE(below.has_value());
  const auto wrapped = state::node::log_buffer_error(below.error());
  EXPECT_EQ(wrapped.debug(), "LogBufferError { source: LogNotFound { index: LogIndex(3), minimum_index: LogIndex(5) } }");
  EXPECT_EQ(wrapped.message, "log buffer error");
  EXPECT_EQ(::base::cause_texts(wrapped.source),
            (std::vector<std::string>{"log not found at index 3, minimum index is 5"}));
  EXPECT_EQ(state::node::log_buffer_error(state::log_buffer::wrong_commit_count(9, 4)).debug(),
            "LogBufferError { source: WrongCommitCount { count: 9, max_apply_count: 4 } }");
}

TEST(LogBuffer, ReplicateWithinAndAfterTheRetryInterval) {
  LogBuffer b = LogBuffer::init({Log{1, 1, 0, L::LeaderReady{1}}, Log{2, 1, 1, L::RemoveNode{3}}});
  std::vector<Rpc> sink;
  const auto retry = state::config::default_replication_retry_interval();
  // The first call sends both entries. The 5 is the term of the sender and goes into the message's
  // first field; the entries keep their own term 1.
  EXPECT_TRUE(b.replicate_logs(at(0), 5, retry, sink));
  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink[1], Rpc(Rpc::AppendEntry{5, 1, 1, 1, L::RemoveNode{3}}));
  sink.clear();
  EXPECT_FALSE(b.replicate_logs(at(1999), 5, retry, sink));
  EXPECT_TRUE(sink.empty());
  b.replicate_index = 2;  // every member holds entry 1
  // Exactly 2000 ms after the first send counts as elapsed. The refused call at 1999 did not
  // restart the interval, or this one would send nothing.
  EXPECT_TRUE(b.replicate_logs(at(2000), 5, retry, sink));
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].get_if<Rpc::AppendEntry>()->pli, 1u);

  ::base::testing::LogCapture log;
  b.min_index = 3;  // as if compacted past the replicate index
  sink.clear();
  // The retry interval is long over, so the refusal comes from the missing entry 2. The buffer
  // reports it in the log and sends nothing, rather than skipping ahead to entry 3.
  EXPECT_FALSE(b.replicate_logs(at(9000), 5, retry, sink));
  EXPECT_TRUE(log.contains("trying to get log#2, minimum log in bufffer is #3. replicate log index = 2"));
}

TEST(Term, ThePreVoteMajorityAtTheLargestTermEndsTheNode) {
  constexpr tb::Term kTop = std::numeric_limits<tb::Term>::max();
  Net net({1, 2, 3}, {10}, Config{}, 1);
  NodeState& l = net.at_node(10);
  std::vector<Rpc> out;
  ChangeList changes;
  // A peer sent the largest term; a second pre-vote makes a majority, whose
  // election would need term + 1.
  const std::vector<Message> first = {msg(hdr(1), Rpc::PreVote{kTop})};
  // The higher term is adopted from the message, which lifts the node from 1 to the maximum. One
  // pre-vote of three is no majority, so no next term is needed yet.
  stdout_lines([&] { l.handle_rpc(net.now, first, out, changes); });
  EXPECT_EQ(l.cluster.term, kTop);
  const std::vector<Message> second = {msg(hdr(2), Rpc::PreVote{kTop})};
  // The check sits inside the lambda so that the exception is caught before it can leave
  // stdout_lines, which still has to close its capture.
  stdout_lines([&] { EXPECT_THROW(l.handle_rpc(net.now, second, out, changes), InvariantViolation); });
  EXPECT_THROW(state::cluster::next_term(kTop), InvariantViolation);
  // The last step that fits is still allowed. Only the one after it throws, where unsigned
  // arithmetic would wrap round to 0 and make the new term older than all others.
  EXPECT_EQ(state::cluster::next_term(kTop - 1), kTop);
}
