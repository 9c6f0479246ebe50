// The cluster back-end facade: routing answers, the fixed address and its
// configuration update, the scripted back end's events as a select source,
// and the debug forms of replica sets.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "servers_pool/cluster/cluster.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::StatementKind;
using servers_pool::cluster::Cluster;
using servers_pool::cluster::ClusterEvent;
using servers_pool::cluster::ReplicaSet;
using servers_pool::cluster::config::ClusterConfig;
using servers_pool::cluster::scripted::ScriptedControl;
using servers_pool::server::server_address::ServerAddress;

// The parse result is dereferenced unchecked, so each literal passed here must be a well-formed
// address and port.
ServerAddress tcp(const char* text) { return *ServerAddress::parse_tcp(text); }

TEST(ClusterFacade, RoutingByStatementKind) {
  Cluster fixed(Cluster::Address{tcp("127.0.0.1:5432")});
  auto [control, backend] = ScriptedControl::create(tcp("127.0.0.1:5432"));
  Cluster scripted(std::move(backend));
  // Pointers let one loop put both back ends through the same expectations without copying a
  // Cluster.
  for (const Cluster* c : {&fixed, &scripted}) {
    EXPECT_TRUE(c->use_replica(StatementKind::readonly()));
    EXPECT_FALSE(c->use_replica(StatementKind::master()));
    // Neither keeps a read-only statement set.
    EXPECT_FALSE(c->use_replica(StatementKind::statement(42)));
  }
  EXPECT_FALSE(fixed.can_produce_events());
  EXPECT_TRUE(scripted.can_produce_events());
  // A fixed address has no replica set at all, which differs from an empty one: the debug forms
  // print the two as "None" and "Some({})".
  EXPECT_EQ(fixed.replicas(), std::nullopt);
}

// The answer of update_config() has two layers: the outer one tells whether the update succeeded,
// the inner bool whether the caller has to switch over. Here a to a gives false and a to b gives
// true.
TEST(ClusterFacade, FixedAddressUpdateSwitchesOnlyOnAChange) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    const auto a = tcp("127.0.0.1:5432");
    const auto b = tcp("127.0.0.1:6543");
    auto cluster = co_await Cluster::init(ClusterConfig(a));
    EXPECT_TRUE(cluster.has_value());
    // The fatal gtest assertions use a plain return, which a coroutine may not contain, so the
    // test checks softly and leaves with co_return before it dereferences a failed result.
    if (!cluster) co_return;
    EXPECT_EQ(co_await cluster->master(), a);

    auto same = co_await cluster->update_config(ClusterConfig(a), a);
    EXPECT_TRUE(same.has_value() && !*same);
    EXPECT_EQ(co_await cluster->master(), a);

    auto moved = co_await cluster->update_config(ClusterConfig(b), a);
    EXPECT_TRUE(moved.has_value() && *moved);
    EXPECT_EQ(co_await cluster->master(), b);
  }());
}

TEST(ClusterFacade, ScriptedEventsArriveThroughSelectAndEndAsTerminated) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    // Without an address the script has no primary to name, so master() must wait until
    // set_master() supplies one.
    auto [control, backend] = ScriptedControl::create(std::nullopt);
    Cluster cluster(std::move(backend));

    // A primary search that has no answer yet holds the caller.
    auto early = co_await rt::timeout(20ms, cluster.master());
    EXPECT_FALSE(early.has_value());
    control.set_master(tcp("127.0.0.1:7000"));
    EXPECT_EQ(co_await cluster.master(), tcp("127.0.0.1:7000"));
    // master() was awaited twice but only one call is counted: the search given up after 20 ms
    // leaves no trace.
    EXPECT_EQ(control.master_calls(), 1u);

    // Nothing pending: the source loses to a deadline without taking anything.
    auto idle = co_await rt::select(cluster.event_source(), rt::until(rt::Clock::now() + 10ms));
    // Index 1 is the second source, the deadline; index 0 would mean that the event source had
    // produced something.
    EXPECT_EQ(idle.index(), 1u);

    // Both events are raised before anyone waits, so they must be kept and come out in the order
    // they were raised.
    control.master_down();
    ReplicaSet replicas{tcp("127.0.0.1:7001")};
    control.replicas_changed(replicas);
    auto first = co_await cluster.wait_event();
    EXPECT_TRUE(std::holds_alternative<ClusterEvent::MasterDown>(first.value()));
    auto second = co_await cluster.wait_event();
    // get_if gives null for any other kind of event, hence the test of the pointer before the sets
    // are compared.
    auto* changed = std::get_if<ClusterEvent::ReplicasChanged>(&second.value());
    EXPECT_TRUE(changed && changed->replicas == replicas);

    cluster.report_writable_statement(-1);
    EXPECT_EQ(control.writable(), std::vector<std::int64_t>{-1});

    // The end arrives as an ordinary event through wait_event(), so a caller's event loop sees it
    // like the others.
    control.terminate();
    auto last = co_await cluster.wait_event();
    EXPECT_TRUE(std::holds_alternative<ClusterEvent::Terminated>(last.value()));

    // Any configured form replaces a scripted back end and asks for a switch-over.
    auto replaced = co_await cluster.update_config(ClusterConfig(tcp("127.0.0.1:7002")), tcp("127.0.0.1:7000"));
    EXPECT_TRUE(replaced.has_value() && *replaced);
    EXPECT_FALSE(cluster.can_produce_events());
    EXPECT_EQ(co_await cluster.master(), tcp("127.0.0.1:7002"));
  }());
}

TEST(ClusterFacade, ReplicaSetDebugForms) {
  EXPECT_EQ(servers_pool::cluster::replica_set_debug(std::optional<ReplicaSet>()), "None");
  EXPECT_EQ(servers_pool::cluster::replica_set_debug(std::optional<ReplicaSet>(ReplicaSet{})), "Some({})");
  const auto one = tcp("10.0.0.5:5432");
  EXPECT_EQ(servers_pool::cluster::replica_set_debug(std::optional<ReplicaSet>(ReplicaSet{one})),
            "Some({" + one.debug() + "})");
  const auto two = tcp("10.0.0.6:5432");
  // A bare set prints without the "Some(...)" that an optional adds.
  const auto text = servers_pool::cluster::replica_set_debug(ReplicaSet{one, two});
  // The order of the elements is not part of the contract, so either order of the two addresses
  // passes.
  EXPECT_TRUE(text == "{" + one.debug() + ", " + two.debug() + "}" || text == "{" + two.debug() + ", " + one.debug() + "}")
      << text;
}

}  // namespace
