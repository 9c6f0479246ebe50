// The arena's reserve from the configuration: backends that can be held at
// once per cluster form and mode, the default arena sized to fit, a
// configured one too small refused with the size it needs, and the reserve
// across reloads.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "dunvo/arena_reserve.hpp"
#include "dunvo/config/config.hpp"
#include "stderr_capture.hpp"

namespace {

using dunvo::config::Config;

std::string patroni(int nodes) {
  std::string out = "  patroni:\n    cluster_name: main\n    nodes:\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i + 1);
    out += "      - {dbms_address: {Tcp: \"10.0.0." + n + ":5432\"}, rest_url: \"http://10.0.0." + n + ":8008\"}\n";
  }
  return out;
}

const std::string kAddress = "  address: {Tcp: \"127.0.0.1:5432\"}\n";
const std::string kPendrel =
    "  pendrel:\n    ip: 10.0.0.7\n    udp: {socket: {group: \"239.6.6.6:9999\", interface: lo}}\n"
    "    hello-retry-interval: 100ms\n    readonly_statements_poll_period: 1h\n";

// `pairs` connections of `max` each.
std::string pools(int pairs, int max) {
  std::string out = "  connections:\n";
  for (int i = 0; i < pairs; ++i) {
    out += "    - {username: u" + std::to_string(i) + ", database: d, backends: {initial: 1, min: 1, max: " +
           std::to_string(max) + "}}\n";
  }
  return out;
}

std::string file(const std::string& mode, const std::string& cluster, const std::string& connections,
                 const std::string& arena = "") {
  return "listening_address: \"127.0.0.1:6432\"\nrelay_mode: " + mode + "\n" + arena + "server:\n" + cluster +
         connections;
}

Config load(const std::string& text) {
  StderrCapture quiet;
  auto c = Config::load_from_str(text);
  if (!c) throw std::runtime_error(base::chain_form(c.error()));
  return std::move(*c);
}

TEST(ArenaReserve, BackendsHeldAtOnceAndTheDefaultArena) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t backends;
    std::uint64_t default_chunks;
  };
  const Case cases[] = {
      // Only the primary; a fixed address never switches.
      {"one pair, fixed address", file("Smart", kAddress, pools(1, 5)), 5, 3150},
      {"Session, many pairs", file("Session", kAddress, pools(40, 100)), 4000, 9575},
      // The one pair of max 1,600 that the built-in 3150 chunks cannot serve:
      // its reserve and half the built-in count for the waiting sessions.
      {"big max", file("Smart", kAddress, pools(1, 1600)), 1600, 4775},
      // Patroni in Smart and Session mode: the primary and an old one during
      // a switch-over, however many nodes.
      {"Patroni Smart, 3 nodes", file("Smart", patroni(3), pools(4, 100)), 800, 3175},
      {"Patroni Session, 5 nodes", file("Session", patroni(5), pools(4, 100)), 800, 3175},
      // LoadBalancer: every node, at least two.
      {"Patroni LoadBalancer, 3 nodes", file("LoadBalancer", patroni(3), pools(4, 100)), 1200, 3975},
      {"Patroni LoadBalancer, 1 node", file("LoadBalancer", patroni(1), pools(1, 10)), 20, 3150},
      {"Patroni LoadBalancer, 3 nodes, big pools", file("LoadBalancer", patroni(3), pools(10, 100)), 3000, 7575},
      // The in-house cluster: its replicas are not counted.
      {"in-house Smart", file("Smart", kPendrel, pools(2, 10)), 40, 3150},
      {"in-house LoadBalancer", file("LoadBalancer", kPendrel, pools(2, 10)), 40, 3150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = load(c.text);
    EXPECT_EQ(dunvo::backends_at_most(config), c.backends);
    EXPECT_EQ(config.arena.chunks_count(), c.default_chunks);
    EXPECT_EQ(config.arena.chunk_size.bytes(), 66'560u);
    EXPECT_TRUE(config.verify().has_value()) << base::chain_form(config.verify().error());
  }
  // Beyond any arena: the need saturates instead of wrapping round.
  const auto huge = dunvo::arena_need(std::numeric_limits<std::uint64_t>::max() / 2 + 1);
  EXPECT_EQ(huge.reserve, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.chunks, std::numeric_limits<std::uint64_t>::max());
}

TEST(ArenaReserve, AConfiguredArenaTooSmallIsRefusedWithTheSizeItNeeds) {
  // One chunk short, and exactly enough: 2 pairs of 3 → 6 backends, 12
  // chunks kept back and 3 beyond them.
  const std::string connections = pools(2, 3);
  const Config short_one = load(file("Smart", kAddress, connections, "arena: {chunk_size: 1 KB, chunks_count: 14}\n"));
  auto refused = short_one.verify();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, dunvo::config::ConfigVerificationErrorKind::ArenaTooSmall);
  EXPECT_EQ(base::chain_form(refused.error()),
            "The arena's 14 chunks are too few for the pools: they need at least 15 chunks (15 KB in total: 12 kept "
            "back for the 6 backends sessions can hold at once, and 3 for sessions without one)");
  const Config fits = load(file("Smart", kAddress, connections, "arena: {chunk_size: 1 KB, chunks_count: 15}\n"));
  EXPECT_TRUE(fits.verify().has_value());
  // A total size counts its whole chunks.
  const Config by_total = load(file("Smart", kAddress, connections, "arena: {chunk_size: 1 KB, total_size: 14.5 KB}\n"));
  EXPECT_FALSE(by_total.verify().has_value());
}

TEST(ArenaReserve, ReloadsKeepTheShareOfAPairWhoseMaxWentDown) {
  auto arena = async_fixed_arena::ArenaRef::create(1024, 64);
  ASSERT_TRUE(arena.has_value());
  const auto pair = [](const std::string& user, int max) {
    return "    - {username: " + user + ", database: d, backends: {initial: 1, min: 1, max: " + std::to_string(max) +
           "}}\n";
  };
  const auto with = [&](const std::string& entries) { return load(file("Smart", kAddress, "  connections:\n" + entries)); };

  dunvo::ArenaReserve reserve(*arena, with(pair("a", 20)));
  EXPECT_EQ(reserve.reserve(), 40u);
  // Lowered: a's backends beyond 5 may still be open and given out.
  const Config lowered = with(pair("a", 5));
  ASSERT_TRUE(reserve.admits(lowered).has_value());
  reserve.keep(lowered);
  EXPECT_EQ(reserve.reserve(), 40u);
  // A pair added next to it counts on top of a's old share: 20 + 11 backends
  // need 65 chunks, one more than the arena has, so the reload is refused.
  const Config added = with(pair("a", 5) + pair("b", 11));
  auto refused = reserve.admits(added);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The arena's 64 chunks are too few for the pools: they need at least 65 chunks (65 KB in total: 62 kept "
            "back for the 31 backends sessions can hold at once, and 3 for sessions without one) while the pools in "
            "force keep their backends (the arena is made at start)");
  EXPECT_EQ(reserve.reserve(), 40u);
  // Fitting, it is kept.
  const Config added_fits = with(pair("a", 5) + pair("b", 10));
  ASSERT_TRUE(reserve.admits(added_fits).has_value());
  reserve.keep(added_fits);
  EXPECT_EQ(reserve.reserve(), 60u);
  // A pair that leaves the file has its sessions aborted: it counts no more.
  const Config without_a = with(pair("b", 10));
  reserve.keep(without_a);
  EXPECT_EQ(reserve.reserve(), 20u);
}

}  // namespace
