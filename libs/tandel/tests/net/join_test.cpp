// Discovery over the group and the join through the REST API, with the
// scripted voting node answering hellos and a fake cluster of REST servers,
// inside the test's private network namespace.
#include <gtest/gtest.h>

#include <chrono>

#include "tandel/testing/fake_cluster.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tandel/init.hpp"
#include "tandel/json.hpp"
#include "tandel/testing/netns.hpp"
#include "tandel/testing/timed_log.hpp"
#include "tandel/testing/voting_node.hpp"

using namespace tandel;
namespace addr = connection::addr;
using cluster::events::Event;
using tandel::testing::Action;
using tandel::testing::FakeCluster;
using tandel::testing::FakeNode;
using tandel::testing::ScriptedVoter;
using tandel::testing::sh;
using Level = ::base::log::Level;
using namespace std::chrono_literals;

namespace {

const auto kJoinGroup = addr::IpSocketAddr::v4({239, 6, 6, 6}, 9999);
const IpAddr kJoinOwnIp = IpAddr::v4({10, 0, 0, 7});

config::NodeConfig join_node_config() {
  config::NodeConfig c;
  c.ip = kJoinOwnIp;
  c.udp.socket.group = kJoinGroup;
  c.udp.socket.interface = "lo";
  c.hello_retry_interval = 100ms;
  return c;
}

node::NodeAddress member(tandel::base::NodeId id, IpAddr ip, node::NodeRole role, std::optional<std::uint16_t> api_port) {
  node::NodeAddress m;
  m.id = id;
  m.ip = ip;
  m.role = role;
  if (api_port) {
    m.db_port = 5432;
    m.api_port = *api_port;
  }
  m.info.id = id;
  m.info.leader = 1;
  return m;
}

cluster_map::ClusterMap usable_map() {
  cluster_map::ClusterMap map;
  map.leader = 1;
  map.nodes.emplace(1, member(1, IpAddr::v4({10, 0, 0, 1}), node::NodeRole::VAREL, 8080));
  return map;
}

std::size_t hellos_in(const std::vector<ScriptedVoter::Received>& got) {
  std::size_t n = 0;
  for (const auto& r : got) n += r.system && r.system->get_if<rpc::SystemMessage::Hello>() ? 1 : 0;
  return n;
}

rt::Task<std::expected<cluster_map::ClusterMap, config::DiscoveryError>> discover(config::NodeConfig c) {
  co_return co_await c.discovery();
}

}  // namespace

TEST(Discovery, HellosUntilAUsableMapArrives) {
  ScriptedVoter voter(kJoinGroup, "lo", 1);
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  const auto started = std::chrono::steady_clock::now();
  auto handle = runtime.spawn(discover(join_node_config()));
  // The first hello, the second at once, the third after the interval.
  ASSERT_TRUE(voter.wait_for([](const auto& got) { return hellos_in(got) >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  // Ignored: a replication datagram, a map without a leader, a map whose
  // leader has no API port.
  voter.send(node::Node{2, 0, 0, 0, 0, {}, {}}, rpc::Rpc::Heartbeat{1});
  auto leaderless = usable_map();
  leaderless.leader = 0;
  voter.send_system(rpc::SystemMessage::ClusterMap{leaderless});
  auto no_port = usable_map();
  no_port.nodes.at(1).api_port.reset();
  voter.send_system(rpc::SystemMessage::ClusterMap{no_port});
  voter.answer_hellos(usable_map());
  auto found = runtime.block_on(handle.join());
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value()) << (*found).error().message;
  EXPECT_EQ(**found, usable_map());
  // Every hello but the first was logged.
  const auto sended = log.messages(Level::Info, "tandel::config");
  const std::size_t lines = static_cast<std::size_t>(std::count(sended.begin(), sended.end(), "hello sended"));
  EXPECT_GE(lines, 2u);
  EXPECT_TRUE(voter.wait_for([&](const auto& got) { return hellos_in(got) == lines + 1; }));
}

// The first hello goes out unlogged and the second at once with "hello
// sended"; each later one, logged too, a full interval after the one before.
// The retry timer never fires early; the upper bounds leave seconds of room
// for a slow run.
TEST(Discovery, HelloTimingWithoutAnAnswer) {
  ScriptedVoter voter(kJoinGroup, "lo", 1);
  tandel::testing::TimedLog log(Level::Info);
  rt::Runtime runtime(2);
  auto c = join_node_config();
  // Long enough that "at once" (well under one interval) and "an interval
  // later" stay seconds apart on a loaded machine.
  c.hello_retry_interval = 5s;
  const auto started = std::chrono::steady_clock::now();
  auto handle = runtime.spawn(discover(c));
  const auto sended = log.wait_for("hello sended", 3);
  ASSERT_EQ(sended.size(), 3u);
  EXPECT_LT(sended[0] - started, 3500ms);
  for (std::size_t k = 1; k < sended.size(); ++k) {
    // The timer is set just before the send that the line follows: a gap is
    // short of the interval only by the time that send and its line took.
    EXPECT_GE(sended[k] - sended[k - 1], 4500ms) << k;
    EXPECT_LT(sended[k] - sended[k - 1], 15s) << k;
  }
  voter.send_system(rpc::SystemMessage::ClusterMap{usable_map()});
  auto found = runtime.block_on(handle.join());
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, usable_map());
  // Every hello the voter saw but one was logged; none came after the answer.
  const std::size_t lines = log.times_of("hello sended").size();
  EXPECT_TRUE(voter.wait_for([&](const auto& got) { return hellos_in(got) == lines + 1; }));
  EXPECT_EQ(voter.hellos(), lines + 1);
}

namespace {
rt::Task<std::string> discovery_error(config::NodeConfig c) {
  auto r = co_await c.discovery();
  if (r) co_return "found a map";
  co_return std::string(config::description(r.error().kind)) + ": " + r.error().message + " / " +
      (r.error().source ? r.error().source->message : "");
}
}  // namespace

TEST(Discovery, FailsWhenTheSocketOrTheFirstHelloFails) {
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(1);
  auto c = join_node_config();
  c.udp.socket.interface = "eth9";
  EXPECT_EQ(runtime.block_on(discovery_error(c)),
            "DiscoveryError :: ConfigError: error initializing udp socket / network interface error");
  // The group is a veth's broadcast address: the system refuses the send.
  ASSERT_TRUE(sh("ip link add b0 type veth peer name b1 && ip addr add 10.1.1.1/24 dev b0 && "
                 "ip link set b0 up && ip link set b1 up"));
  c.udp.socket.interface = "b0";
  c.udp.socket.group = addr::IpSocketAddr::v4({10, 1, 1, 255}, 9999);
  EXPECT_EQ(runtime.block_on(discovery_error(c)),
            "DiscoveryError :: UdpSend: udp error, while sending hello / Permission denied (os error 13)");
  EXPECT_FALSE(log.contains("hello sended"));
}

// ---- the join ----

namespace {

std::vector<FakeNode> fake_nodes() {
  std::vector<FakeNode> nodes;
  for (std::uint64_t i = 1; i <= 2; ++i) {
    FakeNode n;
    n.id = i;
    n.ip = "127.0.0." + std::to_string(i + 1);
    nodes.push_back(n);
  }
  return nodes;
}

cluster_map::ClusterMap map_of(const FakeCluster& fake) {
  cluster_map::ClusterMap map;
  map.leader = 1;
  for (std::uint64_t id : {1, 2}) {
    auto record = json::read_member(fake.member_json(id));
    EXPECT_TRUE(record.has_value());
    if (record) map.nodes.emplace(id, *record);
  }
  return map;
}

rest::client::Limits quick() {
  rest::client::Limits l;
  l.first_pause = 1ms;
  l.max_pause = 8ms;
  return l;
}

struct JoinOutcome {
  std::string error;
  tandel::base::NodeId id = 0;
  bool found = false;
  std::string first_event;
};

rt::Task<JoinOutcome> join_and_stop(config::NodeConfig c) {
  JoinOutcome out;
  auto joined = co_await init::init_listener(std::move(c), node::NodeRole::DUNVO, quick());
  if (!joined) {
    out.error = joined.error().message + " / " + (joined.error().source ? joined.error().source->message : "");
    co_return out;
  }
  out.id = joined->id;
  out.found = joined->found;
  // The node runs: it stops on request with one Removed.
  joined->ctl.stop();
  auto event = co_await rt::timeout(30s, joined->events.recv());
  out.first_event = event && *event ? (**event).debug() : "none";
  co_return out;
}

}  // namespace

TEST(Join, ANewNodeRegistersAndStarts) {
  FakeCluster fake(fake_nodes(), 1);
  fake.set_new_node_id(7);
  ScriptedVoter voter(kJoinGroup, "lo", 1);
  voter.answer_hellos(map_of(fake));
  ::base::testing::LogCapture log(Level::Info);
  rt::Runtime runtime(2);
  const auto out = runtime.block_on(join_and_stop(join_node_config()));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.id, 7u);
  EXPECT_FALSE(out.found);
  EXPECT_EQ(out.first_event, "Removed");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/node?ip=10.0.0.7&role=dunvo");
  EXPECT_TRUE(log.contains("starting listener node@7 with term#1 and index#2."));
}

TEST(Join, AMemberWithOurAddressIsReusedWhateverItsRole) {
  const std::string info =
      R"({"term":1,"applied-index":1,"logs":[{"index":1,"term":1,"prev-log-term":0,"payload":{"AL":[7,"dunvo","10.0.0.7"]}}],"config":{}})";
  for (const auto role : {node::NodeRole::DUNVO, node::NodeRole::VAREL}) {
    FakeCluster fake(fake_nodes(), 1);
    fake.script(1, Action::answer(200, info));
    auto map = map_of(fake);
    const tandel::base::NodeId own = role == node::NodeRole::DUNVO ? 7 : 3;
    map.nodes.emplace(own, member(own, kJoinOwnIp, role, std::nullopt));
    ScriptedVoter voter(kJoinGroup, "lo", 1);
    voter.answer_hellos(map);
    ::base::testing::LogCapture log(Level::Info);
    rt::Runtime runtime(2);
    const auto out = runtime.block_on(join_and_stop(join_node_config()));
    ASSERT_EQ(out.error, "") << node::role_text(role);
    EXPECT_EQ(out.id, own);
    EXPECT_TRUE(out.found);
    EXPECT_EQ(out.first_event, "Removed");
    EXPECT_TRUE(log.contains(fmt::format("found our node@{} in the cluster map", own)));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u) << node::role_text(role);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/info");
  }
}

TEST(Join, AnAnswerThatCannotStartANodeIsAnError) {
  FakeCluster fake(fake_nodes(), 1);  // its /info holds no entry
  auto map = map_of(fake);
  map.nodes.emplace(7, member(7, kJoinOwnIp, node::NodeRole::DUNVO, std::nullopt));
  ScriptedVoter voter(kJoinGroup, "lo", 1);
  voter.answer_hellos(map);
  rt::Runtime runtime(2);
  const auto out = runtime.block_on(join_and_stop(join_node_config()));
  EXPECT_EQ(out.error, "cannot start listener node / the join answer holds no log entry");
}
