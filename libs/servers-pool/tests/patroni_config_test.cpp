// The `patroni` cluster key: its forms and defaults, the reader's refusals,
// verification, REST URLs (normalised equality, the primary URL, masked
// passwords), and the facade's answers and configuration updates that need
// no network.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "rt/rt.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/config/server_config.hpp"
#include "yaml_strict/document.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::StatementKind;
using servers_pool::cluster::Cluster;
using servers_pool::cluster::ReplicaSet;
using servers_pool::cluster::config::ClusterConfig;
using servers_pool::cluster::patroni::PatroniCluster;
using servers_pool::cluster::patroni::PatroniClusterVerificationFailedKind;
using servers_pool::cluster::patroni::RestUrl;
using servers_pool::config::ServerConfig;
using servers_pool::server::server_address::ServerAddress;

// The parse result is dereferenced without a check, so `text` must be a literal that parses as a
// TCP address.
ServerAddress patroni_tcp(const char* text) { return *ServerAddress::parse_tcp(text); }

// The cluster key of a `server` section holding `cluster` (YAML lines under
// the section).
std::expected<ServerConfig, std::string> read(std::string_view cluster) {
  // The text ends inside the `server` mapping, so `cluster` has to be indented by two spaces to
  // become a sibling key of `connections`.
  std::string text = "server:\n  connections: [{username: a, backends: {initial: 0, min: 0, max: 1}}]\n";
  text += cluster;
  auto doc = yaml_strict::parse(text);
  // A YAML syntax error gets the prefix "parse: ", while an error from the section reader is
  // passed on unchanged for the tests to match.
  if (!doc) return std::unexpected("parse: " + doc.error().message);
  auto config = ServerConfig::from_yaml(*doc->root().find("server"));
  if (!config) return std::unexpected(config.error().message);
  return std::move(*config);
}

// The configuration must hold the `patroni` form, as the result is dereferenced unchecked. Callers
// keep the configuration in a local for as long as they use the reference.
const PatroniCluster& patroni_of(const ServerConfig& c) { return *c.global.cluster.patroni(); }

// The map form leaves out both durations, which brings out the defaults of 5s and 1500ms. Its two
// nodes are written differently on purpose, one as a map and one as an address and URL pair.
TEST(PatroniConfig, MapFormTakesDefaultsAndListFormsReadTheSame) {
  auto map = read(R"(  patroni:
    cluster_name: main
    nodes:
      - {dbms_address: {Tcp: "10.0.0.1:5432"}, rest_url: "http://10.0.0.1:8008"}
      - [{Tcp: "10.0.0.2:5432"}, "http://10.0.0.2:8008/"]
)");
  ASSERT_TRUE(map) << map.error();
  const auto& p = patroni_of(*map);
  EXPECT_EQ(p.cluster_name, "main");
  EXPECT_EQ(p.single_try_timeout, 5s);
  EXPECT_EQ(p.master_check_interval, 1500ms);
  EXPECT_EQ(p.node_addresses(), (ReplicaSet{patroni_tcp("10.0.0.1:5432"), patroni_tcp("10.0.0.2:5432")}));
  EXPECT_TRUE(p.contains(patroni_tcp("10.0.0.2:5432")));
  EXPECT_FALSE(p.contains(patroni_tcp("10.0.0.3:5432")));
  EXPECT_TRUE(map->verify());

  // The list form is positional: nodes, cluster name, `single_try_timeout`,
  // `master_check_interval`. Both durations differ from the defaults and from each other, so
  // ignored or swapped values would show. The trailing slashes are the reverse of those above, and
  // one scheme is in capitals, so the nodes match only if URLs are normalised.
  auto list = read(R"(  patroni:
    - [[{Tcp: "10.0.0.1:5432"}, "http://10.0.0.1:8008/"], [{Tcp: "10.0.0.2:5432"}, "HTTP://10.0.0.2:8008"]]
    - main
    - 2s
    - 300ms
)");
  ASSERT_TRUE(list) << list.error();
  const auto& l = patroni_of(*list);
  EXPECT_EQ(l.nodes, p.nodes);  // URLs compare in their normalised form
  EXPECT_EQ(l.single_try_timeout, 2s);
  EXPECT_EQ(l.master_check_interval, 300ms);
}

TEST(PatroniConfig, ANodeListedTwiceIdenticallyIsKeptOnce) {
  auto c = read(R"(  patroni:
    cluster_name: main
    nodes:
      - {dbms_address: {Tcp: "10.0.0.1:5432"}, rest_url: "http://10.0.0.1:8008/"}
      - {dbms_address: {Tcp: "10.0.0.1:5432"}, rest_url: "http://10.0.0.1:8008"}
)");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(patroni_of(*c).nodes.size(), 1u);
  EXPECT_TRUE(c->verify());
}

struct Case {
  const char* name;
  const char* yaml;
  const char* expected;  // the error text contains this
};

class PatroniConfigRefused : public ::testing::TestWithParam<Case> {};

TEST_P(PatroniConfigRefused, AtReading) {
  auto c = read(GetParam().yaml);
  // This has to stop the test on success, because `c.error()` below may be read only when there is
  // no value.
  ASSERT_FALSE(c) << GetParam().name;
  EXPECT_NE(c.error().find(GetParam().expected), std::string::npos) << c.error();
}

// A macro rather than a constant, because the compiler joins only adjacent string literals, and
// the rows below splice the node into the middle of their YAML.
#define NODE "{dbms_address: {Tcp: \"10.0.0.1:5432\"}, rest_url: \"http://10.0.0.1:8008\"}"

// Each row spoils one thing in the section. The last two show that the list forms have a fixed
// length: a node needs both elements, and a cluster list holding just its nodes is refused because
// four elements are expected, although the map form may omit the durations.
INSTANTIATE_TEST_SUITE_P(
    Table, PatroniConfigRefused,
    ::testing::Values(
        Case{"no nodes", "  patroni: {cluster_name: main, nodes: []}\n",
             "server.patroni.nodes: invalid length 0, expected At least one node must be provided"},
        Case{"empty name", "  patroni: {cluster_name: \"\", nodes: [" NODE "]}\n", "Cluster name must be non-empty"},
        Case{"missing name", "  patroni: {nodes: [" NODE "]}\n", "missing field `cluster_name`"},
        Case{"missing nodes", "  patroni: {cluster_name: main}\n", "missing field `nodes`"},
        Case{"missing url", "  patroni: {cluster_name: main, nodes: [{dbms_address: {Tcp: \"10.0.0.1:1\"}}]}\n",
             "missing field `rest_url`"},
        Case{"relative url", "  patroni: {cluster_name: main, nodes: [[{Tcp: \"10.0.0.1:1\"}, \"/patroni\"]]}\n",
             "invalid URL: relative URL without a base"},
        Case{"zero search limit", "  patroni: {cluster_name: main, single_try_timeout: 0s, nodes: [" NODE "]}\n",
             "expected a non-zero duration"},
        Case{"zero check interval", "  patroni: {cluster_name: main, master_check_interval: 0ms, nodes: [" NODE "]}\n",
             "expected a non-zero duration"},
        Case{"duplicate key", "  patroni: {cluster_name: a, cluster_name: b, nodes: [" NODE "]}\n", "duplicate"},
        Case{"short node list", "  patroni: {cluster_name: main, nodes: [[{Tcp: \"10.0.0.1:1\"}]]}\n",
             "expected struct PatroniNode with 2 elements"},
        Case{"short cluster list", "  patroni: [[" NODE "]]\n", "expected struct PatroniCluster with 4 elements"}));

#undef NODE

// The host opens a bracket that is not closed, so parsing fails on a URL that already carries a
// password. The error text must not repeat that input.
TEST(PatroniConfig, ABadUrlNeverShowsItsText) {
  auto c = read("  patroni: {cluster_name: main, nodes: [[{Tcp: \"10.0.0.1:1\"}, \"http://u:s3cret@[bad/\"]]}\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().find("s3cret"), std::string::npos) << c.error();
}

// `nodes` is a YAML flow list placed after the `nodes:` key. Unlike `Case::expected`, `text` is
// the whole message and is compared for equality.
struct PatroniVerifyCase {
  const char* name;
  const char* nodes;
  PatroniClusterVerificationFailedKind kind;
  const char* text;
};

class PatroniVerification : public ::testing::TestWithParam<PatroniVerifyCase> {};

// These sections pass the reader and fail only in `verify()`, which is why reading must succeed
// first.
TEST_P(PatroniVerification, FirstFailure) {
  auto c = read(std::string("  patroni:\n    cluster_name: main\n    nodes: ") + GetParam().nodes + "\n");
  ASSERT_TRUE(c) << c.error();
  auto checked = patroni_of(*c).verify();
  ASSERT_FALSE(checked) << GetParam().name;
  EXPECT_EQ(checked.error().kind, GetParam().kind);
  EXPECT_EQ(checked.error().message, GetParam().text);
  // The section's verification wraps it twice.
  auto section = c->verify();
  ASSERT_FALSE(section);
  EXPECT_EQ(section.error().message, "cluster is misconfigured");
  auto causes = base::cause_texts(section.error().source);
  // The outer message is not among the causes. They start with the Patroni wrapper, then the
  // failure itself, and a failure that has its own source adds a third.
  ASSERT_EQ(causes.size(), checked.error().source ? 3u : 2u);
  EXPECT_EQ(causes[0], "Patroni cluster is misconfigured");
  EXPECT_EQ(causes[1], GetParam().text);
}

// In the first row the URLs differ, so the two entries are not merged and the repeated address
// reaches verification. In the second, mailto:admin is an absolute URL, which the reader accepts,
// but no relative path can be joined to it.
INSTANTIATE_TEST_SUITE_P(
    Table, PatroniVerification,
    ::testing::Values(
        PatroniVerifyCase{"same address",
                   "[[{Tcp: \"10.0.0.1:5432\"}, \"http://a:8008\"], [{Tcp: \"10.0.0.1:5432\"}, \"http://b:8008\"]]",
                   PatroniClusterVerificationFailedKind::DuplicateAddress,
                   "DBMS address 10.0.0.1:5432 is specified twice"},
        PatroniVerifyCase{"opaque url", "[[{Tcp: \"10.0.0.1:5432\"}, \"mailto:admin\"]]",
                   PatroniClusterVerificationFailedKind::PrimaryEndpointUrl,
                   "Can't append primary endpoint (\"primary\") to url mailto:admin"}));

TEST(PatroniConfig, DuplicateEndpointNamesTheNodeMetSecond) {
  auto c = read(R"(  patroni:
    cluster_name: main
    nodes:
      - [{Tcp: "10.0.0.1:5432"}, "http://A:80/x/../"]
      - [{Tcp: "10.0.0.1:5433"}, "http://a"]
)");
  ASSERT_TRUE(c) << c.error();
  auto checked = patroni_of(*c).verify();
  ASSERT_FALSE(checked);
  ASSERT_TRUE(checked.error().address);
  // The second node is taken from the error, so the test does not depend on the order in which the
  // nodes are visited.
  const std::string second = checked.error().address->to_string();
  EXPECT_EQ(checked.error().message,
            "The REST API URL http://a/ is specified twice (second time at node " + second + ")");
}

// The cluster is built by hand because the reader refuses an empty name. Its one node has a URL
// that would fail the primary endpoint check, so getting `ClusterNameEmpty` proves the order of
// the checks.
TEST(PatroniConfig, EmptyClusterNameIsCheckedBeforeAnyNode) {
  PatroniCluster p;
  auto node = *RestUrl::parse("mailto:x");
  p.nodes.insert({patroni_tcp("10.0.0.1:1"), node});
  auto checked = p.verify();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, PatroniClusterVerificationFailedKind::ClusterNameEmpty);
  EXPECT_EQ(checked.error().message, "Cluster name is empty");
}

struct UrlCase {
  const char* base;
  const char* primary;  // none: no base
  const char* shown;
};

TEST(PatroniRestUrl, NormalisedPrimaryAndShownForms) {
  // Joining replaces whatever follows the last slash of the path and drops query and fragment:
  // /patroni/ gives /patroni/primary, but /patroni gives /primary, and /a/b?x=1#f gives
  // /a/primary. Default ports 80 and 443 disappear.
  const UrlCase cases[] = {
      {"http://10.0.0.1:8008", "http://10.0.0.1:8008/primary", "http://10.0.0.1:8008/"},
      {"http://10.0.0.1:8008/patroni/", "http://10.0.0.1:8008/patroni/primary", "http://10.0.0.1:8008/patroni/"},
      {"http://10.0.0.1:8008/patroni", "http://10.0.0.1:8008/primary", "http://10.0.0.1:8008/patroni"},
      {"http://h/a/b?x=1#f", "http://h/a/primary", "http://h/a/b?x=1#f"},
      {"HTTPS://Host.Example:443/", "https://host.example/primary", "https://host.example/"},
      {"http://[::1]:80", "http://[::1]/primary", "http://[::1]/"},
      {"http://user:pa55@h:8008/", "http://user:pa55@h:8008/primary", "http://user:***@h:8008/"},
      {"mailto:admin", nullptr, "mailto:admin"},
  };
  for (const auto& c : cases) {
    auto url = RestUrl::parse(c.base);
    ASSERT_TRUE(url) << c.base << ": " << url.error();
    EXPECT_EQ(url->shown(), c.shown) << c.base;
    // Formatting must give the masked form too, so that printing a URL does not reveal its
    // password.
    EXPECT_EQ(fmt::format("{}", *url), c.shown) << c.base;
    auto primary = url->join("primary");
    if (!c.primary) {
      ASSERT_FALSE(primary) << c.base;
      EXPECT_EQ(primary.error(), "relative URL with a cannot-be-a-base base");
      continue;
    }
    ASSERT_TRUE(primary) << c.base << ": " << primary.error();
    // `href()` keeps the password, as the user:pa55 row expects, while `shown()` of the joined URL
    // must still hide it.
    EXPECT_EQ(primary->href(), c.primary) << c.base;
    EXPECT_EQ(primary->shown().find("pa55"), std::string::npos);
  }
  // Default port, host case and the missing slash do not count in a comparison, but a different
  // explicit port does.
  EXPECT_EQ(*RestUrl::parse("http://h:80"), *RestUrl::parse("http://H/"));
  EXPECT_NE(*RestUrl::parse("http://h:8008"), *RestUrl::parse("http://h:8009"));
}

// A configuration of nodes `a` and `b` (addresses 10.0.0.1 and .2) and
// optionally `c`.
ClusterConfig patroni_config(bool with_c) {
  PatroniCluster p;
  p.cluster_name = "main";
  p.nodes.insert({patroni_tcp("10.0.0.1:5432"), *RestUrl::parse("http://10.0.0.1:8008")});
  p.nodes.insert({patroni_tcp("10.0.0.2:5432"), *RestUrl::parse("http://10.0.0.2:8008")});
  if (with_c) p.nodes.insert({patroni_tcp("10.0.0.3:5432"), *RestUrl::parse("http://10.0.0.3:8008")});
  return ClusterConfig(std::move(p));
}

TEST(PatroniFacade, AnswersWithoutASearch) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto cluster = co_await Cluster::init(patroni_config(false));
    EXPECT_TRUE(cluster.has_value());
    // An early `co_return` is used because the ASSERT macros of GoogleTest expand to a plain
    // `return`, which a coroutine may not contain.
    if (!cluster) co_return;
    EXPECT_TRUE(cluster->use_replica(StatementKind::readonly()));
    EXPECT_FALSE(cluster->use_replica(StatementKind::master()));
    EXPECT_FALSE(cluster->use_replica(StatementKind::statement(7)));
    // Before the first search every node is a replica, and nothing can happen.
    EXPECT_EQ(cluster->replicas(), (ReplicaSet{patroni_tcp("10.0.0.1:5432"), patroni_tcp("10.0.0.2:5432")}));
    EXPECT_FALSE(cluster->can_produce_events());
  }());
}

// The second argument of `update_config` is the current primary. A true result asks for a
// switch-over, and false keeps the primary.
TEST(PatroniFacade, UpdatesSwitchOverOnlyWhenThePrimaryLeftTheList) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto cluster = co_await Cluster::init(patroni_config(false));
    if (!cluster) co_return;
    const auto a = patroni_tcp("10.0.0.1:5432");
    // An unchanged file leaves the pool alone and reports nothing.
    auto same = co_await cluster->update_config(patroni_config(false), a);
    EXPECT_TRUE(same.has_value() && !*same);
    EXPECT_FALSE(cluster->can_produce_events());
    // A node more: the primary stays, the replica list is reported again.
    auto grown = co_await cluster->update_config(patroni_config(true), a);
    EXPECT_TRUE(grown.has_value() && !*grown);
    EXPECT_TRUE(cluster->can_produce_events());
    // All three listed nodes count here, including the primary 10.0.0.1.
    EXPECT_EQ(cluster->replicas()->size(), 3u);
    // The primary is no longer listed: switch over.
    auto gone = co_await cluster->update_config(patroni_config(true), patroni_tcp("10.0.0.9:5432"));
    EXPECT_TRUE(gone.has_value() && *gone);
    // Another kind of back end replaces it.
    auto fixed = co_await cluster->update_config(ClusterConfig(a), a);
    // This is a switch-over even though the fixed address equals the current primary. The replica
    // news still pending from the Patroni back end is gone afterwards.
    EXPECT_TRUE(fixed.has_value() && *fixed);
    EXPECT_FALSE(cluster->can_produce_events());
    EXPECT_EQ(co_await cluster->master(), a);
  }());
}

}  // namespace
