// The REST client against a fake cluster of database nodes on loopback
// addresses 127.0.0.2-5, speaking HTTP/2 by the cluster's status contract.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "tandel/testing/fake_cluster.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "tandel/json.hpp"
#include "tandel/rest/client.hpp"

using namespace tandel;
using namespace std::chrono_literals;
using rest::client::ApiClient;
using rest::client::Error;
using rest::client::ErrorKind;
using rest::client::Limits;
using tandel::testing::Action;
using tandel::testing::FakeCluster;
using tandel::testing::FakeNode;
using Level = ::base::log::Level;

namespace {

// Short pauses and limits, so that a table of cases runs quickly; the limits
// still only catch a hang.
Limits quick() {
  // Fields not set here keep their defaults. Tests that measure time or size start from this value
  // and overwrite single fields, such as head, json_cap or give_up_after.
  Limits l;
  l.first_pause = 1ms;
  l.max_pause = 8ms;
  return l;
}

// Node ids run from 1 to 4 and the last octet is the id plus one, so node 3 lives at 127.0.0.4.
// The expected authorities and log lines below rely on this. No port is chosen here; tests read it
// back from the fake.
std::vector<FakeNode> four_nodes() {
  std::vector<FakeNode> nodes;
  for (std::uint64_t i = 1; i <= 4; ++i) {
    FakeNode n;
    n.id = i;
    n.ip = "127.0.0." + std::to_string(i + 1);
    nodes.push_back(n);
  }
  return nodes;
}

// Builds the client's starting map from the fake's own member records, read through the JSON
// reader, so the ports match the running listeners. The leader is given separately from the
// fake's, which lets a test start with a stale leader or with none (0).
cluster_map::ClusterMap map_of(const FakeCluster& fake, std::vector<std::uint64_t> ids, std::uint64_t leader) {
  cluster_map::ClusterMap map;
  map.leader = leader;
  for (auto id : ids) {
    auto record = json::read_member(fake.member_json(id));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a map. The check on the next line then keeps a failed read from being
    // dereferenced.
    EXPECT_TRUE(record.has_value());
    if (record) map.nodes.emplace(id, *record);
  }
  return map;
}

// These small coroutines turn client calls into tasks for block_on. They hold a bare pointer, so
// the client must live until the task ends; the tests ensure this by keeping it on the stack
// across block_on.
rt::Task<std::expected<cluster::commands::ClusterInfo, Error>> info(ApiClient* c) { co_return co_await c->get_info(); }
rt::Task<std::expected<std::set<std::int64_t>, Error>> readonly(ApiClient* c) {
  co_return co_await c->get_readonly_statements();
}
rt::Task<std::expected<cluster::commands::NewNode, Error>> join(ApiClient* c, IpAddr ip) {
  co_return co_await c->add_node(ip, node::NodeRole::DUNVO);
}
rt::Task<std::expected<void, Error>> leave(ApiClient* c, tandel::base::NodeId id) { co_return co_await c->remove_node(id); }
// The server side notices a close some time after the client makes it, so the count is polled
// until it reaches zero rather than read once.
rt::Task<bool> no_open_connections(const FakeCluster* fake) {
  auto none = [fake] { return fake->open_connections() == 0; };
  co_return co_await rt::testing::eventually(none);
}

// Flattens the request log to lines such as "2 GET /info" in logged order, so one vector
// comparison checks the route, the number of tries and the paths together.
std::vector<std::string> paths_by_node(const FakeCluster& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(std::to_string(r.node) + " " + r.method + " " + r.path);
  return out;
}

// Counts exact matches of level, target and whole text. Tests compare the count with an exact
// number, so a line that is logged twice fails as surely as a missing one.
std::size_t count_lines(const ::base::testing::LogCapture& logs, Level level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : logs.lines())
    if (l.level == level && l.target == "tandel::rest::client" && l.message == text) ++n;
  return n;
}

}  // namespace

TEST(RestClient, LeaderAnswersOnOneConnectionThatStaysOpen) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 1);
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
  ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
  fake.set_readonly_body("[5,5,-1]");
  auto ro = runtime.block_on(readonly(&client));
  ASSERT_TRUE(ro.has_value()) << ro.error().message;
  EXPECT_EQ(*ro, (std::set<std::int64_t>{-1, 5}));
  // Two requests but one connection: the second call reuses what the first one opened.
  EXPECT_EQ(fake.connections(1), 1u);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].authority, "127.0.0.2:" + std::to_string(fake.node(1).api_port));
  EXPECT_EQ(reqs[1].path, "/sql/readonly");
}

// Each row of the status contract, answered once by the leader (node 1)
// before the contract takes over again.
TEST(RestClient, StatusRows) {
  struct Case {
    int status;
    Level level;
    std::string line;
    std::vector<std::string> requests;  // node, method, path
    std::size_t connections_to_leader;
    bool leader_in_map;
  };
  // Apart from 410, each row leaves node 1, asks another node, is sent back to the leader by that
  // node's 417, and so opens a second connection to node 1. With 412 the route is 1, 2, 1. A 410
  // is retried in place, hence two requests on one connection.
  const std::vector<Case> cases = {
      {410, Level::Warn, "http 410: log missed, try later", {"1 GET /info", "1 GET /info"}, 1, true},
      {412, Level::Info, "http 412: node not ready, changing node",
       {"1 GET /info", "2 GET /info", "1 GET /info"}, 2, true},
      {530, Level::Warn, "http 530: cluster leader is not elected, changing node",
       {"1 GET /info", "2 GET /info", "1 GET /info"}, 2, true},
      // The position after the removed record's is now node 3's.
      {531, Level::Warn, "http 531: node removed from cluster, changing node",
       {"1 GET /info", "3 GET /info", "1 GET /info"}, 2, true},
      {404, Level::Error, "http 404 Not Found: gone away. changing node",
       {"1 GET /info", "2 GET /info", "1 GET /info"}, 2, true},
      {201, Level::Error, "http 201 Created: gone away. changing node",
       {"1 GET /info", "2 GET /info", "1 GET /info"}, 2, true},
      {599, Level::Error, "http 599 <unknown status code>: gone away. changing node",
       {"1 GET /info", "2 GET /info", "1 GET /info"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ::base::testing::LogCapture logs;
    // A fresh runtime, cluster and client for each row, so that request lists and connection
    // counts start from zero and no scripted answer carries over.
    rt::Runtime runtime(2);
    FakeCluster fake(four_nodes(), 1);
    fake.script(1, Action::answer(c.status, "gone away"));
    ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
    auto r = runtime.block_on(info(&client));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(paths_by_node(fake), c.requests);
    EXPECT_EQ(count_lines(logs, c.level, c.line), 1u);
    EXPECT_EQ(fake.connections(1), c.connections_to_leader);
    // Being sent away and back must leave no trace: the client ends up addressing the leader it
    // started with.
    EXPECT_EQ(client.addressed(), 1u);
    EXPECT_EQ(client.map.leader, 1u);
    // 531: the answering node's record left the map, and 417 from node 2
    // brought the leader's record back.
    EXPECT_EQ(client.map.nodes.contains(1), c.leader_in_map);
  }
}

TEST(RestClient, ThreeGoneAnswersThenOkStayOnOneConnection) {
  ::base::testing::LogCapture logs;
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 1);
  // The answer is scripted three times, so the fourth request is the first to get the normal
  // reply. A 410 means waiting, not changing node, which is why one connection serves all four.
  fake.script(1, Action::answer(410), 3);
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
  ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
  EXPECT_EQ(fake.requests().size(), 4u);
  EXPECT_EQ(fake.connections(1), 1u);
  EXPECT_EQ(count_lines(logs, Level::Warn, "http 410: log missed, try later"), 3u);
}

TEST(RestClient, FollowerNamesTheLeaderAndTheRetryKeepsTheCallersUrl) {
  ::base::testing::LogCapture logs;
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 3);
  // The client believes node 1 leads; it answers 417 naming node 3.
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
  ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
  // Exactly two requests: the 417 sends the client straight to node 3, without trying node 2 on
  // the way.
  EXPECT_EQ(paths_by_node(fake), (std::vector<std::string>{"1 GET /info", "3 GET /info"}));
  auto reqs = fake.requests();
  EXPECT_EQ(reqs[1].authority, reqs[0].authority);  // the URL the caller built
  EXPECT_EQ(client.map.leader, 3u);
  EXPECT_EQ(client.addressed(), 3u);
  // The index is a zero-based position in the id-ordered map, so node 3 among 1, 2, 3, 4 sits at
  // 2.
  EXPECT_EQ(client.index(), 2u);
  EXPECT_EQ(count_lines(logs, Level::Info, "http 417: leader changed"), 1u);
  EXPECT_EQ(count_lines(logs, Level::Info,
                        "http 417: new leader is node@3 with address 127.0.0.4:" +
                            std::to_string(fake.node(3).api_port)),
            1u);
}

// These answers are final: the client returns the error after a single request, without a retry, a
// change of node or an edit of its map.
TEST(RestClient, FailuresThatEndTheRequest) {
  struct Case {
    std::string name;
    Action action;
    ErrorKind kind;
    std::string text;
  };
  // The UTF-8 rows place the fault at index 2, after the valid "ab": 0xff can never start a
  // sequence, while 0xe2 0x82 is the start of a three-byte one that lacks its end. In the last row
  // 5000 bytes exceed the cap of 4096, so the message reports the cap instead of the text.
  const std::vector<Case> cases = {
      {"417 naming a listener", Action::answer(417, R"({"id":9,"ip":"10.0.0.9","role":"dunvo","info":[9,0,0,0,0,[],[]]})"),
       ErrorKind::LeaderIsListener, "received listener as leader. node@9 with ip 10.0.0.9"},
      {"417 not JSON", Action::answer(417, "leader is elsewhere"), ErrorKind::Json, "response deserialization error"},
      {"420", Action::answer(420, "bad id"), ErrorKind::BadRequest, "received 420 Bad Request: bad id"},
      {"420 not UTF-8", Action::answer(420, "ab\xff"), ErrorKind::BadRequest,
       "received 420 Bad Request: cannot read response body as utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"420 cut UTF-8", Action::answer(420, "ab\xe2\x82"), ErrorKind::BadRequest,
       "received 420 Bad Request: cannot read response body as utf8: incomplete utf-8 byte sequence from index 2"},
      {"420 over the reason cap", Action::answer(420, std::string(5000, 'r')), ErrorKind::BadRequest,
       "received 420 Bad Request: cannot read response body: response body larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime(2);
    FakeCluster fake(four_nodes(), 1);
    fake.script(1, c.action);
    ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
    // Copied before the call so that the whole map can be compared afterwards. A 417 that is
    // refused must not leave its leader or its record behind.
    const auto before = client.map;
    auto r = runtime.block_on(info(&client));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(client.map, before);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(RestClient, ChangeNodeSkipsWhatCannotBeAddressed) {
  // Entry order A (VAREL, ports), B (DUNVO), C (VAREL, no ports), D (VAREL, ports).
  cluster_map::ClusterMap map;
  // Without ports a record has neither db_port nor api_port, which makes even a VAREL node
  // impossible to address.
  auto add = [&](std::uint64_t id, node::NodeRole role, bool ports) {
    node::NodeAddress r;
    r.id = id;
    r.ip = IpAddr::v4({10, 0, 0, static_cast<std::uint8_t>(id)});
    r.role = role;
    if (ports) {
      r.db_port = 5432;
      r.api_port = 8080;
    }
    map.nodes.emplace(id, r);
  };
  add(1, node::NodeRole::VAREL, true);
  add(2, node::NodeRole::DUNVO, false);
  add(3, node::NodeRole::VAREL, false);
  add(4, node::NodeRole::VAREL, true);
  map.leader = 1;
  ApiClient client(map);
  EXPECT_EQ(client.index(), 0u);
  // From index 0 the search passes node 2 for its role and node 3 for its missing ports, and stops
  // at node 4, index 3.
  ASSERT_TRUE(client.change_node());
  EXPECT_EQ(client.addressed(), 4u);
  EXPECT_EQ(client.index(), 3u);
  EXPECT_EQ(client.map.leader, 1u);  // the cluster's leader is not renamed
  // The search wraps from the last entry to the first, so node 1 follows node 4.
  ASSERT_TRUE(client.change_node());
  EXPECT_EQ(client.addressed(), 1u);
  // With node 4 excluded as well, node 1 is the sole candidate. The search goes full circle and
  // reports success on the current node instead of failing.
  client.exclude = 4;
  ASSERT_TRUE(client.change_node());  // the only one left is chosen again
  EXPECT_EQ(client.addressed(), 1u);
  client.close_connection();
  EXPECT_EQ(client.addressed(), 1u);

  // A new client starts at the position of the map's leader: leader 4 gives index 3. A leader id
  // with no record, such as 9 below, gives index 0 and no leader address.
  ApiClient at_fourth(cluster_map::ClusterMap{4, map.nodes});
  EXPECT_EQ(at_fourth.index(), 3u);
  ApiClient unknown_leader(cluster_map::ClusterMap{9, map.nodes});
  EXPECT_EQ(unknown_leader.index(), 0u);
  EXPECT_FALSE(unknown_leader.leader_address().has_value());
}

TEST(RestClient, NothingToAddressEndsAtOnce) {
  rt::Runtime runtime(2);
  ApiClient empty(cluster_map::ClusterMap{}, quick());
  // False means that no entry qualifies. The request below then fails with NoNode, which is
  // distinct from the GaveUp that ends a long series of tries.
  EXPECT_FALSE(empty.change_node());
  auto r = runtime.block_on(info(&empty));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::NoNode);
  EXPECT_EQ(r.error().message, "no database node to address in the cluster map");

  // Only the pooler's own record and a database node without ports.
  cluster_map::ClusterMap map;
  node::NodeAddress own;
  own.id = 7;
  own.ip = IpAddr::v4({127, 0, 0, 1});
  map.nodes.emplace(7, own);
  node::NodeAddress down;
  down.id = 3;
  down.role = node::NodeRole::VAREL;
  down.ip = IpAddr::v4({127, 0, 0, 4});
  map.nodes.emplace(3, down);
  // Being named leader does not help a node that has no ports: node 3 is passed over like any
  // other record that cannot be addressed.
  map.leader = 3;
  ApiClient none(map, quick());
  auto r2 = runtime.block_on(info(&none));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, ErrorKind::NoNode);
}

TEST(RestClient, LeaderLostPollsAnotherDatabaseNode) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 3);
  // The owner's map after LeaderLost: leader 0. A database node (2) is asked
  // and its 417 names the new leader.
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 0), quick());
  auto r = runtime.block_on(readonly(&client));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // No record has id 0, so the client has no leader to start from. It moves on from index 0, which
  // is node 1, and the first node asked is 2.
  EXPECT_EQ(paths_by_node(fake), (std::vector<std::string>{"2 GET /sql/readonly", "3 GET /sql/readonly"}));
  EXPECT_EQ(client.addressed(), 3u);
  EXPECT_EQ(client.map.leader, 3u);
}

TEST(RestClient, RoutingPastADeadLeaderDoesNotRenameIt) {
  rt::Runtime runtime(2);
  auto nodes = four_nodes();
  // Set before the cluster is built from this list, so that node 1 is known to the map but refuses
  // connections.
  nodes[0].listening = false;
  FakeCluster fake(nodes, 2);
  // The leader does not answer; node 2 does (it leads by now, but says nothing
  // about it): the map's leader stays what the cluster said.
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
  ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
  EXPECT_EQ(client.addressed(), 2u);
  // The addressed node and the map's leader are separate facts. Moving on after a failure changes
  // the first; the second waits for the cluster to name a new leader, as a 417 does.
  EXPECT_EQ(client.map.leader, 1u);
  // Closing also returns the address to the map's leader, so the next request would try node 1
  // again rather than stay with node 2.
  client.close_connection();
  EXPECT_EQ(client.addressed(), 1u);
}

// A stream reset and a GOAWAY are handled like a status that changes node: node 2 is asked next,
// and its 417 leads back to node 1, which answers normally the second time.
TEST(RestClient, TransportFailuresMoveOn) {
  struct Case {
    std::string name;
    Action action;
  };
  const std::vector<Case> cases = {
      {"reset", Action::reset()},
      {"goaway", Action::goaway()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::base::testing::LogCapture logs;
    rt::Runtime runtime(2);
    FakeCluster fake(four_nodes(), 1);
    fake.script(1, c.action);
    ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
    auto r = runtime.block_on(info(&client));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(paths_by_node(fake), (std::vector<std::string>{"1 GET /info", "2 GET /info", "1 GET /info"}));
    bool logged = false;
    // Just the start of the line is compared, since the causes after it differ between the two
    // failures.
    for (const auto& l : logs.lines()) logged |= l.level == Level::Error && l.message.starts_with("http error\nCaused by:");
    EXPECT_TRUE(logged);
  }
}

TEST(RestClient, ClosedPortIsAnIoErrorAndTheNextNodeAnswers) {
  ::base::testing::LogCapture logs;
  rt::Runtime runtime(2);
  auto nodes = four_nodes();
  nodes[0].listening = false;
  // Node 2 leads here, so it answers the request itself and no 417 is involved.
  FakeCluster fake(nodes, 2);
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
  ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
  bool logged = false;
  // A refused connection is logged as "tcp error", unlike the "http error" of the test above,
  // where the connection was made and then failed.
  for (const auto& l : logs.lines()) logged |= l.level == Level::Error && l.message.starts_with("tcp error\nCaused by:");
  EXPECT_TRUE(logged);
}

TEST(RestClient, SilentNodeCostsOneHeadLimit) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 1);
  fake.script(1, Action::silence());
  auto limits = quick();
  // Raised well above the other short limits, so that the wait for the silent node can be told
  // apart from ordinary delays.
  limits.head = 300ms;
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), limits);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
  // A lower bound alone: it shows that the client waited the limit out. The route below shows that
  // it then left the node, and that the second visit to node 1 was answered.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(paths_by_node(fake), (std::vector<std::string>{"1 GET /info", "2 GET /info", "1 GET /info"}));
}

TEST(RestClient, HugeBodyIsCutAtTheCap) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 1);
  // 100 << 20 is 104857600 bytes, a hundred times the cap of 1 << 20 = 1048576 set below, so the
  // body has to be cut long before its end.
  fake.script(1, Action::huge(std::uint64_t{100} << 20));
  auto limits = quick();
  limits.json_cap = 1 << 20;
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), limits);
  auto r = runtime.block_on(info(&client));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::ReadBody);
  // The cap is reported in the chain of causes, not in the error's own message, so the test reads
  // the source.
  EXPECT_EQ(::base::cause_texts(r.error().source),
            (std::vector<std::string>{"response body larger than 1048576 bytes"}));
}

TEST(RestClient, NoLeaderAnywhereBacksOffAndGivesUp) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 0);  // every node answers 530
  auto limits = quick();
  // Tries would start at 0, 10 and 30 ms and then every 40 ms, which makes about 27 within the
  // second. That is just below the bound of 30 checked at the end.
  limits.first_pause = 10ms;
  limits.max_pause = 40ms;
  limits.give_up_after = 1s;
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), limits);
  const auto start = std::chrono::steady_clock::now();
  auto r = runtime.block_on(info(&client));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::GaveUp);
  // The text is built from the error's own count, because the number of attempts depends on the
  // machine's speed.
  EXPECT_EQ(r.error().message, "gave up after " + std::to_string(r.error().attempts) + " attempts");
  EXPECT_GE(took, 1s);
  // Generous on purpose: this bound catches a hang, not a slow run.
  EXPECT_LT(took, 30s);
  // Pauses of 10, 20, then 40 ms: at most 1 s / 10 ms attempts, far fewer
  // than a loop without pauses would make.
  EXPECT_LE(fake.requests().size(), 30u);
  EXPECT_GE(fake.requests().size(), 3u);
}

TEST(RestClient, JoinAddsOurOwnRecordAndLeaveRemovesIt) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 1);
  // The id that the fake hands to the next node that joins.
  fake.set_new_node_id(42);
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
  auto joined = runtime.block_on(join(&client, IpAddr::v4({127, 0, 0, 1})));
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(fake.requests().at(0).path, "/node?ip=127.0.0.1&role=dunvo");
  // The client excludes its own id, so that change_node does not choose the record it has just
  // added for itself.
  EXPECT_EQ(client.exclude, 42u);
  ASSERT_TRUE(client.map.nodes.contains(42));
  const auto& own = client.map.nodes.at(42);
  EXPECT_EQ(own.role, node::NodeRole::DUNVO);
  EXPECT_EQ(own.ip, IpAddr::v4({127, 0, 0, 1}));
  EXPECT_FALSE(own.db_port.has_value());
  EXPECT_EQ(own.info, (node::Node{42, 2, 2, 2, 0, {}, {}}));
  // Joining leaves the connection open for later requests.
  EXPECT_TRUE(client.connected());

  ASSERT_TRUE(runtime.block_on(leave(&client, 42)).has_value());
  EXPECT_EQ(fake.requests().at(1).method, "DELETE");
  EXPECT_EQ(fake.requests().at(1).path, "/node/42");
  // Leaving takes our record out of the map again and leaves the cluster's leader as it was.
  EXPECT_FALSE(client.map.nodes.contains(42));
  EXPECT_EQ(client.map.leader, 1u);
}

TEST(RestClient, DroppedConnectionIsClosed) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 1);
  {
    // The inner scope ends the client's life before the last check. Both ways of closing are
    // covered: the explicit call here and the destructor at the closing brace.
    ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), quick());
    ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
    EXPECT_EQ(fake.open_connections(), 1u);
    client.close_connection();
    EXPECT_TRUE(runtime.block_on(no_open_connections(&fake)));
    ASSERT_TRUE(runtime.block_on(info(&client)).has_value());
    // After the explicit close the client is still usable, and the next request opens a second
    // connection to node 1.
    EXPECT_EQ(fake.connections(1), 2u);
  }
  EXPECT_TRUE(runtime.block_on(no_open_connections(&fake)));
}

// Calls the body reader directly, with no server. A row without a wanted set must be refused.
TEST(RestClient, ReadonlyBodies) {
  struct Case {
    std::string body;
    std::optional<std::set<std::int64_t>> want;
  };
  // Duplicates collapse and trailing blanks are accepted, but other text after the array is not.
  // Both ends of the 64-bit range are read exactly, while 9223372036854775808, one above the
  // maximum, is refused rather than wrapped or rounded.
  const std::vector<Case> cases = {
      {"[]", std::set<std::int64_t>{}},
      {"[5,5,-1] ", std::set<std::int64_t>{5, -1}},
      {"[-9223372036854775808,9223372036854775807]",
       std::set<std::int64_t>{INT64_MIN, INT64_MAX}},
      {"[1.5]", std::nullopt},
      {"{}", std::nullopt},
      {"[9223372036854775808]", std::nullopt},
      {"[\"1\"]", std::nullopt},
      {"[1] x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = rest::client::read_readonly_statements(c.body);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // Whatever is wrong with the body, the caller sees the same kind and the same message.
      EXPECT_EQ(r.error().kind, ErrorKind::Json);
      EXPECT_EQ(r.error().message, "response deserialization error");
    }
  }
}

TEST(RestClient, ReasonPhrasesAndDescriptions) {
  EXPECT_EQ(rest::client::status_text(404), "404 Not Found");
  EXPECT_EQ(rest::client::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(rest::client::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(rest::client::description(ErrorKind::IO), "Error :: IO");
  EXPECT_EQ(rest::client::description(ErrorKind::GaveUp), "Error :: GaveUp");
  // An IPv6 address is put in brackets, because its own colons would otherwise run into the one
  // before the port.
  rest::client::SocketAddress v6{*IpAddr::parse("fe80::1"), 8080};
  EXPECT_EQ(v6.to_string(), "[fe80::1]:8080");
}

// ---- a real HTTP/2 server ----

namespace {

// Returns the body, or a text that describes the failure, so one string comparison in the test
// also shows what went wrong. The URL is taken by value so that the coroutine's frame owns it
// across suspensions.
rt::Task<std::string> fetch(ApiClient* client, std::string url) {
  // Named first: g++ 12 destroys a temporary argument of a co_await twice.
  rest::base::Request request{"GET", std::move(url), {}, {}};
  auto r = co_await client->execute(std::move(request));
  if (!r) co_return "error: " + r.error().message;
  if (r->status() != 200) co_return "status " + std::to_string(r->status());
  // Reads a successful body with the reader meant for reason texts. It refuses bodies over its
  // cap, 4096 bytes in the 420 case above, so the served file has to be short.
  co_return co_await client->read_reason(std::move(*r));
}

// The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname then
// reads back the choice, in network byte order.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tells whether something listens on the port. Each call uses a new socket, since a socket whose
// connect has failed cannot be relied on for another try.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TEST(RestClient, ARealHttp2ServerServesAFile) {
  if (::access("/usr/sbin/nghttpd", X_OK) != 0 && ::access("/usr/bin/nghttpd", X_OK) != 0) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/install-deps installs nghttp2-server)";
  }
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir_template[] = "/tmp/tandel-nghttpd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string content = "served by nghttpd\n";
  {
    std::FILE* f = std::fopen((dir + "/file.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(content.c_str(), f);
    // Closing the file flushes it, so the full text is on disk before the server is started.
    std::fclose(f);
  }
  const std::uint16_t port = free_port();
  const std::string port_text = std::to_string(port);
  // Stops the server however the test ends, including an early return from a failed ASSERT.
  // Waiting for the child reaps it, so no zombie is left.
  struct Child {
    pid_t pid;
    ~Child() {
      // Zero is the child's own view after fork and -1 a failed fork. Passed to kill, 0 would
      // signal the whole process group and -1 every process we may signal.
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } server{::fork()};
  const pid_t pid = server.pid;
  ASSERT_GE(pid, 0);
  // In the child execlp returns only on failure. _exit then ends the process without running the
  // parent's exit handlers or flushing its copied stdio buffers a second time.
  if (pid == 0) {
    ::execlp("nghttpd", "nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir.c_str(), port_text.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Bounds the wait for the server to listen. If it never does, the loop ends and the fetch below
  // reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!accepts(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);

  cluster_map::ClusterMap map;
  map.leader = 1;
  node::NodeAddress leader;
  leader.id = 1;
  leader.ip = IpAddr::v4({127, 0, 0, 1});
  leader.role = node::NodeRole::VAREL;
  leader.db_port = 5432;
  // The port nghttpd was told to listen on, so the leader's record leads to the real server.
  leader.api_port = port;
  map.nodes.emplace(1, leader);
  {
    // Created after the fork, so the child does not inherit a copy of a runtime whose threads did
    // not come with it.
    rt::Runtime runtime(2);
    ApiClient client(map, quick());
    EXPECT_EQ(runtime.block_on(fetch(&client, "http://127.0.0.1:" + port_text + "/file.txt")), content);
  }
  // The file goes first, because rmdir removes only an empty directory.
  std::remove((dir + "/file.txt").c_str());
  ::rmdir(dir.c_str());
}

TEST(RestClient, ADeadlineEndsTheRetriesAtItsTimeWithTheRealPauses) {
  rt::Runtime runtime(2);
  FakeCluster fake(four_nodes(), 0);  // no leader: every node answers 530
  Limits limits;                      // pauses of 100 ms doubling to 5 s
  // Early in the first 5 s pause (6.3 s to 11.3 s), so that a pause run to
  // its end overshoots the deadline by seconds, more than a loaded machine's
  // late wake-up.
  limits.give_up_after = 6500ms;
  // The pauses 0.1, 0.2, 0.4, 0.8, 1.6 and 3.2 s add up to 6.3 s. The next doubling, 6.4 s, is
  // held to 5 s, which puts the following attempt at 11.3 s.
  ApiClient client(map_of(fake, {1, 2, 3, 4}, 1), limits);
  const auto start = std::chrono::steady_clock::now();
  auto r = runtime.block_on(info(&client));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::GaveUp);
  EXPECT_GE(took, 6500ms);
  // The attempt due at 11.3 s is not waited for: the pause is cut at the
  // deadline. Timers, not the CPU, set this time; the bound leaves 4.5 s for
  // a late wake-up and the teardown, and still lies before that attempt.
  EXPECT_LT(took, 11s);
  // Attempts at 0, 0.1, 0.3, 0.7, 1.5, 3.1 and 6.3 s; on a slow machine each
  // comes later and the last ones may fall past the deadline.
  EXPECT_GE(r.error().attempts, 5u);
  // Seven attempts are due up to 6.3 s, and the eighth lies past the deadline.
  EXPECT_LE(r.error().attempts, 7u);
  // Every attempt but the last reached a node; the last one may have been
  // cut by the deadline while it was still connecting.
  EXPECT_LE(fake.requests().size(), r.error().attempts);
  // Written as a sum, because subtracting one from an unsigned count could wrap around at zero.
  EXPECT_GE(fake.requests().size() + 1, r.error().attempts);
}
