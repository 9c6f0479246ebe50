// The in-house back end's start-up against a cluster: the scripted voting
// node answers the discovery hellos and the fake REST cluster of the cluster
// library's test helpers plays the database nodes' REST API, inside the
// test's private network namespace (never the host's).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/cluster/pendrel.hpp"
#include "tandel/json.hpp"
#include "tandel/testing/fake_cluster.hpp"
#include "tandel/testing/voting_node.hpp"

namespace {

using namespace std::chrono_literals;
using base::log::Level;
using base::testing::LogCapture;
using servers_pool::cluster::Cluster;
using servers_pool::cluster::ReplicaSet;
using servers_pool::cluster::config::ClusterConfig;
using servers_pool::cluster::pendrel::ErrorKind;
using servers_pool::cluster::pendrel::Pendrel;
using servers_pool::cluster::pendrel::PendrelConfig;
using servers_pool::cluster::pendrel::ReadonlySet;
using servers_pool::server::server_address::ServerAddress;
using tandel::testing::Action;
using tandel::testing::FakeCluster;
using tandel::testing::FakeNode;
using tandel::testing::Recorded;
using tandel::testing::ScriptedVoter;
namespace addr = connection::addr;

const auto kGroup = addr::IpSocketAddr::v4({239, 6, 6, 6}, 9999);
constexpr const char* kOwnIp = "10.0.0.7";
constexpr tandel::base::NodeId kOwnId = 7;

ServerAddress tcp(const char* text) { return *ServerAddress::parse_tcp(text); }

PendrelConfig pendrel_config() {
  PendrelConfig c;
  c.node.ip = *tandel::IpAddr::parse(kOwnIp);
  c.node.udp.socket.group = kGroup;
  c.node.udp.socket.interface = "lo";
  c.node.hello_retry_interval = 100ms;
  // Only the poll at the events task's start.
  c.readonly_statements_poll_period = 1h;
  return c;
}

// Database nodes 1 (the leader, 127.0.0.2:5432), 2 (127.0.0.3:5433) and 3
// (127.0.0.4, no database port, so no REST port either).
std::vector<FakeNode> database_nodes() {
  return {FakeNode{.id = 1, .ip = "127.0.0.2", .db_port = 5432},
          FakeNode{.id = 2, .ip = "127.0.0.3", .db_port = 5433},
          FakeNode{.id = 3, .ip = "127.0.0.4", .db_port = std::nullopt, .listening = false}};
}

tandel::node::NodeAddress record_of(const FakeCluster& fake, std::uint64_t id) {
  auto record = tandel::json::read_member(fake.member_json(id));
  if (!record) throw std::runtime_error("fake member record unreadable");
  return *record;
}

tandel::node::NodeAddress own_record() {
  tandel::node::NodeAddress own;
  own.id = kOwnId;
  own.ip = *tandel::IpAddr::parse(kOwnIp);
  own.role = tandel::node::NodeRole::DUNVO;
  return own;
}

// The map the voting node hands out: the fake's nodes, led by node 1, and
// the pooler's own record when `member`.
tandel::cluster_map::ClusterMap map_of(const FakeCluster& fake, bool member) {
  tandel::cluster_map::ClusterMap map;
  map.leader = 1;
  for (std::uint64_t id : {1, 2, 3}) map.nodes.emplace(id, record_of(fake, id));
  if (member) map.nodes.emplace(kOwnId, own_record());
  return map;
}

// The leader's /info when the join finds the pooler's record: the entry
// that added it.
const std::string kInfoWithOwnEntry =
    R"({"term":1,"applied-index":1,"logs":[{"index":1,"term":1,"prev-log-term":0,"payload":{"AL":[7,"dunvo","10.0.0.7"]}}],"config":{}})";

// The add-node reply with `map_json` as its map.
std::string add_node_reply(const std::string& map_json) {
  return R"({"node-id":7,"term":1,"applied-index":2,"logs":[{"index":2,"term":1,"prev-log-term":1,)"
         R"("payload":{"AL":[7,"dunvo","10.0.0.7"]}}],"map":)" +
         map_json + R"(,"config":{}})";
}

std::size_t count_path(const std::vector<Recorded>& all, const std::string& method, const std::string& path) {
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const Recorded& r) { return r.method == method && r.path == path; }));
}

// The back end stops its listener node; its events task leaves the cluster.
// `leaves` is how many leave requests the fake has seen then.
rt::Task<bool> stop_and_see_leave(tandel::cluster::controller::ClusterCtl ctl, FakeCluster& fake,
                                  std::size_t leaves = 1) {
  ctl.stop();
  co_return co_await rt::testing::eventually(
      [&] { return count_path(fake.requests(), "DELETE", "/node/7") == leaves; }, 30s);
}

// Found in the map under its own address: the first picture is the
// discovered map's, its own record and a node without a database port
// being no replicas.
TEST(PendrelInit, TheFirstPictureComesFromTheJoinedMap) {
  FakeCluster fake(database_nodes(), 1);
  fake.script(1, Action::answer(200, kInfoWithOwnEntry));
  fake.set_readonly_body("[7,-3]");
  ScriptedVoter voter(kGroup, "lo", 1);
  voter.answer_hellos(map_of(fake, true));
  LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([](FakeCluster& fake) -> rt::Task<void> {
    auto started = co_await Pendrel::init(pendrel_config());
    CO_ASSERT(started.has_value());
    Pendrel& p = *started;
    EXPECT_EQ(p.master_status.master(), tcp("127.0.0.2:5432"));
    EXPECT_EQ(p.replicas.borrow(), ReplicaSet{tcp("127.0.0.3:5433")});
    EXPECT_EQ(p.readonly_copy, (ReadonlySet{7, -3}));
    EXPECT_EQ(p.readonly.borrow(), (ReadonlySet{7, -3}));
    auto master = co_await rt::timeout(10s, p.master());
    CO_ASSERT(master.has_value() && master->has_value());
    EXPECT_EQ(**master, tcp("127.0.0.2:5432"));
    EXPECT_TRUE(co_await stop_and_see_leave(p.ctl, fake));
  }(fake));
  EXPECT_TRUE(log.contains("initialize pendrel"));
  EXPECT_TRUE(log.contains("joined pendrel with node@7"));
  EXPECT_TRUE(log.contains("leaving pendrel"));
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/info");
  EXPECT_EQ(requests[1].path, "/sql/readonly");
}

// A join answer whose leader is no database node (leader 0, or a leader
// record without a database port) starts no node: the start fails with the
// join's error and fetches nothing.
TEST(PendrelInit, AJoinAnswerWithoutALeaderDatabaseFailsTheStart) {
  struct Case {
    const char* name;
    bool registers;  // the add-node reply's map vs the discovered map
    const char* cause;
  };
  for (const Case c : {Case{"leader 0 in the add-node reply", true, "node #0 not in cluster"},
                       Case{"leader without db_port", false, "node #1 is listener"}}) {
    SCOPED_TRACE(c.name);
    FakeCluster fake(database_nodes(), 1);
    auto discovered = map_of(fake, !c.registers);
    if (c.registers) {
      const std::string map_json = R"({"leader":0,"nodes":{"1":)" + fake.member_json(1) + R"(,"2":)" +
                                   fake.member_json(2) + "}}";
      fake.script(1, Action::answer(200, add_node_reply(map_json)));
    } else {
      discovered.nodes.at(1).db_port.reset();  // the leader's database is down
      fake.script(1, Action::answer(200, kInfoWithOwnEntry));
    }
    ScriptedVoter voter(kGroup, "lo", 1);
    voter.answer_hellos(discovered);
    rt::Runtime runtime(2);
    auto started = runtime.block_on(Pendrel::init(pendrel_config()));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, ErrorKind::Init);
    EXPECT_EQ(servers_pool::cluster::pendrel::description(started.error().kind), "Error :: Init");
    const std::string chain = base::chain_form(started.error());
    EXPECT_TRUE(chain.starts_with("error initializing pendrel")) << chain;
    EXPECT_NE(chain.find(c.cause), std::string::npos) << chain;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().path, c.registers ? "/node?ip=10.0.0.7&role=dunvo" : "/info");
  }
}

// A refused read-only fetch fails the start with the REST client's error;
// the pooler stays registered (no leave request).
TEST(PendrelInit, ARefusedReadonlyFetchFailsTheStart) {
  FakeCluster fake(database_nodes(), 1);
  fake.script(1, Action::answer(200, kInfoWithOwnEntry));
  fake.script(1, Action::answer(420, "no such table"));
  ScriptedVoter voter(kGroup, "lo", 1);
  voter.answer_hellos(map_of(fake, true));
  LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  auto started = runtime.block_on(Pendrel::init(pendrel_config()));
  ASSERT_FALSE(started.has_value());
  const auto& error = started.error();
  EXPECT_EQ(error.kind, ErrorKind::GetReadonlyStatements);
  EXPECT_EQ(servers_pool::cluster::pendrel::description(error.kind), "Error :: GetReadonlyStatements");
  EXPECT_EQ(error.message, "error taking readonly statements");
  ASSERT_NE(error.source, nullptr);
  EXPECT_TRUE(error.source->message.starts_with("received 420 Bad Request")) << error.source->message;
  const auto requests = fake.requests();
  EXPECT_EQ(count_path(requests, "GET", "/sql/readonly"), 1u);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const Recorded& r) { return r.method == "DELETE"; }), 0);
  EXPECT_FALSE(log.contains("leaving pendrel"));
}

// A reload rebuilds the back end under the same address: the old node's
// leave is answered before the new node joins, so the record that the join
// takes up is not deleted behind it.
TEST(PendrelInit, AReloadJoinsAgainOnlyAfterTheOldNodeLeft) {
  FakeCluster fake(database_nodes(), 1);
  fake.set_new_node_id(kOwnId);
  ScriptedVoter voter(kGroup, "lo", 1);
  voter.answer_hellos(map_of(fake, false));
  LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([](FakeCluster& fake, ScriptedVoter& voter) -> rt::Task<void> {
    const ClusterConfig config{PendrelConfig(pendrel_config())};
    auto built = co_await Cluster::init(config);
    CO_ASSERT(built.has_value());
    Cluster& cluster = *built;
    // The start's fetch and the events task's first poll.
    CO_ASSERT(co_await rt::testing::eventually(
        [&] { return count_path(fake.requests(), "GET", "/sql/readonly") == 2; }, 30s));
    // From now on the cluster lists the pooler under its address; the join
    // reuses that record.
    voter.answer_hellos(map_of(fake, true));
    fake.script(1, Action::answer(200));                     // the leave
    fake.script(1, Action::answer(200, kInfoWithOwnEntry));  // the join's /info
    auto reloaded = co_await rt::timeout(60s, cluster.update_config(config, tcp("127.0.0.2:5432")));
    CO_ASSERT(reloaded.has_value());
    CO_ASSERT(reloaded->has_value());
    EXPECT_TRUE(**reloaded);
    auto master = co_await rt::timeout(10s, cluster.master());
    CO_ASSERT(master.has_value());
    EXPECT_EQ(*master, tcp("127.0.0.2:5432"));
    // The new node's own start-up is done: no leave may follow it.
    CO_ASSERT(co_await rt::testing::eventually(
        [&] { return count_path(fake.requests(), "GET", "/sql/readonly") >= 3; }, 30s));
    const auto requests = fake.requests();
    const auto leave = std::find_if(requests.begin(), requests.end(),
                                    [](const Recorded& r) { return r.method == "DELETE"; });
    const auto rejoin = std::find_if(requests.begin(), requests.end(),
                                     [](const Recorded& r) { return r.path == "/info"; });
    CO_ASSERT(leave != requests.end() && rejoin != requests.end());
    EXPECT_EQ(leave->path, "/node/7");
    EXPECT_LT(leave - requests.begin(), rejoin - requests.begin());
    EXPECT_EQ(std::count_if(rejoin, requests.end(), [](const Recorded& r) { return r.method == "DELETE"; }), 0);
    EXPECT_TRUE(co_await stop_and_see_leave(std::get<Cluster::Pendrel>(cluster.backend()).ctl, fake, 2));
  }(fake, voter));
  const auto joined = log.messages(Level::Info, "servers_pool::cluster::pendrel");
  EXPECT_EQ(std::count(joined.begin(), joined.end(), "joined pendrel with node@7"), 2);
}

}  // namespace
