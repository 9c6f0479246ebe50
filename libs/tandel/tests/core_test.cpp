// Building the listener node from a join answer, applying committed entries
// and validating pushes, without sockets.
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "tandel/cluster/core.hpp"
#include "tandel/invariant.hpp"

using namespace tandel;
namespace tb = tandel::base;
using cluster::events::Event;
using cluster::internal::Core;
using cluster::internal::ErrorKind;
using cluster::internal::Events;
using cluster::internal::StartErrorKind;
using state::log_buffer::Log;
using unix_ts::Timestamp;
using L = logs::ClusterLog;
using Level = ::base::log::Level;

namespace {

// Core::build finds this node's own member by address; this one belongs to node 7 in answer().
const IpAddr kOwnIp = IpAddr::v4({10, 0, 0, 7});
Timestamp at(std::int64_t ms) { return Timestamp::from_millis(1'700'000'000'000 + ms); }

// The address ends in the id, which ties kOwnIp to node 7. Apart from the id the header keeps its
// defaults, so tests fill in the indexes they need.
node::NodeAddress member(tb::NodeId id, node::NodeRole role, bool ports) {
  node::NodeAddress m;
  m.id = id;
  m.ip = IpAddr::v4({10, 0, 0, static_cast<std::uint8_t>(id)});
  m.role = role;
  if (ports) {
    m.db_port = 5432;
    m.api_port = 8080;
  }
  m.info.id = id;
  return m;
}

// Database nodes 1 (leader), 2 and 3; this pooler is 7. Entries `first` to
// `last`, term 1; applied up to `applied`.
cluster::commands::NewNode answer(tb::LogIndex first = 1, tb::LogIndex last = 10, tb::LogIndex applied = 10) {
  cluster::commands::NewNode n;
  n.node_id = 7;
  n.term = 1;
  n.applied_index = applied;
  // Entry 1 has no predecessor, hence previous term 0; the others follow an entry of term 1. With
  // `last` below `first`, as in answer(1, 0, 0), the loop adds nothing.
  for (tb::LogIndex i = first; i <= last; ++i) n.logs.push_back(Log{i, 1, i == 1 ? 0u : 1u, L::LeaderReady{1}});
  n.map.leader = 1;
  for (tb::NodeId id : {1, 2, 3}) n.map.nodes.emplace(id, member(id, node::NodeRole::VAREL, true));
  n.map.nodes.emplace(7, member(7, node::NodeRole::DUNVO, false));
  return n;
}

Core build(cluster::commands::NewNode n = answer()) {
  auto core = Core::build(std::move(n), kOwnIp, at(0));
  EXPECT_TRUE(core.has_value()) << core.error().message;
  return std::move(*core);
}

// Writes straight into the buffer and so skips the checks of push_log. The new entry takes the
// next index and, as its previous term, the term of the last entry, which keeps the chain
// consecutive: after answer() the first call makes entry 11.
void append(Core& core, L payload, tb::Term term = 1) {
  auto& b = core.state.logs;
  const tb::LogIndex index = b.last_index() + 1;
  b.entries.push_back({std::nullopt, Log{index, term, b.last_term(), std::move(payload)}});
}

// Every database node holds and has applied everything up to `index`.
void commit_to(Core& core, tb::LogIndex index) {
  // Both indexes matter: entries are applied no further than the leader reports having applied
  // them, and the lowest applied index decides what compaction drops. Node 7 is left out, since
  // applying moves its index. All three members must still be present, so call this before a
  // removal is processed.
  for (tb::NodeId id : {1, 2, 3}) {
    core.state.cluster.nodes.at(id).node.commit_index = index;
    core.state.cluster.nodes.at(id).node.applied_index = index;
  }
}

}  // namespace

TEST(CoreBuild, RefusesJoinAnswersThatCannotStartANode) {
  struct Case {
    const char* name;
    cluster::commands::NewNode answer;
    StartErrorKind kind;
  };
  auto gap = answer();
  // logs[4] is entry 5; numbered 9 it no longer follows entry 4.
  gap.logs[4].index = 9;
  auto wrong_term = answer();
  // Entry 5 now claims a predecessor of term 3, but entry 4 has term 1.
  wrong_term.logs[4].prev_log_term = 3;
  auto listener_leader = answer();
  listener_leader.map.leader = 7;
  auto unknown_leader = answer();
  unknown_leader.map.leader = 99;
  auto no_member = answer();
  // The member stays in the map under id 7; its address alone no longer equals kOwnIp, so the
  // lookup goes by address.
  no_member.map.nodes.at(7).ip = IpAddr::v4({10, 0, 0, 8});
  const std::vector<Case> cases = {
      {"no entries", answer(1, 0, 0), StartErrorKind::NoEntries},
      {"gap", gap, StartErrorKind::EntriesNotConsecutive},
      {"wrong previous term", wrong_term, StartErrorKind::EntriesNotConsecutive},
      {"applied past the last entry", answer(1, 10, 11), StartErrorKind::AppliedPastLastEntry},
      {"no member at the address", no_member, StartErrorKind::NoOwnMember},
      {"a listener as leader", listener_leader, StartErrorKind::LeaderRefused},
      {"an unknown leader", unknown_leader, StartErrorKind::LeaderRefused},
  };
  for (const auto& c : cases) {
    auto r = Core::build(c.answer, kOwnIp, at(0));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
  }
}

TEST(CoreBuild, MembersWithADatabasePortVote) {
  auto n = answer();
  // Just the database port goes; role VAREL and the API port stay. Node 3 turns into a listener
  // all the same, so the port and not the role decides who votes.
  n.map.nodes.at(3).db_port.reset();
  Core core = build(n);
  EXPECT_EQ(core.state.id, 7u);
  EXPECT_TRUE(core.state.listener);
  EXPECT_FALSE(core.state.cluster.nodes.at(1).listener);
  EXPECT_TRUE(core.state.cluster.nodes.at(3).listener);
  EXPECT_TRUE(core.state.cluster.nodes.at(7).listener);
  EXPECT_EQ(core.state.current_leader(), 1u);
  EXPECT_EQ(core.state.applied_index, 10u);
  EXPECT_EQ(core.state.logs.min_index, 1u);
}

// Eight entries, 11 to 18, give five events: removing the unknown 42, the unknown 43 going down
// and the new configuration are applied without one. The events come from 11, 12, 13, 17 and 18.
TEST(CoreApply, EntriesInIndexOrderWithTheirEvents) {
  Core core = build();
  ::base::testing::LogCapture log;
  append(core, L::AddNode{3, node::NodeRole::VAREL, IpAddr::v4({10, 0, 0, 33})});  // 11: replaces 3
  append(core, L::VarelDown{3});                                                   // 12
  append(core, L::VarelReady{3, 6432, 9080});                                     // 13
  append(core, L::RemoveNode{42});                                                 // 14: unknown
  append(core, L::VarelDown{43});                                                  // 15: unknown
  state::config::Config cfg;
  cfg.heartbeat_interval = std::chrono::seconds(2);
  append(core, L::UpdateConfiguration{cfg});                                       // 16
  append(core, L::RemoveNode{2});                                                  // 17
  append(core, L::LeaderReady{1});                                                 // 18
  commit_to(core, 18);
  Events events;
  core.process_applied_index(at(100), events);
  ASSERT_EQ(events.size(), 5u);
  const auto* added = events[0].get_if<Event::NodeAdded>();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->node.ip, IpAddr::v4({10, 0, 0, 33}));
  EXPECT_FALSE(added->node.db_port.has_value());
  // The replacement's commit, applied and minimum indexes all start at the entry that added it,
  // 11, and it names no leader.
  EXPECT_EQ(added->node.info, (node::Node{3, 11, 11, 11, 0, {}, {}}));
  EXPECT_TRUE(events[1].is<Event::VarelDown>());
  ASSERT_TRUE(events[2].is<Event::VarelReady>());
  EXPECT_EQ(events[2].get_if<Event::VarelReady>()->node.db_port, 6432);
  EXPECT_EQ(events[3], Event(Event::NodeRemoved{2}));
  EXPECT_EQ(events[4], Event(Event::LeaderReady{1}));
  EXPECT_EQ(core.state.applied_index, 18u);
  EXPECT_EQ(core.state.cluster.nodes.at(7).node.applied_index, 18u);
  EXPECT_EQ(core.state.cluster.config, cfg);
  // A removed node has to leave both maps: cluster_map throws when a member has no counterpart
  // among the cluster's nodes.
  EXPECT_FALSE(core.members.contains(2));
  EXPECT_FALSE(core.state.cluster.nodes.contains(2));
  EXPECT_TRUE(core.state.cluster.nodes.at(43).listener);  // made a listener all the same
  EXPECT_TRUE(log.contains("log#14 applied: removing node@42 is not found"));
  EXPECT_TRUE(log.contains("log#15 applied: varel@43 is down"));
  EXPECT_TRUE(log.contains("log#17 applied: varel@2 removed from cluster"));
  EXPECT_TRUE(log.contains("applied 8 logs. applied index = 18"));
}

TEST(CoreApply, RemovalOfThisNodeStillAppliesTheRestOfTheStep) {
  Core core = build();
  // Entry 11 removes this node, yet entry 12 of the same call is still applied and reported; the
  // stopped flag does not cut the loop short.
  append(core, L::RemoveNode{7});
  append(core, L::AddNode{9, node::NodeRole::DUNVO, IpAddr::v4({10, 0, 0, 9})});
  commit_to(core, 12);
  Events events;
  core.process_applied_index(at(100), events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is<Event::Removed>());
  EXPECT_TRUE(events[1].is<Event::NodeAdded>());
  EXPECT_TRUE(core.stopped);
}

TEST(CoreApply, SetLeaderByTerm) {
  Core core = build();
  // The comparison uses the term inside SetLeader, not the term of the entry: both entries carry
  // term 1, below the node's 4, and the second is applied because its payload says 4.
  core.state.cluster.term = 4;
  append(core, L::SetLeader{2, 3});  // older than the node's term: ignored
  append(core, L::SetLeader{3, 4});  // equal: applied
  commit_to(core, 12);
  Events events;
  ::base::testing::LogCapture log;
  core.process_applied_index(at(100), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(Event::LeaderChanged{3, 4}));
  EXPECT_EQ(core.state.current_leader(), 3u);
  EXPECT_TRUE(log.contains("log#11 applied: ignore change-leader@2, old term#3 in log"));
  EXPECT_TRUE(log.contains("log#12 applied: leader@3 manualy changed"));
}

TEST(CoreApply, CompactionKeepsTheEntryBeforeTheLowestApplied) {
  // Entries 5 to 20 are held and 15 is applied. The lowest applied index among the members will be
  // node 1's 10, so 9 becomes the first entry kept and 5 to 8 go. Entry 9 stays as the predecessor
  // that entry 10 refers to.
  Core core = build(answer(5, 20, 15));
  EXPECT_EQ(core.state.logs.min_index, 5u);
  auto& nodes = core.state.cluster.nodes;
  nodes.at(1).node.applied_index = 10;
  nodes.at(2).node.applied_index = 12;
  nodes.at(3).node.applied_index = 15;
  nodes.at(7).node.applied_index = 15;
  for (tb::NodeId id : {1, 2, 3}) nodes.at(id).node.commit_index = 20;
  Events events;
  core.process_applied_index(at(100), events);
  EXPECT_EQ(core.state.logs.min_index, 9u);
  EXPECT_EQ(core.state.logs.entries.front().log.index, 9u);
  EXPECT_EQ(nodes.at(7).node.minimum_index, 9u);
  EXPECT_EQ(core.state.applied_index, 15u);  // nothing new: the leader has applied only 10
}

TEST(CoreApply, NothingWithoutALeaderButCompactionStillRuns) {
  Core core = build(answer(1, 10, 10));
  core.state.cluster.leader.value = state::leader::LeaderStatus::NoLeader{};
  append(core, L::LeaderReady{1});
  commit_to(core, 11);
  // The others report 11, so this node's 10 is the lowest applied index and the buffer is cut to
  // 10 - 1 = 9. Entry 11 is committed but not applied while no leader is known.
  core.state.cluster.nodes.at(7).node.applied_index = 10;
  Events events;
  core.process_applied_index(at(100), events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(core.state.applied_index, 10u);
  EXPECT_EQ(core.state.logs.min_index, 9u);
}

TEST(CoreApply, PendingChangeOfLeaderHoldsBackItsEntry) {
  Core core = build();
  append(core, L::LeaderReady{1});    // 11
  append(core, L::SetLeader{2, 2});   // 12
  append(core, L::LeaderReady{2});    // 13
  commit_to(core, 13);
  core.state.cluster.nodes.at(2).node.commit_index = 11;
  // The change names node 2, its entry 12 of term 1, the new term 2 and no deadline. Nodes 1 and 3
  // already hold 13, two of three voters, yet applying stops just before the pending entry: 12 and
  // 13 both wait, and the one event is from 11.
  core.change_leader = cluster::internal::ChangeLeader{2, {12, 1}, 2, std::nullopt};
  Events events;
  core.process_applied_index(at(100), events);
  EXPECT_EQ(core.state.applied_index, 11u);
  EXPECT_EQ(events.size(), 1u);
}

TEST(CoreApply, AnAppliedIndexBeyondTheEntriesHeldStopsAtTheLastOne) {
  // Entry 12 was lost; the leader already reports 12 as applied.
  Core core = build();
  append(core, L::LeaderReady{1});  // 11
  // All database nodes report 12 while the buffer ends at 11. The applied index must stop at the
  // last entry held, or entry 12 would be skipped when it arrives.
  commit_to(core, 12);
  Events events;
  EXPECT_NO_THROW(core.process_applied_index(at(100), events));
  EXPECT_EQ(core.state.applied_index, 11u);
  append(core, L::LeaderReady{1});  // the resend of 12
  core.process_applied_index(at(200), events);
  EXPECT_EQ(core.state.applied_index, 12u);
}

// A listener cannot push, so a payload that passes the checks on its content ends in PushLog. The
// other cases stop earlier, and each isolates its cause: the taken id comes with a free address,
// the taken address with a free id.
TEST(CorePush, ValidationOrderOnAListener) {
  Core core = build();
  Events events;
  struct Case {
    const char* name;
    L payload;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"add: id taken", L::AddNode{2, node::NodeRole::VAREL, IpAddr::v4({10, 9, 9, 9})}, ErrorKind::NodeInCluster,
       "node@2 already in cluster"},
      {"add: ip taken", L::AddNode{12, node::NodeRole::VAREL, IpAddr::v4({10, 0, 0, 2})}, ErrorKind::IpInCluster,
       "node with ip 10.0.0.2 already in cluster"},
      {"add: fresh", L::AddNode{12, node::NodeRole::VAREL, IpAddr::v4({10, 9, 9, 9})}, ErrorKind::PushLog,
       "error while pushing log to state"},
      {"ready: unknown", L::VarelReady{42, 1, 2}, ErrorKind::NodeNotInCluster, "node@42 not in cluster"},
      {"ready: a pooler", L::VarelReady{7, 1, 2}, ErrorKind::NotVarel, "node is not varel"},
      {"down: self is no varel", L::VarelDown{7}, ErrorKind::NotVarel, "node is not varel"},
      {"remove: self before membership", L::RemoveNode{7}, ErrorKind::RemoveLeader, "trying to remove leader"},
      {"remove: unknown", L::RemoveNode{42}, ErrorKind::NodeNotInCluster, "node@42 not in cluster"},
      {"set leader: unknown", L::SetLeader{42, 2}, ErrorKind::NodeNotInCluster, "node@42 not in cluster"},
      {"set leader: pooler", L::SetLeader{7, 2}, ErrorKind::VarelReadyRequired, "varel ready node required"},
      {"leader ready", L::LeaderReady{1}, ErrorKind::PushLog, "error while pushing log to state"},
  };
  for (const auto& c : cases) {
    auto r = core.push_log(c.payload, events);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  // The same push as in the loop is refused the same way again, so the failed attempt left no node
  // 12 behind. PushLog is the outer error, and its source names the cause.
  auto fresh = core.push_log(L::AddNode{12, node::NodeRole::VAREL, IpAddr::v4({10, 9, 9, 9})}, events);
  ASSERT_TRUE(fresh.error().source);
  EXPECT_EQ(fresh.error().source->message, "current node is not leader node");
  EXPECT_TRUE(events.empty());
  core.state.cluster.missing.add(3);
  // (a voter leading would get MissingLeader here; the listener is refused before that)
}

TEST(CorePush, LeaderPushesAndReportsTheEntry) {
  Core core = build();
  // The listener flag exists in the node's record and in the state; both are cleared, and the
  // leader status is set to 7, before this node pushes.
  core.state.cluster.nodes.at(7).listener = false;  // as if this node were a database node leading
  core.state.listener = false;
  core.state.cluster.leader.value = state::leader::LeaderStatus::Leader{at(0), 7};
  core.state.cluster.missing.add(3);
  Events events;
  // Node 3 is a member with ports, so being in the missing set is what gets it refused.
  auto missing = core.push_log(L::SetLeader{3, 2}, events);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot set leader to missing node");
  auto pushed = core.push_log(L::RemoveNode{2}, events);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  EXPECT_EQ(pushed->index, 11u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(Event::LogPushed{Log{11, 1, 0, L::RemoveNode{2}}}));
}

TEST(Core, ClusterMapCarriesEachMembersLastHeader) {
  Core core = build();
  core.state.cluster.nodes.at(2).node.commit_index = 33;
  auto map = core.cluster_map();
  EXPECT_EQ(map.leader, 1u);
  EXPECT_EQ(map.nodes.at(2).info.commit_index, 33u);
  // With 3 gone from the cluster's nodes but still a member, the two maps no longer match, and
  // cluster_map throws rather than leave the member out.
  core.state.cluster.nodes.erase(3);
  EXPECT_THROW(core.cluster_map(), InvariantViolation);
}

// ---- one step of the node ----

namespace {
// Commit and applied index are set alike and the minimum to 1, so one argument says how far the
// sender is. Leader 0 stands for a sender that knows of none.
rpc::Message from(tb::NodeId id, rpc::Rpc r, tb::NodeId leader = 1, tb::LogIndex applied = 10) {
  return rpc::Message{node::Node{id, applied, applied, 1, leader, {}, {}}, std::move(r)};
}
template <class F>
std::string quiet_stdout(F&& f) {
  // Only one capture of stdout can be open at a time, so f must not start another.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(CoreStep, ATickWithoutTrafficRunsTheTimerStep) {
  Core core = build();
  Events events;
  auto r = core.step(at(500), {}, {}, events);
  EXPECT_TRUE(r.outgoing.empty());  // a listener sends nothing by itself
  EXPECT_TRUE(r.replicated.empty());
  EXPECT_FALSE(r.hello_answer.has_value());
  EXPECT_TRUE(events.empty());
  // The step refreshes this node's own last_seen even without traffic.
  EXPECT_EQ(core.state.cluster.nodes.at(7).last_seen, at(500));
}

TEST(CoreStep, EntriesFromTheLeaderAreAnsweredAndApplied) {
  Core core = build();
  // The entry follows index 10 and therefore becomes 11, and the headers already report 11 as
  // applied. So the entry is stored, answered and applied in one step, not stored now and applied
  // on the next.
  const std::vector<rpc::Message> batch = {
      from(1, rpc::Rpc::Heartbeat{1}, 1, 11),
      from(1, rpc::Rpc::AppendEntry{1, 10, 1, 1, L::AddNode{9, node::NodeRole::DUNVO, IpAddr::v4({10, 0, 0, 9})}}, 1, 11),
      from(2, rpc::Rpc::Heartbeat{1}, 1, 11),
      from(3, rpc::Rpc::Heartbeat{1}, 1, 11),
  };
  const std::vector<rpc::SystemMessage> hello = {rpc::SystemMessage::Hello{}};
  Events events;
  auto r = core.step(at(100), batch, hello, events);
  ASSERT_EQ(r.outgoing.size(), 2u);
  EXPECT_EQ(r.outgoing[0], rpc::Rpc(rpc::Rpc::Heartbeat{1}));
  EXPECT_EQ(r.outgoing[1], rpc::Rpc(rpc::Rpc::AppendEntryReply{1, true, 11}));
  EXPECT_FALSE(r.hello_answer.has_value());  // a listener never answers a hello
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is<Event::NodeAdded>());
  EXPECT_EQ(core.state.applied_index, 11u);
}

TEST(CoreStep, OverheardElectionGivesLeaderLostThenLeaderChanged) {
  Core core = build();
  Events events;
  // Two of the three voters ask for a pre-vote, and their headers name no leader. That majority is
  // enough for the listener to drop leader 1.
  const std::vector<rpc::Message> pre_votes = {from(2, rpc::Rpc::PreVote{1}, 0), from(3, rpc::Rpc::PreVote{1}, 0)};
  const std::string out = quiet_stdout([&] { core.step(at(100), pre_votes, {}, events); });
  EXPECT_EQ(out, "leader resign! 3 true 1\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(Event::LeaderLost{2}));
  events.clear();
  const std::vector<rpc::Message> votes = {from(1, rpc::Rpc::LeaderVote{2, 2}, 0), from(2, rpc::Rpc::LeaderVote{2, 2}, 0)};
  core.step(at(200), votes, {}, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(Event::LeaderChanged{2, 2}));
  EXPECT_EQ(core.state.current_leader(), 2u);
}

TEST(CoreStep, MissingMembersEnterAndLeave) {
  Core core = build();
  Events events;
  // Silence is measured from the build at 0, and exactly 3 s is already enough. Leader 1 is among
  // the silent, yet MissingEntered is the one event: no loss of the leader is reported.
  core.step(at(3000), {}, {}, events);  // node-timeout: everyone else is silent
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(Event::MissingEntered{nodeset::NodeSet{1, 2, 3}}));
  events.clear();
  // Node 3 stays silent, so MissingLeft lists just the nodes that came back; the one still missing
  // gives no second event.
  const std::vector<rpc::Message> back = {from(1, rpc::Rpc::Heartbeat{1}), from(2, rpc::Rpc::Heartbeat{1})};
  core.step(at(3100), back, {}, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(Event::MissingLeft{nodeset::NodeSet{1, 2}}));
}

TEST(CoreStep, ArmedChangeOfLeaderTimesOutWithAHigherTerm) {
  Core core = build();
  core.state.cluster.term = 3;
  // Node 2 is to lead in term 5, and the change expires at 1000. The limit is strict: a step at
  // 1000 keeps it, 1001 drops it. The term then becomes 5 + 1 = 6, counted from the change's term
  // and not from the cluster's 3.
  core.change_leader = cluster::internal::ChangeLeader{2, {11, 3}, 5, at(1000)};
  Events events;
  core.step(at(1000), {}, {}, events);
  EXPECT_TRUE(core.change_leader.has_value());  // not later than the deadline yet
  ::base::testing::LogCapture log;
  core.step(at(1001), {}, {}, events);
  EXPECT_FALSE(core.change_leader.has_value());
  EXPECT_EQ(core.state.cluster.term, 6u);
  EXPECT_TRUE(log.contains("increace term#6"));
}

TEST(CoreStep, LeaderAnswersAHelloOnceAndResendsEntries) {
  Core core = build();
  core.state.cluster.nodes.at(7).listener = false;
  core.state.listener = false;
  core.state.cluster.leader.value = state::leader::LeaderStatus::Leader{at(0), 7};
  for (tb::NodeId id : {1, 2, 3}) core.state.cluster.nodes.at(id).node.commit_index = 9;  // all lack entry 10
  // Two greetings in one batch share one answer and one log line.
  const std::vector<rpc::SystemMessage> hellos = {rpc::SystemMessage::Hello{}, rpc::SystemMessage::Hello{}};
  ::base::testing::LogCapture log;
  Events events;
  auto r = core.step(at(100), {}, hellos, events);
  ASSERT_TRUE(r.hello_answer.has_value());
  EXPECT_EQ(r.hello_answer->leader, 7u);
  EXPECT_EQ(log.messages(Level::Info, "tandel::cluster::internal"),
            std::vector<std::string>{"hello received, sending cluster map"});
  ASSERT_EQ(r.replicated.size(), 1u);  // entry 10, which some member may still lack
  // pli is the index before the entry, so 9 means that entry 10 is resent, the one after the
  // commit index reported by the others.
  EXPECT_EQ(r.replicated[0].get_if<rpc::Rpc::AppendEntry>()->pli, 9u);
}

TEST(ClusterMap, FollowsEvents) {
  cluster_map::ClusterMap map;
  map.leader = 1;
  map.nodes.emplace(1, member(1, node::NodeRole::VAREL, true));
  map.nodes.emplace(2, member(2, node::NodeRole::VAREL, true));

  map.apply_event(Event::NodeRemoved{42});  // unknown, not the leader
  EXPECT_EQ(map.leader, 1u);
  EXPECT_EQ(map.nodes.size(), 2u);
  map.apply_event(Event::NodeRemoved{1});  // the leader
  // Leader 0 stands for none, here and after LeaderLost.
  EXPECT_EQ(map.leader, 0u);
  EXPECT_FALSE(map.nodes.contains(1));
  map.apply_event(Event::LeaderChanged{77, 3});  // not a member: set all the same
  EXPECT_EQ(map.leader, 77u);
  auto down = member(5, node::NodeRole::VAREL, false);
  // VarelDown carries the whole member, so an unknown id can be added from the event itself.
  map.apply_event(Event::VarelDown{down});  // unknown: added
  EXPECT_EQ(map.nodes.at(5), down);
  auto replaced = member(2, node::NodeRole::VAREL, false);
  replaced.ip = IpAddr::v4({10, 1, 1, 1});
  map.apply_event(Event::NodeAdded{replaced});  // replaced whole
  EXPECT_EQ(map.nodes.at(2), replaced);
  map.apply_event(Event::LeaderLost{4});
  EXPECT_EQ(map.leader, 0u);
  const auto before = map;
  // The leader is 0 at this point and LeaderReady{2} does not set it; LeaderChanged does that.
  map.apply_event(Event::LeaderReady{2});
  map.apply_event(Event::Removed{});
  EXPECT_EQ(map, before);
}
