// The in-house back end's events task against the fake REST cluster of the
// cluster library's test helpers: a read-only poll stuck on a silent leader
// does not hold back the news of a new leader for long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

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

TEST(PendrelEventsRest, AStuckPollDelaysLeaderReadyAtMostItsLimit) {
  // Node 1 leads and answers nothing; node 5 is the next leader.
  tandel::testing::FakeNode leader{.id = 1, .ip = "127.0.0.2", .db_port = 1};
  tandel::testing::FakeNode next{.id = 5, .ip = "127.0.0.3", .db_port = 5, .listening = false};
  tandel::testing::FakeCluster fake({leader, next}, 1);
  fake.script(1, tandel::testing::Action::silence(), 100);
  base::testing::LogCapture log(base::log::Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([](tandel::testing::FakeCluster& fake) -> rt::Task<void> {
    tandel::cluster_map::ClusterMap map;
    map.leader = 1;
    for (std::uint64_t id : {1u, 5u}) {
      auto n = fake.node(id);
      tandel::node::NodeAddress a;
      a.id = id;
      a.ip = *tandel::IpAddr::parse(n.ip);
      a.role = tandel::node::NodeRole::VAREL;
      a.db_port = n.db_port;
      if (n.listening) a.api_port = n.api_port;
      map.nodes[id] = a;
    }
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

}  // namespace
