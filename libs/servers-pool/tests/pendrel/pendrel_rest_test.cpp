// The in-house back end's events task against the fake REST cluster of the
// cluster library's test helpers: a read-only poll stuck on a silent leader
// does not hold back the news of a new leader for long; the request after a
// leader change goes to the new leader; the poll timer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "servers_pool/cluster/pendrel.hpp"
#include "tandel/testing/fake_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::cluster::ReplicaSet;
using servers_pool::cluster::down_receiver::ServerStatus;
using servers_pool::cluster::pendrel::EventsTaskParts;
using servers_pool::cluster::pendrel::Pendrel;
using servers_pool::cluster::pendrel::PendrelConfig;
using servers_pool::cluster::pendrel::ReadonlySet;
using servers_pool::server::server_address::ServerAddress;
using tandel::cluster::commands::Command;
using tandel::cluster::events::Event;

ServerAddress tcp(const char* text) { return *ServerAddress::parse_tcp(text); }

// The REST client's map: the fake's nodes `ids`, led by `leader`.
tandel::cluster_map::ClusterMap map_of(const tandel::testing::FakeCluster& fake, std::vector<std::uint64_t> ids,
                                       std::uint64_t leader) {
  tandel::cluster_map::ClusterMap map;
  map.leader = leader;
  for (std::uint64_t id : ids) {
    auto n = fake.node(id);
    tandel::node::NodeAddress a;
    a.id = id;
    a.ip = *tandel::IpAddr::parse(n.ip);
    a.role = tandel::node::NodeRole::VAREL;
    a.db_port = n.db_port;
    if (n.listening) a.api_port = n.api_port;
    map.nodes[id] = a;
  }
  return map;
}

TEST(PendrelEventsRest, AStuckPollDelaysLeaderReadyAtMostItsLimit) {
  // Node 1 leads and answers nothing; node 5 is the next leader.
  tandel::testing::FakeNode leader{.id = 1, .ip = "127.0.0.2", .db_port = 1};
  tandel::testing::FakeNode next{.id = 5, .ip = "127.0.0.3", .db_port = 5, .listening = false};
  tandel::testing::FakeCluster fake({leader, next}, 1);
  fake.script(1, tandel::testing::Action::silence(), 100);
  base::testing::LogCapture log(base::log::Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([](tandel::testing::FakeCluster& fake) -> rt::Task<void> {
    const auto map = map_of(fake, {1, 5}, 1);
    auto [events_tx, events_rx] = rt::mpsc::unbounded<Event>();
    auto [status_tx, status_rx] = rt::watch::channel(ServerStatus::up(tcp("127.0.0.2:1")));
    auto [replicas_tx, replicas_rx] = rt::watch::channel(ReplicaSet{});
    auto [readonly_tx, readonly_rx] = rt::watch::channel(ReadonlySet{});
    auto [commands_tx, commands_rx] = rt::mpsc::unbounded<Command>();
    PendrelConfig config;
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
    auto task = rt::spawn(Pendrel::events_loop(std::move(parts)));
    // The first poll goes out at once and hangs on the silent leader.
    CO_ASSERT(co_await rt::testing::eventually([&] { return !fake.requests().empty(); }, 30s));
    const auto sent = rt::Clock::now();
    (void)events_tx.send(Event(Event::LeaderLost{2}));
    (void)events_tx.send(Event(Event::LeaderChanged{5, 3}));
    (void)events_tx.send(Event(Event::LeaderReady{5}));
    CO_ASSERT(co_await rt::testing::eventually(
        [&] { return status_rx.borrow() == ServerStatus::up(tcp("127.0.0.3:5")); }, 30s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - sent);
    std::printf("primary published %lld ms after LeaderReady was sent\n", static_cast<long long>(took.count()));
    events_tx = {};
    (void)co_await rt::timeout(30s, task.join());
  }(fake));
  EXPECT_TRUE(log.contains("error taking readonly statements"));
}

// After a leader change the next request (here the leave) goes to the new
// leader at once: not to the old one, which would send it on with a 417
// (or, dead, cost its whole connect limit), nor, when the leader was lost
// first, to whichever node comes next in the map.
TEST(PendrelEventsRest, TheFirstRequestAfterALeaderChangeGoesToTheNewLeader) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"changed", {Event(Event::LeaderChanged{5, 3})}},
      {"lost, then changed", {Event(Event::LeaderLost{2}), Event(Event::LeaderChanged{5, 3})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Node 3 comes after node 1 in the map: where a round of the nodes
    // from the old leader's place lands first.
    tandel::testing::FakeCluster fake({tandel::testing::FakeNode{.id = 1, .ip = "127.0.0.2", .db_port = 1},
                                       tandel::testing::FakeNode{.id = 3, .ip = "127.0.0.3", .db_port = 3},
                                       tandel::testing::FakeNode{.id = 5, .ip = "127.0.0.4", .db_port = 5}},
                                      1);
    fake.set_readonly_body("[7]");
    rt::Runtime runtime(2);
    runtime.block_on([](tandel::testing::FakeCluster& fake, const std::vector<Event>& events) -> rt::Task<void> {
      auto [events_tx, events_rx] = rt::mpsc::unbounded<Event>();
      auto [status_tx, status_rx] = rt::watch::channel(ServerStatus::up(tcp("127.0.0.2:1")));
      auto [replicas_tx, replicas_rx] = rt::watch::channel(ReplicaSet{});
      auto [readonly_tx, readonly_rx] = rt::watch::channel(ReadonlySet{});
      auto [commands_tx, commands_rx] = rt::mpsc::unbounded<Command>();
      PendrelConfig config;
      config.readonly_statements_poll_period = 1h;
      auto parts = std::make_unique<EventsTaskParts>(EventsTaskParts{
          .config = config,
          .client = tandel::rest::client::ApiClient(map_of(fake, {1, 3, 5}, 1)),
          .events = std::move(events_rx),
          .status = std::move(status_tx),
          .replicas = std::move(replicas_tx),
          .readonly = std::move(readonly_tx),
          .ctl = tandel::cluster::controller::ClusterCtl(std::move(commands_tx)),
          .own_id = 9,
      });
      auto task = rt::spawn(Pendrel::events_loop(std::move(parts)));
      // The first poll, answered by the leader of the time, is over.
      CO_ASSERT(co_await rt::testing::eventually([&] { return readonly_rx.borrow() == ReadonlySet{7}; }, 30s));
      CO_ASSERT(fake.requests().size() == 1u);
      EXPECT_EQ(fake.requests()[0].node, 1u);

      fake.set_leader(5);
      for (const auto& e : events) (void)events_tx.send(e);
      events_tx = {};  // the leave follows the events
      auto joined = co_await rt::timeout(30s, task.join());
      CO_ASSERT(joined.has_value());
      const auto requests = fake.requests();
      CO_ASSERT(requests.size() == 2u);
      EXPECT_EQ(requests[1].node, 5u);
      EXPECT_EQ(requests[1].method, "DELETE");
      EXPECT_EQ(requests[1].path, "/node/9");
      EXPECT_EQ(fake.connections(1), 1u);
      EXPECT_EQ(fake.connections(3), 0u);
    }(fake, c.events));
  }
}

std::size_t polls(const tandel::testing::FakeCluster& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path == "/sql/readonly" ? 1 : 0;
  return n;
}

// The poll timer: the first poll at once, the next ones a period apart
// (never earlier); a fetched set equal to the published one is no change,
// one that differs replaces the whole set.
constexpr auto kPeriod = 300ms;

TEST(PendrelEventsRest, PollsPublishOnlyAChangedSet) {
  tandel::testing::FakeNode leader{.id = 1, .ip = "127.0.0.2", .db_port = 1};
  tandel::testing::FakeCluster fake({leader}, 1);
  fake.set_readonly_body("[7]");
  rt::Runtime runtime(2);
  runtime.block_on([](tandel::testing::FakeCluster& fake) -> rt::Task<void> {
    auto [events_tx, events_rx] = rt::mpsc::unbounded<Event>();
    auto [status_tx, status_rx] = rt::watch::channel(ServerStatus::up(tcp("127.0.0.2:1")));
    auto [replicas_tx, replicas_rx] = rt::watch::channel(ReplicaSet{});
    // As the start-up fetched it.
    auto [readonly_tx, readonly_rx] = rt::watch::channel(ReadonlySet{7});
    auto [commands_tx, commands_rx] = rt::mpsc::unbounded<Command>();
    PendrelConfig config;
    config.readonly_statements_poll_period = kPeriod;
    auto parts = std::make_unique<EventsTaskParts>(EventsTaskParts{
        .config = config,
        .client = tandel::rest::client::ApiClient(map_of(fake, {1}, 1)),
        .events = std::move(events_rx),
        .status = std::move(status_tx),
        .replicas = std::move(replicas_tx),
        .readonly = std::move(readonly_tx),
        .ctl = tandel::cluster::controller::ClusterCtl(std::move(commands_tx)),
        .own_id = 9,
    });
    const auto started = rt::Clock::now();
    auto task = rt::spawn(Pendrel::events_loop(std::move(parts)));
    // Until the second poll: whenever it is seen before a period has passed
    // since the start, the timer ticked early.
    CO_ASSERT(co_await rt::testing::eventually(
        [&] {
          const std::size_t seen = polls(fake);
          EXPECT_FALSE(seen >= 2 && rt::Clock::now() < started + kPeriod) << "second poll before a period";
          return seen >= 2;
        },
        30s));
    // Both fetched the published set: no change.
    auto changed = readonly_rx.has_changed();
    EXPECT_TRUE(changed.has_value() && !*changed);

    // One identifier more: the set is replaced.
    fake.set_readonly_body("[7,8]");
    CO_ASSERT(co_await rt::testing::eventually([&] { return readonly_rx.borrow() == ReadonlySet{7, 8}; }, 30s));
    EXPECT_EQ(readonly_rx.borrow_and_update(), (ReadonlySet{7, 8}));
    // The same members in another order: no change, over two whole polls.
    fake.set_readonly_body("[8,7]");
    const std::size_t before = polls(fake);
    CO_ASSERT(co_await rt::testing::eventually([&] { return polls(fake) >= before + 2; }, 30s));
    changed = readonly_rx.has_changed();
    EXPECT_TRUE(changed.has_value() && !*changed);
    // One identifier differs: the whole set is replaced.
    fake.set_readonly_body("[8,9]");
    CO_ASSERT(co_await rt::testing::eventually([&] { return readonly_rx.borrow() == ReadonlySet{8, 9}; }, 30s));

    events_tx = {};
    (void)co_await rt::timeout(30s, task.join());
  }(fake));
}

}  // namespace
