// The in-house cluster back end without a cluster around it: the `pendrel`
// key, the zig-zag keys of the writable-statement set, the facade built from
// parts (routing, events, reload), and the events task fed by a test event
// channel (its REST client has no node to address, so its requests fail at
// once).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/config/server_config.hpp"
#include "yaml_strict/document.hpp"

namespace {

using namespace std::chrono_literals;
using base::log::Level;
using base::testing::LogCapture;
using servers_pool::StatementKind;
using servers_pool::cluster::Cluster;
using servers_pool::cluster::ClusterEvent;
using servers_pool::cluster::ReplicaSet;
using servers_pool::cluster::config::ClusterConfig;
using servers_pool::cluster::down_receiver::DownReceiver;
using servers_pool::cluster::down_receiver::ServerStatus;
using servers_pool::cluster::pendrel::EventsTaskParts;
using servers_pool::cluster::pendrel::Pendrel;
using servers_pool::cluster::pendrel::PendrelConfig;
using servers_pool::cluster::pendrel::ReadonlySet;
using servers_pool::cluster::pendrel::zig_zag;
using servers_pool::server::server_address::ServerAddress;
using tandel::cluster::commands::Command;
using tandel::cluster::events::Event;

// The parse result is dereferenced unchecked, so the text has to be a valid address with a port.
ServerAddress pendrel_tcp(const char* text) { return *ServerAddress::parse_tcp(text); }

// Folds both stages of reading into one text: a document that does not parse comes back with the
// prefix "parse: ", one that parses but does not fit the config keeps the config reader's own
// message.
std::expected<PendrelConfig, std::string> read_pendrel(std::string_view yaml) {
  auto doc = yaml_strict::parse(yaml);
  if (!doc) return std::unexpected("parse: " + doc.error().message);
  auto c = PendrelConfig::from_yaml(doc->root());
  if (!c) return std::unexpected(c.error().message);
  return std::move(*c);
}

TEST(PendrelConfig, NodeKeysAloneTakeTheDefaults) {
  // The unknown key must not be refused, and the two settings left out take their defaults, 15 s
  // for the poll period.
  auto c = read_pendrel("ip: 127.0.0.1\nsomething_else: 1\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->readonly_statements_poll_period, 15s);
  EXPECT_EQ(c->healthcheck, tandel::healthcheck::HealthCheckCfg{});
  // A healthcheck section that names only its interval is enough.
  auto d = read_pendrel("ip: 127.0.0.1\nreadonly_statements_poll_period: 2s\nhealthcheck: {interval: 1s}\n");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->readonly_statements_poll_period, 2s);
  EXPECT_EQ(d->healthcheck.interval, 1s);
}

TEST(PendrelConfig, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"ip: 127.0.0.1\nreadonly_statements_poll_period: 0s\n", "expected a non-zero duration"},
      {"ip: 127.0.0.1\nreadonly_statements_poll_period: 1s\nreadonly_statements_poll_period: 2s\n", "duplicate"},
      {"[1, 2]", "expected struct PendrelConfig"},
      {"readonly_statements_poll_period: 1s\n", "missing field `ip`"},
  };
  // The expected texts are fragments looked up with find, so a case holds whichever stage refuses
  // the document and whatever surrounds the fragment.
  for (const auto& [yaml, expected] : cases) {
    auto c = read_pendrel(yaml);
    ASSERT_FALSE(c) << yaml;
    EXPECT_NE(c.error().find(expected), std::string::npos) << c.error();
  }
}

// A value n of zero or more becomes 2n and a negative one becomes -2n - 1, so 1 gives 2 and -2
// gives 3. The two ends of the range fill the two highest keys without overflow: the largest
// signed value gives 2^64 - 2, the smallest 2^64 - 1.
TEST(PendrelZigZag, MapsEverySignedValue) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {kMax, std::numeric_limits<std::uint64_t>::max() - 1},
      {kMin, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& [id, key] : cases) EXPECT_EQ(zig_zag(id), key) << id;
  // Holds the function to being usable in a constant expression, which the loop above would not
  // notice.
  static_assert(zig_zag(-2) == 3);
}

// A back end built from parts, with the ends the events task would hold.
struct Parts {
  // Dropping this sender closes the status watch, which the facade reports as its termination. A
  // value of down is a different thing: the back end lives on without a primary.
  rt::watch::Sender<ServerStatus> status;
  rt::watch::Sender<ReplicaSet> replicas;
  rt::watch::Sender<ReadonlySet> readonly;
  // Where the node's commands arrive, such as the Stop that a reload sends.
  rt::mpsc::Receiver<Command> commands;
  Cluster cluster;
};

// Builds the facade and keeps the opposite end of each channel. The primary goes both into the
// status watch and into the DownReceiver, so the two agree from the start; no primary means the
// watch starts as down. The replica set starts empty.
Parts from_parts(std::optional<ServerAddress> primary, ReadonlySet readonly) {
  auto [status_tx, status_rx] =
      rt::watch::channel(primary ? ServerStatus::up(*primary) : ServerStatus::down());
  auto [replicas_tx, replicas_rx] = rt::watch::channel(ReplicaSet{});
  auto [readonly_tx, readonly_rx] = rt::watch::channel(readonly);
  auto [commands_tx, commands_rx] = rt::mpsc::unbounded<Command>();
  // The read-only set is given twice, as the watch's first value and as the set the facade starts
  // with, so statements can be routed before any refresh arrives.
  Pendrel p(PendrelConfig{}, tandel::cluster::controller::ClusterCtl(std::move(commands_tx)),
            DownReceiver(primary, std::move(status_rx)), std::move(replicas_rx), std::move(readonly_rx), readonly);
  return Parts{std::move(status_tx), std::move(replicas_tx), std::move(readonly_tx), std::move(commands_rx),
               Cluster(std::move(p))};
}

TEST(PendrelFacade, RoutesKnownReadonlyStatementsUntilReportedWritable) {
  LogCapture log(Level::Info);
  rt::Runtime runtime(1);
  runtime.block_on([](LogCapture& log) -> rt::Task<void> {
    // No replica is known here, yet a read-only kind still answers true: use_replica judges the
    // statement, not whether a replica exists. Statement 7 is refused because the known set is
    // empty.
    auto empty = from_parts(pendrel_tcp("127.0.0.1:5432"), {});
    EXPECT_FALSE(empty.cluster.use_replica(StatementKind::statement(7)));
    EXPECT_TRUE(empty.cluster.use_replica(StatementKind::readonly()));

    // Ids are signed, so a negative one is a member like any other.
    auto parts = from_parts(pendrel_tcp("127.0.0.1:5432"), {7, -1});
    Cluster& cluster = parts.cluster;
    EXPECT_TRUE(cluster.can_produce_events());
    EXPECT_TRUE(cluster.use_replica(StatementKind::statement(7)));
    EXPECT_TRUE(cluster.use_replica(StatementKind::statement(-1)));
    EXPECT_FALSE(cluster.use_replica(StatementKind::statement(8)));
    EXPECT_FALSE(cluster.use_replica(StatementKind::master()));
    // The report outweighs membership: -1 is still in the read-only set, but from now on it goes
    // to the primary.
    cluster.report_writable_statement(-1);
    EXPECT_FALSE(cluster.use_replica(StatementKind::statement(-1)));

    // A refreshed read-only set alone ends no wait; it is taken in and logged.
    parts.readonly.send_replace(ReadonlySet{-1, 9});
    // The deadline is the second branch, so index 1 means the event source yielded nothing within
    // 50 ms.
    auto idle = co_await rt::select(cluster.event_source(), rt::until(rt::Clock::now() + 50ms));
    EXPECT_EQ(idle.index(), 1u);
    // The new set replaces the old one as a whole: {7, -1} became {-1, 9}, so 9 is routed to a
    // replica and 7 no longer is. Only the report about -1 outlives the refresh.
    EXPECT_TRUE(cluster.use_replica(StatementKind::statement(9)));
    EXPECT_FALSE(cluster.use_replica(StatementKind::statement(7)));
    EXPECT_FALSE(cluster.use_replica(StatementKind::statement(-1)));  // still writable
    EXPECT_TRUE(log.contains("readonly statements updated: {"));

    parts.replicas.send_replace(ReplicaSet{pendrel_tcp("127.0.0.2:5432")});
    // The outer layer of the result belongs to the timeout, the inner value is the event.
    auto changed = co_await rt::timeout(10s, cluster.wait_event());
    CO_ASSERT(changed.has_value());
    auto* replicas = std::get_if<ClusterEvent::ReplicasChanged>(&changed->value());
    CO_ASSERT(replicas != nullptr);
    EXPECT_EQ(replicas->replicas, ReplicaSet{pendrel_tcp("127.0.0.2:5432")});
    // The facade's own view has to match the set carried by the event.
    EXPECT_EQ(cluster.replicas(), ReplicaSet{pendrel_tcp("127.0.0.2:5432")});

    parts.status.send_replace(ServerStatus::down());
    auto down = co_await rt::timeout(10s, cluster.wait_event());
    CO_ASSERT(down.has_value());
    EXPECT_TRUE(std::holds_alternative<ClusterEvent::MasterDown>(down->value()));
    // The switch-over's search waits for the next leader.
    auto early = co_await rt::timeout(20ms, cluster.master());
    // While the status is down, master() must keep waiting and not hand out the last known
    // address. Giving up this wait after 20 ms must not spoil the next call.
    EXPECT_FALSE(early.has_value());
    parts.status.send_replace(ServerStatus::up(pendrel_tcp("127.0.0.3:5432")));
    // The new leader is already in the watch, so this call needs no timeout.
    EXPECT_EQ(co_await cluster.master(), pendrel_tcp("127.0.0.3:5432"));

    // The events task ended: the back end is terminated.
    parts.status = {};
    // A closed status watch gives Terminated, where the down value above gave MasterDown.
    auto ended = co_await rt::timeout(10s, cluster.wait_event());
    CO_ASSERT(ended.has_value());
    EXPECT_TRUE(std::holds_alternative<ClusterEvent::Terminated>(ended->value()));
  }(log));
}

TEST(PendrelFacade, WithoutALeaderTheFirstEventIsMasterDown) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    // Nothing is sent after the parts are built, so the down state the watch was created with must
    // itself count as an event. A wait for changes alone would run into the timeout.
    auto parts = from_parts(std::nullopt, {});
    auto first = co_await rt::timeout(10s, parts.cluster.wait_event());
    CO_ASSERT(first.has_value());
    EXPECT_TRUE(std::holds_alternative<ClusterEvent::MasterDown>(first->value()));
  }());
}

// Plays the events task's end: once the node is told to stop, the watches
// lose their sender.
// (The senders live in the frame, unnamed, until it ends.)
rt::Task<void> stop_when_told(rt::mpsc::Receiver<Command> commands, rt::watch::Sender<ServerStatus>,
                              rt::watch::Sender<ReplicaSet>, rt::watch::Sender<ReadonlySet>,
                              std::shared_ptr<std::atomic<bool>> stopped) {
  // Yields nothing if the command channel closes first; the flag then stays false and the test
  // fails on it.
  auto command = co_await commands.recv();
  // The flag is stored before the frame releases the senders, so whoever sees the watches close
  // also finds it set.
  if (command && std::holds_alternative<Command::Stop>(command->value)) stopped->store(true);
}

TEST(PendrelFacade, AReloadStopsTheNodeAndWaitsForItsEventsTask) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto parts = from_parts(pendrel_tcp("127.0.0.1:5432"), {});
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // All three senders move into the task. One left behind in parts would hold its watch open
    // after the task's end.
    auto events_task = rt::spawn(stop_when_told(std::move(parts.commands), std::move(parts.status),
                                                std::move(parts.replicas), std::move(parts.readonly), stopped));
    auto moved = co_await rt::timeout(30s, parts.cluster.update_config(ClusterConfig(pendrel_tcp("127.0.0.9:5432")),
                                                                       pendrel_tcp("127.0.0.1:5432")));
    // The outer layer is the timeout, the inner one the reload's own result; the bool inside is
    // true here, where the new address differs from the one passed beside it.
    CO_ASSERT(moved.has_value() && moved->has_value());
    EXPECT_TRUE(**moved);
    // Read before the task is joined, so it is update_config that must have waited for the stop.
    EXPECT_TRUE(stopped->load());
    // After the reload the cluster is a fixed address, which has no events to offer.
    EXPECT_FALSE(parts.cluster.can_produce_events());
    (void)co_await events_task.join();
  }());
}

// The events task on a map of two database nodes (1 leads), without REST
// ports: its requests fail at once.
struct EventsRig {
  // Replaced by an empty sender to close the channel, which makes the task leave and end.
  rt::mpsc::UnboundedSender<Event> events;
  rt::watch::Receiver<ServerStatus> status;
  rt::watch::Receiver<ReplicaSet> replicas;
  // Held so that the command channel stays open while the rig lives; no test reads from it.
  rt::mpsc::Receiver<Command> commands;
  rt::JoinHandle<void> task;
};

tandel::node::NodeAddress varel(tandel::base::NodeId id, std::uint16_t port) {
  tandel::node::NodeAddress n;
  n.id = id;
  n.ip = *tandel::IpAddr::parse("127.0.0.1");
  n.role = tandel::node::NodeRole::VAREL;
  n.db_port = port;
  return n;
}

// Starts the loop with watches that agree with its map: node 1 leads and is the primary, node 5 is
// the one replica. The loop's own id, 9, is not in the map.
EventsRig start_events() {
  tandel::cluster_map::ClusterMap map;
  map.leader = 1;
  map.nodes[1] = varel(1, 1);
  map.nodes[5] = varel(5, 5);
  auto [events_tx, events_rx] = rt::mpsc::unbounded<Event>();
  auto [status_tx, status_rx] = rt::watch::channel(ServerStatus::up(pendrel_tcp("127.0.0.1:1")));
  auto [replicas_tx, replicas_rx] = rt::watch::channel(ReplicaSet{pendrel_tcp("127.0.0.1:5")});
  auto [readonly_tx, readonly_rx] = rt::watch::channel(ReadonlySet{});
  auto [commands_tx, commands_rx] = rt::mpsc::unbounded<Command>();
  PendrelConfig config;
  // Long enough that only the poll made at the start falls within a test.
  config.readonly_statements_poll_period = 1h;
  auto parts = std::make_unique<EventsTaskParts>(EventsTaskParts{
      .config = config,
      .client = tandel::rest::client::ApiClient(map),
      .events = std::move(events_rx),
      .status = std::move(status_tx),
      .replicas = std::move(replicas_tx),
      .readonly = std::move(readonly_tx),
      .ctl = tandel::cluster::controller::ClusterCtl(std::move(commands_tx)),
      .own_id = 9,
  });
  // The task now owns the senders of the watches and the rig keeps only receivers, so the end of
  // the task closes them.
  auto task = rt::spawn(Pendrel::events_loop(std::move(parts)));
  return EventsRig{std::move(events_tx), std::move(status_rx), std::move(replicas_rx), std::move(commands_rx),
                   std::move(task)};
}

TEST(PendrelEvents, LeaderLostChangedReady) {
  LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto rig = start_events();
    (void)rig.events.send(Event(Event::LeaderLost{3}));
    // The loop runs as a task of its own, so its effect is awaited. The replicas are then read
    // without a wait, which relies on their being published no later than the status.
    CO_ASSERT(co_await rt::testing::eventually([&] { return !rig.status.borrow().is_up(); }, 30s));
    // The lost leader is a replica again.
    EXPECT_EQ(rig.replicas.borrow(), (ReplicaSet{pendrel_tcp("127.0.0.1:5"), pendrel_tcp("127.0.0.1:1")}));
    (void)rig.events.send(Event(Event::LeaderChanged{5, 4}));
    (void)rig.events.send(Event(Event::LeaderReady{5}));
    CO_ASSERT(co_await rt::testing::eventually([&] { return rig.status.borrow().is_up(); }, 30s));
    EXPECT_EQ(rig.status.borrow(), ServerStatus::up(pendrel_tcp("127.0.0.1:5")));
    EXPECT_EQ(rig.replicas.borrow(), ReplicaSet{pendrel_tcp("127.0.0.1:1")});
    // A closed event channel is a leave, as Removed is.
    rig.events = {};
    auto ended = co_await rt::timeout(30s, rig.task.join());
    EXPECT_TRUE(ended.has_value());
  }());
  // The leave request fails, and the task must end all the same.
  EXPECT_TRUE(log.contains("leaving pendrel"));
  EXPECT_TRUE(log.contains("error removing node from cluster"));
  EXPECT_TRUE(log.contains("error taking readonly statements"));  // the first poll, at once
}

// Resetting the port leaves the node with none at all, which is not the same as port 0.
tandel::node::NodeAddress without_db(tandel::base::NodeId id) {
  auto n = varel(id, 0);
  n.db_port.reset();
  return n;
}

// The rig is taken by reference, so the call has to be awaited while the rig is alive. The
// expected set is held by value in the frame, where the polling lambda can refer to it.
rt::Task<bool> replicas_are(EventsRig& rig, ReplicaSet expected) {
  co_return co_await rt::testing::eventually([&] { return rig.replicas.borrow() == expected; }, 30s);
}

// Database nodes coming and going: a ready one (the primary too) becomes a
// replica; one that goes down or is removed leaves the set under the
// address the map knows; unknown ids and nodes without a database port
// change nothing. Each marker event shows the ones before it were handled.
TEST(PendrelEvents, DatabaseNodesReadyDownAndRemoved) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto rig = start_events();
    (void)rig.events.send(Event(Event::VarelReady{varel(6, 6)}));
    const ReplicaSet expected1{pendrel_tcp("127.0.0.1:5"), pendrel_tcp("127.0.0.1:6")};
    CO_ASSERT(co_await replicas_are(rig, expected1));
    (void)rig.events.send(Event(Event::VarelReady{varel(1, 1)}));  // the primary
    // The primary may stand among the replicas: node 1 joins the set while the status goes on
    // naming it.
    const ReplicaSet expected2{pendrel_tcp("127.0.0.1:5"), pendrel_tcp("127.0.0.1:6"), pendrel_tcp("127.0.0.1:1")};
    CO_ASSERT(co_await replicas_are(rig, expected2));
    EXPECT_EQ(rig.status.borrow(), ServerStatus::up(pendrel_tcp("127.0.0.1:1")));
    // Present already: still a change for the receivers.
    (void)rig.replicas.borrow_and_update();
    (void)rig.events.send(Event(Event::VarelReady{varel(6, 6)}));
    // The current set was just marked as seen, so only a fresh publication can end this wait, even
    // though the set's content stays the same.
    auto again = co_await rt::timeout(30s, rig.replicas.changed());
    EXPECT_TRUE(again.has_value() && again->has_value());

    (void)rig.events.send(Event(Event::VarelReady{without_db(8)}));
    (void)rig.events.send(Event(Event::VarelDown{varel(5, 99)}));  // the map's port counts
    // Node 5 leaves although its event carried port 99. Had node 8 been added, the set would never
    // equal this one.
    const ReplicaSet expected3{pendrel_tcp("127.0.0.1:6"), pendrel_tcp("127.0.0.1:1")};
    CO_ASSERT(co_await replicas_are(rig, expected3));
    (void)rig.events.send(Event(Event::VarelDown{varel(42, 1)}));  // not in the map
    (void)rig.events.send(Event(Event::VarelDown{without_db(8)}));
    (void)rig.events.send(Event(Event::NodeRemoved{43}));  // unknown
    (void)rig.events.send(Event(Event::NodeRemoved{6}));
    // NodeRemoved carries just an id, and node 6 was not in the starting map, so its address must
    // have been remembered from VarelReady. The three events before it leave no trace.
    const ReplicaSet expected4{pendrel_tcp("127.0.0.1:1")};
    CO_ASSERT(co_await replicas_are(rig, expected4));
    // A leader without a database port: LeaderReady changes neither watch.
    (void)rig.events.send(Event(Event::LeaderChanged{8, 4}));
    (void)rig.events.send(Event(Event::LeaderReady{8}));
    (void)rig.events.send(Event(Event::VarelReady{varel(7, 7)}));
    // Node 7 is the marker: events are handled in order, so once it shows up LeaderReady for node
    // 8 is done with and the status can be checked at once.
    const ReplicaSet expected5{pendrel_tcp("127.0.0.1:1"), pendrel_tcp("127.0.0.1:7")};
    CO_ASSERT(co_await replicas_are(rig, expected5));
    EXPECT_EQ(rig.status.borrow(), ServerStatus::up(pendrel_tcp("127.0.0.1:1")));
    rig.events = {};
    EXPECT_TRUE((co_await rt::timeout(30s, rig.task.join())).has_value());
  }());
}

TEST(PendrelEvents, RemovedByTheClusterEndsWithoutLeaving) {
  LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto rig = start_events();
    (void)rig.events.send(Event(Event::NodeRemoved{9}));
    // The id removed is the loop's own, and the event channel is still open, so that event alone
    // must end the task.
    auto ended = co_await rt::timeout(30s, rig.task.join());
    EXPECT_TRUE(ended.has_value());
    // The watches lost their sender.
    auto closed = co_await rt::timeout(10s, rig.replicas.changed());
    // The wait ended in time, and the empty inner result tells a closed watch from a new set.
    EXPECT_TRUE(closed.has_value() && !closed->has_value());
  }());
  EXPECT_TRUE(log.contains("dunvo was removed from pendrel"));
  // The cluster has already dropped the node, so no leave is attempted, unlike after a closed
  // event channel.
  EXPECT_FALSE(log.contains("leaving pendrel"));
}

}  // namespace
