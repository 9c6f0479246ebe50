// The listener node over real multicast sockets against a scripted voting
// node, inside the test's private network namespace.
#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tandel/cluster/listener.hpp"
#include "tandel/testing/netns.hpp"
#include "tandel/testing/timed_log.hpp"
#include "tandel/testing/voting_node.hpp"

using namespace tandel;
namespace tb = tandel::base;
namespace addr = connection::addr;
using cluster::events::Event;
using state::log_buffer::Log;
using tandel::testing::ScriptedVoter;
using L = logs::ClusterLog;
using Level = ::base::log::Level;
using namespace std::chrono_literals;

namespace {

// Both sides must name this group: node_config() hands it to the listener and each test gives it
// to its ScriptedVoter, otherwise neither would hear the other.
const auto kGroup = addr::IpSocketAddr::v4({239, 5, 5, 5}, 9999);
// Has to equal the address member() derives for id 7, since the configuration carries this one and
// the map in answer() carries that one; the last join-answer test breaks the match on purpose.
const IpAddr kOwnIp = IpAddr::v4({10, 0, 0, 7});

config::NodeConfig node_config() {
  config::NodeConfig c;
  c.ip = kOwnIp;
  c.udp.socket.group = kGroup;
  c.udp.socket.interface = "lo";
  return c;
}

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

// Database nodes 1 (the leader), 2 and 3, this pooler 7; entries 1 to 3 of
// term 1, all applied.
cluster::commands::NewNode answer() {
  cluster::commands::NewNode n;
  n.node_id = 7;
  n.term = 1;
  // Equals the index of the last entry below, so the node starts with nothing left to apply and
  // the first entry a test sends has to be number 4.
  n.applied_index = 3;
  n.logs = {Log{1, 1, 0, L::LeaderReady{1}}, Log{2, 1, 1, L::LeaderReady{1}},
            Log{3, 1, 1, L::AddNode{7, node::NodeRole::DUNVO, kOwnIp}}};
  n.map.leader = 1;
  for (tb::NodeId id : {1, 2, 3}) n.map.nodes.emplace(id, member(id, node::NodeRole::VAREL, true));
  n.map.nodes.emplace(7, member(7, node::NodeRole::DUNVO, false));
  // The ticker runs at half of this, so steps come every 50 ms. Tests that depend on other timing
  // overwrite this field or node_timeout before starting the node.
  n.config.heartbeat_interval = 100ms;
  return n;
}

// The id is simply written into the header, which lets one ScriptedVoter speak for nodes 1, 2 and
// 3 in turn. The same index fills both the committed and the applied place. A leader of 0 means
// the sender knows none, as the election test needs.
node::Node header_of(tb::NodeId id, tb::LogIndex index, tb::NodeId leader = 1) {
  return node::Node{id, index, index, 1, leader, {}, {}};
}

// Voters 2 and 3 and the leader 1 report `index` committed and applied.
void all_at(ScriptedVoter& voter, tb::LogIndex index) {
  voter.send(header_of(2, index), rpc::Rpc::Heartbeat{1});
  voter.send(header_of(3, index), rpc::Rpc::Heartbeat{1});
  voter.send(header_of(1, index), rpc::Rpc::Heartbeat{1});
}

// A received datagram may be a system message without a replication part, so r.message is tested
// before it is read. The whole rpc is compared: a reply for index 4 does not pass for one for
// index 5.
bool from_listener(const ScriptedVoter::Received& r, const rpc::Rpc& rpc) {
  return r.message && r.message->header.id == 7 && r.message->rpc == rpc;
}

// Sends the leader's heartbeat until the listener answers: its sockets are
// made by its task, so datagrams sent before that are lost.
rt::Task<bool> until_listening(ScriptedVoter& voter) {
  // Bounds the loop so that a node that never comes up makes the caller's CO_ASSERT fail instead
  // of hanging the run.
  const auto deadline = rt::Clock::now() + 30s;
  while (rt::Clock::now() < deadline) {
    all_at(voter, 3);
    // The predicate looks at what the voter has received so far and the 0 ms limit makes this a
    // mere poll. The real pause is the co_await below, which frees the worker so that the node's
    // own tasks can make their sockets.
    const bool answered = voter.wait_for(
        [](const auto& got) {
          for (const auto& r : got) {
            if (r.message && r.message->header.id == 7) return true;
          }
          return false;
        },
        0ms);
    if (answered) co_return true;
    co_await rt::sleep(20ms);
  }
  co_return false;
}

// The next event, "closed" at the end of the stream, "timeout" after 30 s.
rt::Task<std::expected<Event, std::string>> next(rt::mpsc::Receiver<Event>& events) {
  // Two layers come back: the outer one is empty when the 30 s ran out, the inner one when the
  // channel was closed. Testing them in this order keeps "timeout" and "closed" apart, and several
  // tests rely on seeing exactly "closed".
  auto got = co_await rt::timeout(30s, events.recv());
  if (!got) co_return std::unexpected(std::string("timeout"));
  if (!*got) co_return std::unexpected(std::string("closed"));
  co_return std::move(**got);
}

rt::Task<void> applies_entries_and_answers(ScriptedVoter& voter, ::base::testing::LogCapture& log) {
  auto node = cluster::run_listener_node(answer(), node_config());
  CO_ASSERT(node.has_value());
  // Read before the first co_await, so both lines are expected to be there as soon as
  // run_listener_node has returned, before any datagram was exchanged.
  EXPECT_EQ(log.messages(Level::Info, "tandel::cluster"),
            (std::vector<std::string>{"starting listener node@7 with term#1 and index#3.",
                                      "listener node@7 started with term#1 and commit index#3"}));
  CO_ASSERT(co_await until_listening(voter));

  // Entry 5 before entry 4 (4 was lost): the leader's header already names
  // 5 applied, yet nothing past the last entry held is applied.
  const rpc::Rpc add8 = rpc::Rpc::AppendEntry{1, 3, 1, 1, L::AddNode{8, node::NodeRole::DUNVO, IpAddr::v4({10, 0, 0, 8})}};
  // The second number is the index just before the entry: add8 carries 3 and is entry 4, add9
  // carries 4 and is entry 5. With entry 3 the last one held, add9 alone leaves a gap.
  const rpc::Rpc add9 = rpc::Rpc::AppendEntry{1, 4, 1, 1, L::AddNode{9, node::NodeRole::DUNVO, IpAddr::v4({10, 0, 0, 9})}};
  voter.send(header_of(1, 5), add9);
  // Waited for off the workers: the node's tasks may share this one's.
  CO_ASSERT(co_await rt::spawn_blocking([&] {
    // An AppendEntryReply with any contents will do at this point; the exact reply for index 5 is
    // checked after the resend.
    return voter.wait_for([](const auto& got) {
      for (const auto& r : got) {
        if (r.message && r.message->header.id == 7 && r.message->rpc.template is<rpc::Rpc::AppendEntryReply>()) return true;
      }
      return false;
    });
  }));
  // The resend: 4 then 5; both applied in order.
  voter.send(header_of(1, 5), add8);
  voter.send(header_of(1, 5), add9);
  // Has all three voting nodes report index 5 once both entries are on their way, so the listener
  // can take them as committed and apply them.
  all_at(voter, 5);
  auto first = co_await next(node->events);
  CO_ASSERT(first.has_value());
  EXPECT_EQ(first->debug(), "NodeAdded(dunvo@8)");
  auto second = co_await next(node->events);
  CO_ASSERT(second.has_value());
  EXPECT_EQ(second->debug(), "NodeAdded(dunvo@9)");
  EXPECT_TRUE(co_await rt::spawn_blocking([&] {
    // Expects term 1, success and index 5, so the listener must have accepted both entries and not
    // just the resent entry 4.
    return voter.wait_for([&](const auto& got) {
      for (const auto& r : got) {
        if (from_listener(r, rpc::Rpc::AppendEntryReply{1, true, 5})) return true;
      }
      return false;
    });
  }));
  // The tap saw the leader's entries and the listener's replies.
  bool sent = false, received = false;
  // try_recv does not wait: the loop drains what is queued and ends at the first empty result. It
  // therefore has to come after the reply for index 5 was seen, when entry and reply have already
  // passed through the node.
  while (auto item = node->tap.try_recv()) {
    sent = sent || item->kind == rpc::RpcEvent::Kind::Sent;
    received = received || (item->kind == rpc::RpcEvent::Kind::Received && item->rpc == add9);
  }
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received);

  // A hello is left to the leader; the replies below come after it.
  voter.send_system(rpc::SystemMessage::Hello{});
  // The health check's failures go out in the next header.
  CO_ASSERT(node->ctl.update_varel_prob(nodeset::NodeSet{2}).has_value());
  // Only the header is examined, because the set of failed nodes travels there whatever the rpc
  // is.
  const auto carried = [](const auto& got) {
    for (const auto& r : got) {
      if (r.message && r.message->header.id == 7 && r.message->header.missing_varel == nodeset::NodeSet{2}) return true;
    }
    return false;
  };
  const auto deadline = rt::Clock::now() + 30s;
  // The leader's traffic is repeated because the listener's headers go out with its answers. An
  // answer already under way when the command was sent may still carry the old set, so one round
  // might not be enough.
  while (!voter.wait_for(carried, 0ms) && rt::Clock::now() < deadline) {
    all_at(voter, 5);
    co_await rt::sleep(20ms);
  }
  // Polls once more, since the loop also ends when the deadline passes.
  EXPECT_TRUE(voter.wait_for(carried, 0ms));

  node->ctl.stop();
  auto removed = co_await next(node->events);
  CO_ASSERT(removed.has_value());
  EXPECT_EQ(*removed, Event(Event::Removed{}));
  // After Removed the stream must end, so a consumer can treat that event as the last one.
  EXPECT_EQ(co_await next(node->events), std::unexpected(std::string("closed")));
  // Tried only after the stream has closed, because stop() is a request and the node may still be
  // running when it returns.
  auto after = node->ctl.update_varel_prob({});
  CO_ASSERT(!after.has_value());
  EXPECT_EQ(after.error().message, "node is stopped");
  node->ctl.stop();  // nothing happens
}

}  // namespace

TEST(ListenerNode, AppliesEntriesInOrderAfterALostOneAndAnswersTheLeader) {
  // Locals are destroyed in reverse order: the runtime goes first, then the log capture, then the
  // voter. What the coroutine refers to thus outlives the workers.
  ScriptedVoter voter(kGroup, "lo", 1);
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on(applies_entries_and_answers(voter, log));
  // A listener never answers a hello: nothing but replication datagrams came from it.
  for (const auto& r : voter.received()) EXPECT_FALSE(r.system && r.system->get_if<rpc::SystemMessage::ClusterMap>());
  EXPECT_TRUE(log.contains("leaved multicast group 239.5.5.5:9999"));
}

namespace {

// Each event is awaited before the next datagrams are sent, so LeaderLost is tied to the pre-votes
// and LeaderChanged to the votes. In each round two of the three voting nodes speak and the third
// stays silent, so two are enough for both events.
rt::Task<void> overheard_election(ScriptedVoter& voter) {
  auto node = cluster::run_listener_node(answer(), node_config());
  CO_ASSERT(node.has_value());
  CO_ASSERT(co_await until_listening(voter));
  voter.send(header_of(2, 3, 0), rpc::Rpc::PreVote{1});
  voter.send(header_of(3, 3, 0), rpc::Rpc::PreVote{1});
  auto lost = co_await next(node->events);
  CO_ASSERT(lost.has_value());
  EXPECT_EQ(*lost, Event(Event::LeaderLost{2}));
  // Nodes 1 and 2 both vote for node 2 in term 2, while the node started in term 1; the event
  // below names that leader and that term.
  voter.send(header_of(1, 3, 0), rpc::Rpc::LeaderVote{2, 2});
  voter.send(header_of(2, 3, 0), rpc::Rpc::LeaderVote{2, 2});
  auto changed = co_await next(node->events);
  CO_ASSERT(changed.has_value());
  EXPECT_EQ(*changed, Event(Event::LeaderChanged{2, 2}));
}

}  // namespace

TEST(ListenerNode, OverheardPreVotesAndVotesGiveLeaderLostThenLeaderChanged) {
  ScriptedVoter voter(kGroup, "lo", 1);
  rt::Runtime runtime(2);
  ::testing::internal::CaptureStdout();
  // The expected line is printed straight to standard output and not logged. The comparison is
  // exact, so a failed check inside the coroutine, which gtest prints there too, would also show
  // up as a difference.
  runtime.block_on(overheard_election(voter));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "leader resign! 3 true 1\n");
}

namespace {

// There is no until_listening() here, because its heartbeats would count as signs of life from all
// three voting nodes. The first event serves instead: a node whose transport cannot be built ends
// without one, so after MissingEntered the sockets exist.
rt::Task<void> missing_and_back(ScriptedVoter& voter) {
  auto n = answer();
  n.config.node_timeout = 300ms;  // ticks every 50 ms find them missing
  auto node = cluster::run_listener_node(std::move(n), node_config());
  CO_ASSERT(node.has_value());
  auto entered = co_await next(node->events);
  CO_ASSERT(entered.has_value());
  // One event carries all three silent nodes, and the listener's own id 7 is not among them.
  EXPECT_EQ(*entered, Event(Event::MissingEntered{nodeset::NodeSet{1, 2, 3}}));
  voter.send(header_of(1, 3), rpc::Rpc::Heartbeat{1});
  auto left = co_await next(node->events);
  CO_ASSERT(left.has_value());
  // Only node 1 sent a datagram, so the set holds 1 alone while 2 and 3 stay missing.
  EXPECT_EQ(*left, Event(Event::MissingLeft{nodeset::NodeSet{1}}));
}

// Reaches the same end as stop(), Removed and then a closed stream, but through a log entry: entry
// 4 removes id 7, the listener itself, and takes effect once the voting nodes report index 4.
rt::Task<void> removed_by_the_cluster(ScriptedVoter& voter, ::base::testing::LogCapture& log) {
  auto node = cluster::run_listener_node(answer(), node_config());
  CO_ASSERT(node.has_value());
  CO_ASSERT(co_await until_listening(voter));
  voter.send(header_of(1, 4), rpc::Rpc::AppendEntry{1, 3, 1, 1, L::RemoveNode{7}});
  all_at(voter, 4);
  auto removed = co_await next(node->events);
  CO_ASSERT(removed.has_value());
  EXPECT_EQ(*removed, Event(Event::Removed{}));
  EXPECT_EQ(co_await next(node->events), std::unexpected(std::string("closed")));
  EXPECT_TRUE(log.contains("log#4 applied: our node removed from cluster"));
  EXPECT_TRUE(log.contains("leaved multicast group 239.5.5.5:9999"));
}

rt::Task<void> handles_dropped(::base::testing::LogCapture& log) {
  auto node = cluster::run_listener_node(answer(), node_config());
  CO_ASSERT(node.has_value());
  // The receiver is moved out first, because the assignment below replaces the whole ListenerNode
  // and would take the event stream with it.
  auto events = std::move(node->events);
  node.value() = {cluster::controller::ClusterCtl({}), {}, {}};  // drops the only handle
  auto removed = co_await next(events);
  CO_ASSERT(removed.has_value());
  EXPECT_EQ(*removed, Event(Event::Removed{}));
  EXPECT_EQ(co_await next(events), std::unexpected(std::string("closed")));
  EXPECT_TRUE(log.contains("commands channel closed. stoping cluster node."));
}

// Starting succeeds even with an interface that does not exist, since the sockets are made later
// by the node's task. The failure is visible only as a stream that closes without Removed, and as
// the log line the test looks for afterwards.
rt::Task<void> bad_interface() {
  auto c = node_config();
  c.udp.socket.interface = "eth9";
  auto node = cluster::run_listener_node(answer(), c);
  CO_ASSERT(node.has_value());
  EXPECT_EQ(co_await next(node->events), std::unexpected(std::string("closed")));
}

}  // namespace

TEST(ListenerNode, TicksFindSilentMembersMissingAndTrafficBringsThemBack) {
  ScriptedVoter voter(kGroup, "lo", 9);
  rt::Runtime runtime(2);
  runtime.block_on(missing_and_back(voter));
}

TEST(ListenerNode, RemovalOfThisNodeEndsTheStreamAndLeavesTheGroup) {
  ScriptedVoter voter(kGroup, "lo", 1);
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on(removed_by_the_cluster(voter, log));
}

TEST(ListenerNode, DroppingEveryHandleStopsTheNode) {
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on(handles_dropped(log));
}

TEST(ListenerNode, ATransportThatCannotBeBuiltEndsTheTaskWithoutAnEvent) {
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on(bad_interface());
  EXPECT_TRUE(log.contains("udp configuration error"));
}

TEST(ListenerNode, AJoinAnswerThatCannotStartANodeStartsNothing) {
  rt::Runtime runtime(1);
  auto n = answer();
  n.map.nodes.at(7).ip = IpAddr::v4({10, 0, 0, 70});
  // The start is called from within a coroutine, as everywhere in these tests, so that it runs on
  // the runtime. The answer is taken by value and lives in the coroutine's own frame.
  auto r = runtime.block_on([](cluster::commands::NewNode a) -> rt::Task<bool> {
    co_return cluster::run_listener_node(std::move(a), node_config()).has_value();
  }(n));
  EXPECT_FALSE(r);
}

namespace {

using cluster::commands::Command;
using cluster::commands::AppliedResult;
using cluster::internal::ErrorKind;

// Folds a timeout and a dropped sender into one empty optional. T is often an std::expected
// itself, so callers check twice: the outer value says that an answer came, the inner one whether
// the command succeeded.
template <class T>
rt::Task<std::optional<T>> answer_of(rt::oneshot::Receiver<T>& rx) {
  auto got = co_await rt::timeout(30s, rx.recv());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// The refused commands and the reads come first, while the node still holds exactly the state of
// answer(), so their results can be compared with fixed numbers. Only then does the voter send an
// entry that changes the state.
rt::Task<void> commands_on_a_listener(ScriptedVoter& voter) {
  auto node = cluster::run_listener_node(answer(), node_config());
  CO_ASSERT(node.has_value());
  auto& ctl = node->ctl;

  // AddNode: an address a member has, then a fresh one (only a leader pushes).
  for (const auto& [ip, kind] : std::vector<std::pair<IpAddr, ErrorKind>>{{IpAddr::v4({10, 0, 0, 2}), ErrorKind::IpInCluster},
                                                                          {IpAddr::v4({10, 0, 0, 99}), ErrorKind::PushLog}}) {
    // Each command brings its own pair of channels: one for the direct reply, one for the outcome
    // of applying the entry. A oneshot carries a single value, so both are made anew for each
    // address.
    auto [reply_tx, reply_rx] = rt::oneshot::channel<std::expected<cluster::commands::NewNode, cluster::internal::Error>>();
    auto [applied_tx, applied_rx] = rt::oneshot::channel<AppliedResult>();
    CO_ASSERT(ctl.send(Command::AddNode{ip, node::NodeRole::DUNVO, std::move(reply_tx), std::move(applied_tx)}).has_value());
    auto reply = co_await answer_of(reply_rx);
    CO_ASSERT(reply.has_value() && !reply->has_value());
    EXPECT_EQ(reply->error().kind, kind);
    if (kind == ErrorKind::PushLog) {
      EXPECT_EQ(::base::chain_form(reply->error()),
                "error while pushing log to state\nCaused by:\n  -> current node is not leader node");
    }
    // A refused command still has to answer here with an error. Had the node just dropped the
    // sender, answer_of would return empty and the next check would fail.
    auto applied = co_await answer_of(applied_rx);
    CO_ASSERT(applied.has_value());
    EXPECT_FALSE(applied->has_value());
  }
  // RemoveNode of the node itself is refused before any membership check.
  {
    auto [reply_tx, reply_rx] = rt::oneshot::channel<std::expected<cluster::commands::LogId, cluster::internal::Error>>();
    auto [applied_tx, applied_rx] = rt::oneshot::channel<AppliedResult>();
    CO_ASSERT(ctl.send(Command::RemoveNode{7, std::move(reply_tx), std::move(applied_tx)}).has_value());
    auto reply = co_await answer_of(reply_rx);
    CO_ASSERT(reply.has_value() && !reply->has_value());
    EXPECT_EQ(reply->error().message, "trying to remove leader");
  }
  // The reads.
  {
    auto [tx, rx] = rt::oneshot::channel<std::pair<tb::NodeId, cluster_map::ClusterMap>>();
    CO_ASSERT(ctl.send(Command::GetClusterMap{std::move(tx)}).has_value());
    auto map = co_await answer_of(rx);
    CO_ASSERT(map.has_value());
    EXPECT_EQ(map->first, 7u);
    EXPECT_EQ(map->second.leader, 1u);
    // Nodes 1, 2, 3 and 7: neither the refused AddNode commands nor the refused removal changed
    // the map.
    EXPECT_EQ(map->second.nodes.size(), 4u);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<cluster::commands::ClusterInfo>();
    CO_ASSERT(ctl.send(Command::GetClusterInfo{std::move(tx)}).has_value());
    auto info = co_await answer_of(rx);
    CO_ASSERT(info.has_value());
    EXPECT_EQ(info->term, 1u);
    EXPECT_EQ(info->applied_index, 3u);
    // Compared with a freshly built answer, which shows that the refused commands left no entry in
    // the log.
    EXPECT_EQ(info->logs, answer().logs);
  }
  // A configuration entry from the leader, then the new configuration.
  CO_ASSERT(co_await until_listening(voter));
  state::config::Config updated = answer().config;
  // The entry carries a whole configuration, so one field is changed in a copy and the rest must
  // come back as it was.
  updated.replication_factor = 2;
  voter.send(header_of(1, 4), rpc::Rpc::AppendEntry{1, 3, 1, 1, L::UpdateConfiguration{updated}});
  all_at(voter, 4);
  const auto deadline = rt::Clock::now() + 30s;
  std::optional<state::config::Config> now_config;
  // This entry is waited for by polling the configuration instead of by an event. Until it is
  // applied the old configuration comes back, so the question is asked again every 10 ms, each
  // time with a new oneshot.
  while (rt::Clock::now() < deadline) {
    auto [tx, rx] = rt::oneshot::channel<state::config::Config>();
    CO_ASSERT(ctl.send(Command::GetConfiguration{std::move(tx)}).has_value());
    now_config = co_await answer_of(rx);
    if (now_config && *now_config == updated) break;
    co_await rt::sleep(10ms);
  }
  // Decides the result for every way out of the loop: a match passes, while an old configuration
  // or no answer at the deadline fails.
  EXPECT_EQ(now_config, std::optional<state::config::Config>(updated));

  ctl.stop();
  EXPECT_EQ(co_await next(node->events), Event(Event::Removed{}));
  EXPECT_EQ(co_await next(node->events), std::unexpected(std::string("closed")));
  auto [tx, rx] = rt::oneshot::channel<state::config::Config>();
  // Once the stream is closed a command is refused by send() itself, so there is no answer to wait
  // for on rx.
  auto late = ctl.send(Command::GetConfiguration{std::move(tx)});
  CO_ASSERT(!late.has_value());
  EXPECT_EQ(late.error().message, "node is stopped");
}

}  // namespace

TEST(ListenerNode, CommandsAreAnsweredOnTheirOwnChannels) {
  ScriptedVoter voter(kGroup, "lo", 1);
  rt::Runtime runtime(2);
  runtime.block_on(commands_on_a_listener(voter));
}

namespace {

// The next event that is not about silent members (a slow run may let the
// node timeout pass between two of the script's datagrams).
rt::Task<std::expected<Event, std::string>> next_applied(rt::mpsc::Receiver<Event>& events) {
  for (;;) {
    auto e = co_await next(events);
    // Only these two events are skipped. An error from next() is returned, so a closed or silent
    // stream ends the loop; each skipped event gives the next one a fresh 30 s.
    if (e && (e->is<Event::MissingEntered>() || e->is<Event::MissingLeft>())) continue;
    co_return e;
  }
}

rt::Task<void> other_entry_kinds(ScriptedVoter& voter, ::base::testing::LogCapture& log) {
  auto node = cluster::run_listener_node(answer(), node_config());
  CO_ASSERT(node.has_value());
  CO_ASSERT(co_await until_listening(voter));
  // Entries 4 to 10 from the leader, then every voter reports them applied.
  const std::vector<L> entries = {
      L::VarelDown{2},              // 4
      L::VarelReady{2, 6432, 9080},  // 5
      L::RemoveNode{3},             // 6
      L::RemoveNode{42},            // 7: not a member: a WARN line, no event
      L::LeaderReady{1},            // 8
      L::SetLeader{2, 0},           // 9: older than the node's term: ignored
      L::SetLeader{2, 1},           // 10
  };
  // The index before each entry is 3 + i: the first goes out with 3 and becomes entry 4, the
  // seventh with 9 and becomes entry 10. The log lines checked below quote these numbers, so a new
  // entry belongs at the end or shifts them.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    voter.send(header_of(1, 10), rpc::Rpc::AppendEntry{1, 3 + i, 1, 1, entries[i]});
  }
  all_at(voter, 10);

  // Seven entries give five events. Since the order is checked without gaps, LeaderReady directly
  // after NodeRemoved{3} shows that entry 7 raised nothing, and LeaderChanged directly after
  // LeaderReady shows the same for entry 9.
  auto down = co_await next_applied(node->events);
  CO_ASSERT(down.has_value() && down->is<Event::VarelDown>());
  EXPECT_EQ(down->get_if<Event::VarelDown>()->node.id, 2u);
  // Going down clears the node's ports; entry 5 then brings new ones, 6432 and 9080, in place of
  // the 5432 and 8080 from answer().
  EXPECT_FALSE(down->get_if<Event::VarelDown>()->node.db_port.has_value());
  auto ready = co_await next_applied(node->events);
  CO_ASSERT(ready.has_value() && ready->is<Event::VarelReady>());
  EXPECT_EQ(ready->get_if<Event::VarelReady>()->node.db_port, std::optional<std::uint16_t>(6432));
  EXPECT_EQ(ready->get_if<Event::VarelReady>()->node.api_port, std::optional<std::uint16_t>(9080));
  EXPECT_EQ(co_await next_applied(node->events), Event(Event::NodeRemoved{3}));
  EXPECT_EQ(co_await next_applied(node->events), Event(Event::LeaderReady{1}));
  EXPECT_EQ(co_await next_applied(node->events), Event(Event::LeaderChanged{2, 1}));

  // The node's own map follows.
  auto [tx, rx] = rt::oneshot::channel<std::pair<tb::NodeId, cluster_map::ClusterMap>>();
  // Asked only after the event of entry 10, the last one, so the map has to show the effect of all
  // the entries.
  CO_ASSERT(node->ctl.send(cluster::commands::Command::GetClusterMap{std::move(tx)}).has_value());
  auto got = co_await rt::timeout(30s, rx.recv());
  CO_ASSERT(got && *got);
  const auto& map = (**got).second;
  EXPECT_EQ(map.leader, 2u);
  EXPECT_FALSE(map.nodes.contains(3));
  CO_ASSERT(map.nodes.contains(2));
  EXPECT_EQ(map.nodes.at(2).db_port, std::optional<std::uint16_t>(6432));
  EXPECT_TRUE(log.contains("log#7 applied: removing node@42 is not found"));
  EXPECT_TRUE(log.contains("log#9 applied: ignore change-leader@2, old term#0 in log"));
  EXPECT_TRUE(log.contains("log#10 applied: leader@2 manualy changed"));

  node->ctl.stop();
  EXPECT_EQ(co_await next_applied(node->events), Event(Event::Removed{}));
}

}  // namespace

TEST(ListenerNode, EveryOtherEntryKindIsAppliedInOrderWithItsEvent) {
  ScriptedVoter voter(kGroup, "lo", 1);
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on(other_entry_kinds(voter, log));
}

// With a 1 s heartbeat the node's ticker runs every 500 ms: on a silent group
// every step of the node is a tick, and each step compacts the log, saying
// so at DEBUG. Ticks never come early, so the ninth step comes at least 4 s
// after the start; a late tick is delivered as soon as the ticker runs again,
// so it comes well before 8 s, where a 1 s period would put it (4 s of room
// for a slow run).
TEST(ListenerNode, ASilentGroupStillGivesTheNodeTwoStepsASecondAtA1sHeartbeat) {
  ScriptedVoter observer(kGroup, "lo", 1);
  // The awaited line is written at DEBUG, so capturing from Info up would leave wait_for without a
  // match.
  tandel::testing::TimedLog log(Level::Debug);
  rt::Runtime runtime(2);
  auto n = answer();
  n.config.heartbeat_interval = 1s;
  // Far longer than the test lasts, so the silent voting nodes are not reported missing while the
  // steps are being counted.
  n.config.node_timeout = 60s;
  const auto started = std::chrono::steady_clock::now();
  // The node is carried out of the coroutine and keeps running on the workers after block_on
  // returns. It must stay in this variable, because dropping the last handle would stop it.
  auto node = runtime.block_on([](cluster::commands::NewNode a) -> rt::Task<std::optional<cluster::ListenerNode>> {
    auto r = cluster::run_listener_node(std::move(a), node_config());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }(n));
  ASSERT_TRUE(node.has_value());
  const auto steps = log.wait_for("compact logs.", 9);
  // Guards the access to steps[8] below, the ninth line. Eight gaps of 500 ms lie between the
  // first and the ninth step, which makes 4 s; with 1 s gaps it would be 8 s.
  ASSERT_GE(steps.size(), 9u);
  EXPECT_GE(steps[8] - started, 4s);
  EXPECT_LT(steps[8] - started, 8s);
  // The group was silent: no step was a reply to traffic.
  EXPECT_TRUE(observer.received().empty());
  node->ctl.stop();
  runtime.block_on([](cluster::ListenerNode& running) -> rt::Task<void> {
    EXPECT_EQ(co_await next(running.events), Event(Event::Removed{}));
  }(*node));
}
