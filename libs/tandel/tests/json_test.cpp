/*
 * Checks the JSON readers for cluster state: the body for a new node, member records, status
 * headers, log entries, cluster maps, cluster information and configuration. Small helpers build
 * valid texts that the tests embed or extend, and the results are compared with values built in
 * C++. The accepting tests cover object and array forms, defaults and skipped keys. The table in
 * Refusals pairs bad bodies with the error kind and, where given, the exact message. The last test
 * feeds a very large object to the check for repeated keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "tandel/json.hpp"

using namespace tandel;
using L = logs::ClusterLog;
using json::ErrorKind;

namespace {

// In array form the same values stand in this order, [3,10,9,1,3,[5],[]], and both forms give the
// same node::Node.
const char* kHeader = R"({"id":3,"ci":10,"ai":9,"mi":1,"l":3,"m":[5],"mdb":[]})";

// The extra text goes in after the info object, just before the closing brace, so it must bring
// its own leading comma, as in ,"extra":1.
std::string member(const std::string& extra = "") {
  return std::string(R"({"id":3,"ip":"10.0.0.3","role":"varel","db-port":5432,"api-port":8080,"info":)") + kHeader +
         extra + "}";
}

// The argument must be the complete nodes object with its braces, not just the entries. Everything
// else is fixed, so a failure in a test that uses this comes from the nodes it passes in.
std::string new_node(const std::string& map_nodes) {
  return R"({"node-id":7,"term":3,"applied-index":10,
             "logs":[{"index":10,"term":3,"prev-log-term":2,"payload":{"RN":4}}],
             "map":{"leader":3,"nodes":)" +
         map_nodes + R"(},
             "config":{"heartbeat-interval":"500ms"}})";
}

}  // namespace

TEST(Json, NewNodeInObjectForm) {
  auto n = json::read_new_node(new_node("{\"3\":" + member() + "}"));
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(n->node_id, 7u);
  EXPECT_EQ(n->term, 3u);
  EXPECT_EQ(n->applied_index, 10u);
  ASSERT_EQ(n->logs.size(), 1u);
  // The additional parentheses are needed because the preprocessor does not treat braces as
  // grouping: without them the commas inside would split the macro's arguments.
  EXPECT_EQ(n->logs[0], (state::log_buffer::Log{10, 3, 2, L::RemoveNode{4}}));
  EXPECT_EQ(n->map.leader, 3u);
  ASSERT_EQ(n->map.nodes.count(3), 1u);
  const auto& m = n->map.nodes.at(3);
  EXPECT_EQ(m.ip, IpAddr::v4({10, 0, 0, 3}));
  EXPECT_EQ(m.role, node::NodeRole::VAREL);
  EXPECT_EQ(m.db_port, 5432);
  EXPECT_EQ(m.api_port, 8080);
  EXPECT_EQ(m.info, (node::Node{3, 10, 9, 1, 3, {5}, {}}));
  // Starting from the defaults and changing one field means the comparison also covers the fields
  // the body leaves out.
  state::config::Config want;
  want.heartbeat_interval = std::chrono::milliseconds(500);
  EXPECT_EQ(n->config, want);
}

TEST(Json, ArrayForms) {
  // An array carries no names, so the position alone decides which field a value goes to.
  // Reordering the fields in a reader would change the meaning of such bodies.
  auto h = json::read_header("[3,10,9,1,3,[5],[]]");
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_EQ(*h, (node::Node{3, 10, 9, 1, 3, {5}, {}}));

  // A null in a port's place means that the port is absent, yet the place must still be filled.
  // The nested info record may be an array as well.
  auto m = json::read_member(R"([3,"fd00::3","dunvo",null,null,[3,0,0,0,0,[],[]]])");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->role, node::NodeRole::DUNVO);
  EXPECT_EQ(m->ip, *IpAddr::parse("fd00::3"));
  EXPECT_FALSE(m->db_port.has_value());

  // The payload of AN is an array too, in the order id, database port, api port; the object form
  // of the same variant is in ClusterLogVariants.
  auto log = json::read_log(R"([1,1,0,{"AN":[4,5432,8080]}])");
  ASSERT_TRUE(log.has_value()) << log.error().message;
  EXPECT_EQ(log->payload, L(L::VarelReady{4, 5432, 8080}));

  auto map = json::read_cluster_map(R"([0,{}])");
  ASSERT_TRUE(map.has_value()) << map.error().message;
  EXPECT_TRUE(map->nodes.empty());

  // A configuration array may stop early: the rest keep their defaults.
  auto c = json::read_config(R"(["1s","2s"])");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->node_timeout, std::chrono::seconds(1));
  EXPECT_EQ(c->pre_voting_timeout, std::chrono::seconds(2));
  // The body stops after two elements and the heartbeat interval is the fourth, so the 1s seen
  // here is the default and not the "1s" of the first element.
  EXPECT_EQ(c->heartbeat_interval, std::chrono::seconds(1));
  // Any other record needs every element.
  auto short_log = json::read_log(R"([1,1,0])");
  ASSERT_FALSE(short_log.has_value());
  EXPECT_EQ(short_log.error().message, "invalid length 3, expected struct Log with 4 elements");
}

TEST(Json, ClusterLogVariants) {
  struct Case {
    const char* body;
    L want;
  };
  // A payload is an object with one key that names the variant. The role may be plain text or an
  // object with a null value, and both give the same AddNode. The object form of AN skips a key it
  // does not know, and UC with an empty object yields a default configuration.
  const Case cases[] = {
      {R"({"AL":[4,"varel","10.0.0.5"]})", L::AddNode{4, node::NodeRole::VAREL, IpAddr::v4({10, 0, 0, 5})}},
      {R"({"AL":[4,{"varel":null},"10.0.0.5"]})", L::AddNode{4, node::NodeRole::VAREL, IpAddr::v4({10, 0, 0, 5})}},
      {R"({"AN":{"id":4,"db":5432,"api":8080,"other":1}})", L::VarelReady{4, 5432, 8080}},
      {R"({"VarelDown":4})", L::VarelDown{4}},
      {R"({"RN":4})", L::RemoveNode{4}},
      {R"({"UC":{}})", L::UpdateConfiguration{}},
      {R"({"CL":[4,9]})", L::SetLeader{4, 9}},
      {R"({"LR":4})", L::LeaderReady{4}},
  };
  for (const auto& c : cases) {
    auto r = json::read_cluster_log(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

// Covers the object form of a role inside a member record, and ports that are left out altogether
// instead of being null.
TEST(Json, RoleForms) {
  auto m = json::read_member(R"({"id":3,"ip":"10.0.0.3","role":{"varel":null},"info":)" + std::string(kHeader) + "}");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->role, node::NodeRole::VAREL);
  EXPECT_FALSE(m->db_port.has_value());
  EXPECT_FALSE(m->api_port.has_value());
}

TEST(Json, SkippedKeys) {
  // A status header and a cluster map skip keys they do not know.
  EXPECT_TRUE(json::read_header(R"({"id":3,"ci":1,"ai":1,"mi":1,"l":0,"m":[],"mdb":[],"extra":{"a":[1]}})").has_value());
  // Here term is the unknown key: a cluster map has only leader and nodes.
  EXPECT_TRUE(json::read_cluster_map(R"({"leader":0,"nodes":{},"term":5})").has_value());
  // Cluster information has no map; one that comes along is skipped.
  auto info = json::read_cluster_info(R"({"term":3,"applied-index":10,"logs":[],"config":{},"map":{"leader":1}})");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->term, 3u);
  EXPECT_EQ(info->config, state::config::Config{});
}

TEST(Json, LaterRecordWinsInsideNodes) {
  const std::string other = R"({"id":3,"ip":"10.0.0.9","role":"varel","info":)" + std::string(kHeader) + "}";
  auto n = json::read_new_node(new_node("{\"3\":" + member() + ",\"3\":" + other + "}"));
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(n->map.nodes.at(3).ip, IpAddr::v4({10, 0, 0, 9}));
}

TEST(Json, Configuration) {
  auto all_defaults = json::read_config("{}");
  ASSERT_TRUE(all_defaults.has_value());
  EXPECT_EQ(*all_defaults, state::config::Config{});
  auto one = json::read_config(R"({"heartbeat-interval":"2s"})");
  ASSERT_TRUE(one.has_value());
  state::config::Config want;
  want.heartbeat_interval = std::chrono::seconds(2);
  EXPECT_EQ(*one, want);
  // Durations are texts with a unit: 250ms, 5s and 1m all occur, and 1m has to come out as one
  // minute, not as a millisecond or a month.
  auto full = json::read_config(R"({"node-timeout":"5s","pre-voting-timeout":"6s","leader-voting-timeout":"1m",
      "heartbeat-interval":"250ms","replication-factor":2,"quorum-replication":true,
      "replication-retry-interval":"3s","autoremove-enabled":true,"autoremove-minimum":3,
      "remove-interval":"10s","set-leader-timeout":"20s"})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->leader_voting_timeout, std::chrono::minutes(1));
  EXPECT_EQ(full->replication_factor, 2u);
  EXPECT_TRUE(full->quorum_replication);
  EXPECT_TRUE(full->autoremove_enabled);
  EXPECT_EQ(full->autoremove_minimum, 3u);
  EXPECT_EQ(full->set_leader_timeout, std::chrono::seconds(20));
}

TEST(Json, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    // Selects the reader that the loop below calls for the body.
    enum { NewNode, Member, Log, Config, Header } reader;
    ErrorKind kind;
    // When left null, only the error kind is checked.
    const char* text = nullptr;
  };
  // Held as a std::string so that it can be joined to the raw literals with +, which two character
  // pointers do not allow.
  const std::string h = kHeader;
  // The number cases mark the line between the two kinds. An integer outside the field's range,
  // such as -1 or 65536 for a port, is an invalid value. A number written with a fraction is an
  // invalid type, even 1.0, and so is 2^64, which is too large for a 64-bit integer. The long
  // configuration array has 12 elements for 11 fields, so its last one has no place to go.
  const std::vector<Case> cases = {
      {"two keys", R"({"index":1,"term":1,"prev-log-term":0,"payload":{"RN":4,"LR":4}})", Case::Log,
       ErrorKind::InvalidValue},
      {"bare text", R"({"index":1,"term":1,"prev-log-term":0,"payload":"RN"})", Case::Log, ErrorKind::InvalidType,
       "payload: invalid type: string \"RN\", expected enum ClusterLog"},
      {"unknown variant", R"({"index":1,"term":1,"prev-log-term":0,"payload":{"XX":4}})", Case::Log,
       ErrorKind::InvalidValue},
      {"2^64", R"({"index":18446744073709551616,"term":1,"prev-log-term":0,"payload":{"RN":4}})", Case::Log,
       ErrorKind::InvalidType},
      {"2^64-1 is fine as an index but not as a term",
       R"({"index":18446744073709551615,"term":4294967296,"prev-log-term":0,"payload":{"RN":4}})", Case::Log,
       ErrorKind::InvalidValue, "term: invalid value: integer `4294967296`, expected u32"},
      {"-1", R"({"index":-1,"term":1,"prev-log-term":0,"payload":{"RN":4}})", Case::Log, ErrorKind::InvalidValue,
       "index: invalid value: integer `-1`, expected u64"},
      {"1.5", R"({"index":1.5,"term":1,"prev-log-term":0,"payload":{"RN":4}})", Case::Log, ErrorKind::InvalidType,
       "index: invalid type: floating point `1.5`, expected u64"},
      {"1.0", R"({"index":1.0,"term":1,"prev-log-term":0,"payload":{"RN":4}})", Case::Log, ErrorKind::InvalidType},
      {"port 65536", R"({"id":3,"ip":"10.0.0.3","role":"varel","db-port":65536,"info":)" + h + "}", Case::Member,
       ErrorKind::InvalidValue, "db-port: invalid value: integer `65536`, expected u16"},
      {"member with an extra key", member(R"(,"extra":1)"), Case::Member, ErrorKind::UnknownField},
      {"member with an underscore key", R"({"id":3,"ip":"10.0.0.3","role":"varel","db_port":5432,"info":)" + h + "}",
       Case::Member, ErrorKind::UnknownField},
      {"role text", R"({"id":3,"ip":"10.0.0.3","role":"master","info":)" + h + "}", Case::Member,
       ErrorKind::InvalidValue},
      {"ip text", R"({"id":3,"ip":"10.0.0","role":"varel","info":)" + h + "}", Case::Member, ErrorKind::InvalidValue,
       "ip: invalid IP address syntax"},
      {"missing info", R"({"id":3,"ip":"10.0.0.3","role":"varel"})", Case::Member, ErrorKind::MissingField,
       "missing field `info`"},
      {"duplicate key", R"({"id":3,"id":4,"ci":1,"ai":1,"mi":1,"l":0,"m":[],"mdb":[]})", Case::Header,
       ErrorKind::DuplicateField, "duplicate field `id`"},
      {"duplicate unknown key", R"({"id":3,"ci":1,"ai":1,"mi":1,"l":0,"m":[],"mdb":[],"x":1,"x":2})", Case::Header,
       ErrorKind::DuplicateField},
      // Keys are judged in the object's order: the first repeat there is
      // the one named (not the first in any sorted order), and what an
      // earlier key was found to be comes first.
      {"first repeat in the object's order", R"({"mi":1,"id":3,"mi":2,"id":4,"ci":1,"ai":1,"l":0,"m":[],"mdb":[]})",
       Case::Header, ErrorKind::DuplicateField, "duplicate field `mi`"},
      {"a key three times", R"({"m":[],"m":[],"m":[],"id":3,"ci":1,"ai":1,"mi":1,"l":0,"mdb":[]})", Case::Header,
       ErrorKind::DuplicateField, "duplicate field `m`"},
      {"bad value before a repeat", R"({"id":"three","id":4})", Case::Header, ErrorKind::InvalidType,
       "id: invalid type: string \"three\", expected u64"},
      {"repeat before a bad value", R"({"ci":1,"ci":2,"id":"three"})", Case::Header, ErrorKind::DuplicateField,
       "duplicate field `ci`"},
      {"unknown key before a repeat", R"({"extra":1,"id":3,"id":4})", Case::Member, ErrorKind::UnknownField},
      {"config unknown key", R"({"foo":1})", Case::Config, ErrorKind::UnknownField},
      {"config duplicate key", R"({"heartbeat-interval":"1s","heartbeat-interval":"2s"})", Case::Config,
       ErrorKind::DuplicateField},
      {"config wrong type", R"("3s")", Case::Config, ErrorKind::InvalidType,
       "invalid type: string \"3s\", expected struct Config"},
      {"config bad duration", R"({"node-timeout":"3 parsecs"})", Case::Config, ErrorKind::InvalidValue},
      {"config bare number duration", R"({"node-timeout":3})", Case::Config, ErrorKind::InvalidType},
      {"config long array", R"(["1s","1s","1s","1s",0,false,"1s",false,5,"1s","1s","1s"])", Case::Config,
       ErrorKind::InvalidLength},
      {"node key not decimal", new_node("{\"x3\":" + member() + "}"), Case::NewNode, ErrorKind::InvalidValue},
      {"nested member error has its path", new_node("{\"3\":" + member(R"(,"extra":1)") + "}"), Case::NewNode,
       ErrorKind::UnknownField},
      {"syntax", "{\"id\":", Case::Header, ErrorKind::Syntax},
      {"trailing data", std::string(kHeader) + " 1", Case::Header, ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The readers return different result types, so the error is copied out into one common
    // variable. It stays empty if the body was accepted, and the assertion after the switch then
    // fails.
    std::optional<json::Error> err;
    switch (c.reader) {
      case Case::NewNode:
        if (auto r = json::read_new_node(c.body); !r) err = r.error();
        break;
      case Case::Member:
        if (auto r = json::read_member(c.body); !r) err = r.error();
        break;
      case Case::Log:
        if (auto r = json::read_log(c.body); !r) err = r.error();
        break;
      case Case::Config:
        if (auto r = json::read_config(c.body); !r) err = r.error();
        break;
      case Case::Header:
        if (auto r = json::read_header(c.body); !r) err = r.error();
        break;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, c.kind) << err->message;
    if (c.text != nullptr) {
      // Here the whole message must match, including the path in front, such as "term: ".
      EXPECT_EQ(err->message, c.text);
    }
  }
  // The table checks only the kind for this body. Here the path is checked as well: it leads
  // through the map to the key of the node. rfind with position 0 can match only at the start, so
  // text after the prefix is allowed.
  auto nested = json::read_new_node(new_node("{\"3\":" + member(R"(,"extra":1)") + "}"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message.rfind("map.nodes.3: unknown field `extra`", 0), 0u) << nested.error().message;
}

// A peer's body may hold an object with very many keys (the client takes up
// to 64 MiB): the repeat check must not compare every key with every earlier
// one, which would take minutes here.
TEST(Json, ObjectWithManyKeys) {
  // Comparing all pairs of 100,000 keys would take about 5 billion comparisons.
  constexpr int kKeys = 100'000;
  std::string keys;
  // The longest entry, "k99999":0, with its comma, is 11 characters, so 12 per key is enough to
  // avoid growing the string in the loop.
  keys.reserve(kKeys * 12);
  // Each entry ends in a comma, so the text is valid only with the real fields placed after it.
  for (int i = 0; i < kKeys; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  const std::string fields = R"("id":3,"ci":1,"ai":1,"mi":1,"l":0,"m":[],"mdb":[])";

  // Headers skip unknown keys, so this body is accepted, but the skipped keys still take part in
  // the check for repeats.
  auto distinct = json::read_header("{" + keys + fields + "}");
  ASSERT_TRUE(distinct.has_value()) << distinct.error().message;
  EXPECT_EQ(distinct->id, 3u);

  // Both repeats stand at the very end, after all the distinct keys. The one named must be k7,
  // whose repeat comes first in the object; in sorted order k50000 would come before k7, so a
  // check that sorts the keys and reports the first pair would name the wrong one.
  auto repeated = json::read_header("{" + keys + fields + R"(,"k7":1,"k50000":1})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, ErrorKind::DuplicateField);
  EXPECT_EQ(repeated.error().message, "duplicate field `k7`");
}
