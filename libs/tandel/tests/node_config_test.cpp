/*
 * Turns short YAML texts into a NodeConfig and checks the defaults, the values read and the exact
 * wording of refusals. Each test goes through read(), which parses the text and hands the root to
 * NodeConfig::from_yaml, so syntax errors and config errors come back as the same error type.
 * Top-level keys that NodeConfig does not know are handed back to the caller, while unknown keys
 * inside `udp` and below are refused. Messages are compared whole, including the dotted path and
 * the position, so a change of wording or of a reported column shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "tandel/config.hpp"
#include "yaml_strict/document.hpp"

using namespace tandel;
using config::NodeConfig;

namespace {

// Reads `text` as a pendrel section; its own keys stay behind in `rest`.
std::expected<NodeConfig, yaml_strict::Error> read(const std::string& text, std::vector<yaml_strict::Entry>* rest = nullptr) {
  // The document is destroyed when this function returns, yet Defaults looks at the entries in
  // `rest` afterwards, so an entry has to stay valid without it.
  auto doc = yaml_strict::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return NodeConfig::from_yaml(doc->root(), rest);
}

}  // namespace

TEST(NodeConfig, Defaults) {
  std::vector<yaml_strict::Entry> rest;
  // `ip` is the one key of its own that this text gives; everything else checked below is a
  // default. The second key belongs to no NodeConfig field and must turn up in `rest`.
  auto c = read("ip: 10.0.0.7\nreadonly_statements_poll_period: 15s\n", &rest);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->ip, IpAddr::v4({10, 0, 0, 7}));
  EXPECT_EQ(c->udp.socket.group.to_string(), "239.0.0.0:9999");
  EXPECT_FALSE(c->udp.socket.interface.has_value());
  EXPECT_FALSE(c->udp.socket.loopback.has_value());
  // 1073741824 is 2^30, well inside the u32 range that Refusals tests for this key.
  EXPECT_EQ(c->udp.socket.pacing_rate, 1073741824u);
  EXPECT_EQ(c->udp.max_log_size, 16384u);
  EXPECT_EQ(c->udp.send_buffer_capacity, 256u);
  EXPECT_EQ(c->udp.recv_buffer_capacity, 256u);
  EXPECT_EQ(c->hello_retry_interval, std::chrono::seconds(1));
  // Exactly one entry is left: `ip` was consumed and is not handed back.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(*rest[0].key_text(), "readonly_statements_poll_period");
}

TEST(NodeConfig, Values) {
  // The group and the IPv6 address are quoted because a plain `[` would open a YAML list. An
  // explicit null is accepted for the optional settings and leaves them unset.
  auto c = read(R"(
ip: "fd00::7"
hello-retry-interval: 250ms
udp:
  max-log-size: 8192
  socket:
    group: "[ff02::1234]:7000"
    loopback: true
    send-buffer-size: 32768
    recv-buffer-size: null
    pacing-rate: 1000
    interface: null
    ipv4: { ttl: 3 }
    ipv6: { hops: 2 }
)");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->ip, *IpAddr::parse("fd00::7"));
  EXPECT_EQ(c->hello_retry_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(c->udp.max_log_size, 8192u);
  // This key is missing from a `udp` section that is present, so the default applies key by key
  // and not only when the whole section is absent.
  EXPECT_EQ(c->udp.send_buffer_capacity, 256u);
  const auto& s = c->udp.socket;
  EXPECT_EQ(s.group.to_string(), "[ff02::1234]:7000");
  // Comparing the optional with true fails both for an unset value and for false.
  EXPECT_EQ(s.loopback, true);
  EXPECT_EQ(s.send_buffer_size, 32768u);
  EXPECT_FALSE(s.recv_buffer_size.has_value());
  EXPECT_EQ(s.pacing_rate, 1000u);
  EXPECT_FALSE(s.interface.has_value());
  EXPECT_EQ(s.ipv4.ttl, 3u);  // read even though the group is IPv6
  EXPECT_EQ(s.ipv6.hops, 2u);
}

TEST(NodeConfig, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Positions count from 1. A bad value is reported where the value starts, so `ip: 5` gives
  // column 5; an unknown or repeated key is reported where the key starts, so `max_log_size`
  // indented by two gives column 3. A missing field has no position. Several numbers sit just past
  // a limit: 63 is one below the smallest slot, 4294967296 is 2^32 and one above u32, and
  // 2147483648 is 2^31. In "slots overflow" each factor is 2^32, and their product 2^64 no longer
  // fits in 64 bits.
  const std::vector<Case> cases = {
      {"no ip", "udp: {}\n", "missing field `ip`"},
      {"ip not a text", "ip: 5\n", "ip: invalid type: integer `5`, expected IP address at line 1 column 5"},
      {"ip text", "ip: 10.0.0\n", "ip: invalid IP address syntax at line 1 column 5"},
      {"underscore key", "ip: 10.0.0.7\nudp:\n  max_log_size: 100\n",
       "udp: unknown field `max_log_size`, expected one of `socket`, `max-log-size`, `send-buffer-capacity`, "
       "`recv-buffer-capacity` at line 3 column 3"},
      {"udp not a map", "ip: 10.0.0.7\nudp: 5\n", "udp: invalid type: integer `5`, expected struct Config at line 2 column 6"},
      {"group not a text", "ip: 10.0.0.7\nudp:\n  socket:\n    group: 5\n",
       "udp.socket.group: invalid type: integer `5`, expected socket address at line 4 column 12"},
      {"group without port", "ip: 10.0.0.7\nudp:\n  socket:\n    group: 239.0.0.1\n",
       "udp.socket.group: invalid socket address syntax at line 4 column 12"},
      {"unknown socket key", "ip: 10.0.0.7\nudp:\n  socket:\n    ttl: 1\n",
       "udp.socket: unknown field `ttl`, expected one of `group`, `loopback`, `send-buffer-size`, `recv-buffer-size`, "
       "`pacing-rate`, `interface`, `ipv4`, `ipv6` at line 4 column 5"},
      {"unknown v4 key", "ip: 10.0.0.7\nudp:\n  socket:\n    ipv4: { hops: 1 }\n",
       "udp.socket.ipv4: unknown field `hops`, expected `ttl` at line 4 column 13"},
      {"pacing rate above 32 bits", "ip: 10.0.0.7\nudp:\n  socket:\n    pacing-rate: 4294967296\n",
       "udp.socket.pacing-rate: invalid value: integer `4294967296`, expected u32 at line 4 column 18"},
      {"zero send slots", "ip: 10.0.0.7\nudp:\n  send-buffer-capacity: 0\n",
       "udp.send-buffer-capacity: invalid value: integer `0`, expected at least one slot at line 3 column 25"},
      {"zero receive slots", "ip: 10.0.0.7\nudp:\n  recv-buffer-capacity: 0\n",
       "udp.recv-buffer-capacity: invalid value: integer `0`, expected at least one slot at line 3 column 25"},
      {"slot below a header and a message", "ip: 10.0.0.7\nudp:\n  max-log-size: 63\n",
       "udp.max-log-size: invalid value: integer `63`, expected a slot size of at least 64 bytes at line 3 column 17"},
      {"slots overflow", "ip: 10.0.0.7\nudp:\n  max-log-size: 4294967296\n  recv-buffer-capacity: 4294967296\n",
       "udp.recv-buffer-capacity: 4294967296 slots of max-log-size 4294967296 bytes do not fit in memory at line 4 column 25"},
      {"send buffer above 2^31-1", "ip: 10.0.0.7\nudp:\n  socket:\n    send-buffer-size: 2147483648\n",
       "udp.socket.send-buffer-size: invalid value: integer `2147483648`, expected a buffer size of at most 2147483647 "
       "bytes at line 4 column 23"},
      {"receive buffer above 2^31-1", "ip: 10.0.0.7\nudp:\n  socket:\n    recv-buffer-size: 4294967295\n",
       "udp.socket.recv-buffer-size: invalid value: integer `4294967295`, expected a buffer size of at most 2147483647 "
       "bytes at line 4 column 23"},
      {"zero hello interval", "ip: 10.0.0.7\nhello-retry-interval: 0s\n",
       "hello-retry-interval: invalid value: string \"0s\", expected a duration above zero at line 2 column 23"},
      {"socket not a map", "ip: 10.0.0.7\nudp:\n  socket: 5\n",
       "udp.socket: invalid type: integer `5`, expected struct SocketConfig at line 3 column 11"},
      {"ipv4 not a map", "ip: 10.0.0.7\nudp:\n  socket:\n    ipv4: 5\n",
       "udp.socket.ipv4: invalid type: integer `5`, expected struct V4Config at line 4 column 11"},
      {"ipv6 not a map", "ip: 10.0.0.7\nudp:\n  socket:\n    ipv6: 5\n",
       "udp.socket.ipv6: invalid type: integer `5`, expected struct V6Config at line 4 column 11"},
      {"repeated key", "ip: 10.0.0.7\nip: 10.0.0.8\n", "duplicate entry with key \"ip\" at line 2 column 1"},
      {"repeated nested key", "ip: 10.0.0.7\nudp:\n  max-log-size: 100\n  max-log-size: 200\n",
       "udp: duplicate entry with key \"max-log-size\" at line 4 column 3"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure below, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    auto r = read(c.text);
    // An accepted text ends the whole test here, because error() may not be read on a success; a
    // wrong message below lets the remaining cases run.
    ASSERT_FALSE(r.has_value());
    // A case with an empty message would check only that the text is refused; every case in the
    // table gives one.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // A buffer size of exactly 2^31-1 is taken as it is.
  auto edge = read("ip: 10.0.0.7\nudp:\n  socket:\n    send-buffer-size: 2147483647\n");
  // This is the accepted side of the limit: one byte more, 2147483648, is refused in the table
  // above.
  ASSERT_TRUE(edge.has_value()) << edge.error().message;
  EXPECT_EQ(edge->udp.socket.send_buffer_size, 2147483647u);
}
