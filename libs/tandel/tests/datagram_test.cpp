// Binary forms against hand-written byte fixtures: the decoder must read the
// fixture, and the encoder must write the same bytes back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "allocations.hpp"
#include "fixture_bytes.hpp"
#include "tandel/rpc.hpp"
#include "tandel/state/log.hpp"

using namespace tandel;
using tandel_test::cat;
using tandel_test::hex;
using L = logs::ClusterLog;
using rpc::Rpc;
using rpc::SystemMessage;

namespace {

// id 1, commit 2, applied 3, minimum 4, leader 5, both sets empty: 56 bytes.
const auto kHeaderEmpty = hex(R"(
  01 00 00 00 00 00 00 00
  02 00 00 00 00 00 00 00
  03 00 00 00 00 00 00 00
  04 00 00 00 00 00 00 00
  05 00 00 00 00 00 00 00
  00 00 00 00 00 00 00 00
  00 00 00 00 00 00 00 00)");

// The numbers 1 to 5 all differ, so two swapped fields cannot go unnoticed.
node::Node header_empty() { return node::Node{1, 2, 3, 4, 5, {}, {}}; }

// The area is larger than the messages written here and is cut to the bytes used, so comparing the
// result with a fixture checks the length too.
std::vector<std::uint8_t> encode_header(const node::Node& h) {
  std::vector<std::uint8_t> area(4096);
  ::base::Cursor c(area);
  // EXPECT instead of ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that has to return one.
  EXPECT_TRUE(rpc::write_header(c, h).has_value());
  area.resize(c.position());
  return area;
}
std::vector<std::uint8_t> encode_rpc(const Rpc& r) {
  std::vector<std::uint8_t> area(4096);
  ::base::Cursor c(area);
  EXPECT_TRUE(rpc::write_rpc(c, r).has_value());
  area.resize(c.position());
  return area;
}
std::vector<std::uint8_t> encode_sys(const SystemMessage& m) {
  std::vector<std::uint8_t> area(4096);
  ::base::Cursor c(area);
  EXPECT_TRUE(rpc::write_system_message(c, m).has_value());
  area.resize(c.position());
  return area;
}

// Cluster map with leader 3 and one member: database node 3 at 10.0.0.3,
// ports 5432 and 8080 when `ports`, status {3, 1, 1, 1, leader 3}.
std::vector<std::uint8_t> map_fixture(bool ports) {
  // Numbers are little-endian, while the address keeps its octets in order: 5432 is 0x1538 and
  // goes out as 38 15. Each port is one option byte, followed by two bytes when it is 1. Ahead of
  // the ports stand 4 + 8 + 8 + 8 + 8 + 8 + 4 = 48 bytes and after them a 56-byte header, so the
  // map takes 104 bytes plus 6 or 2.
  return cat({hex("01 00 00 00"),              // SystemMessage::ClusterMap
              hex("03 00 00 00 00 00 00 00"),  // leader
              hex("01 00 00 00 00 00 00 00"),  // one member
              hex("03 00 00 00 00 00 00 00"),  // key
              hex("03 00 00 00 00 00 00 00"),  // id
              hex("00 00 00 00 | 0a 00 00 03"),  // IPv4 10.0.0.3
              hex("01 00 00 00"),              // VAREL
              ports ? hex("01 38 15 | 01 90 1f") : hex("00 | 00"),
              hex(R"(03 00 00 00 00 00 00 00
                     01 00 00 00 00 00 00 00
                     01 00 00 00 00 00 00 00
                     01 00 00 00 00 00 00 00
                     03 00 00 00 00 00 00 00
                     00 00 00 00 00 00 00 00
                     00 00 00 00 00 00 00 00)")});
}

SystemMessage map_value(bool ports) {
  node::NodeAddress m;
  m.id = 3;
  m.ip = IpAddr::v4({10, 0, 0, 3});
  m.role = node::NodeRole::VAREL;
  if (ports) {
    m.db_port = 5432;
    m.api_port = 8080;
  }
  m.info = node::Node{3, 1, 1, 1, 3, {}, {}};
  SystemMessage::ClusterMap cm;
  cm.map.leader = 3;
  cm.map.nodes.emplace(3, m);
  return SystemMessage(cm);
}

}  // namespace

TEST(Datagram, HeaderWithEmptySetsAndHeartbeatIs64Bytes) {
  const auto bytes = cat({kHeaderEmpty, hex("02 00 00 00 | 07 00 00 00")});
  ASSERT_EQ(bytes.size(), 64u);
  auto d = rpc::decode_datagram(bytes);
  ASSERT_TRUE(d.has_value());
  const auto& m = std::get<rpc::Message>(*d);
  EXPECT_EQ(m.header, header_empty());
  EXPECT_EQ(m.rpc, Rpc(Rpc::Heartbeat{7}));
  // A decoder and an encoder with the same mistake would agree with each other; comparing both
  // with hand-written bytes catches that.
  EXPECT_EQ(cat({encode_header(header_empty()), encode_rpc(Rpc::Heartbeat{7})}), bytes);
}

TEST(Datagram, HeaderWithTwoMissingAndOneMissingVarel) {
  const auto bytes = hex(R"(
    01 00 00 00 00 00 00 00
    02 00 00 00 00 00 00 00
    03 00 00 00 00 00 00 00
    04 00 00 00 00 00 00 00
    05 00 00 00 00 00 00 00
    02 00 00 00 00 00 00 00
    03 00 00 00 00 00 00 00
    09 00 00 00 00 00 00 00
    01 00 00 00 00 00 00 00
    04 00 00 00 00 00 00 00)");
  // The two set counts are already within the 56, so each id adds 8 bytes: 3 and 9 after the first
  // count, 4 after the second, 80 in all.
  ASSERT_EQ(bytes.size(), 56u + 8 * 3);
  ::base::bincode::Decoder in(bytes);
  auto h = rpc::read_header(in);
  ASSERT_TRUE(h.has_value());
  node::Node want = header_empty();
  want.missing = {3, 9};
  want.missing_varel = {4};
  EXPECT_EQ(*h, want);
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(encode_header(want), bytes);
}

TEST(Datagram, EachRpcWithItsSize) {
  struct Case {
    const char* name;
    Rpc value;
    std::vector<std::uint8_t> bytes;
    std::size_t size;
  };
  // An append-entry starts with 24 bytes, 4 for the Rpc index and 4 + 8 + 4 + 4 for its fields,
  // then 4 for the kind of entry and its payload. AddNode takes 8 + 4 + 4 and the address: 20 with
  // the 4 bytes of IPv4, 32 with the 16 of IPv6. The flag of a reply is a single byte, hence 4 + 4
  // + 1 + 8 = 17.
  const std::vector<Case> cases = {
      {"append-entry remove-node", Rpc::AppendEntry{2, 41, 1, 2, L::RemoveNode{3}},
       hex("00 00 00 00 | 02 00 00 00 | 29 00 00 00 00 00 00 00 | 01 00 00 00 | 02 00 00 00 |"
           "03 00 00 00 | 03 00 00 00 00 00 00 00"),
       24 + 4 + 8},
      {"append-entry add-node v4", Rpc::AppendEntry{2, 0, 0, 2, L::AddNode{4, node::NodeRole::VAREL, IpAddr::v4({10, 0, 0, 5})}},
       hex("00 00 00 00 | 02 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 | 02 00 00 00 |"
           "00 00 00 00 | 04 00 00 00 00 00 00 00 | 01 00 00 00 | 00 00 00 00 | 0a 00 00 05"),
       24 + 4 + 20},
      {"append-entry add-node v6",
       Rpc::AppendEntry{2, 0, 0, 2, L::AddNode{4, node::NodeRole::DUNVO, *IpAddr::parse("fd00::5")}},
       hex("00 00 00 00 | 02 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 | 02 00 00 00 |"
           "00 00 00 00 | 04 00 00 00 00 00 00 00 | 00 00 00 00 | 01 00 00 00 |"
           "fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05"),
       24 + 4 + 32},
      {"append-entry varel-ready", Rpc::AppendEntry{1, 6, 1, 1, L::VarelReady{4, 5432, 8080}},
       hex("00 00 00 00 | 01 00 00 00 | 06 00 00 00 00 00 00 00 | 01 00 00 00 | 01 00 00 00 |"
           "01 00 00 00 | 04 00 00 00 00 00 00 00 | 38 15 | 90 1f"),
       24 + 4 + 12},
      {"append-entry set-leader", Rpc::AppendEntry{1, 6, 1, 1, L::SetLeader{4, 9}},
       hex("00 00 00 00 | 01 00 00 00 | 06 00 00 00 00 00 00 00 | 01 00 00 00 | 01 00 00 00 |"
           "05 00 00 00 | 04 00 00 00 00 00 00 00 | 09 00 00 00"),
       24 + 4 + 12},
      {"append-entry-reply", Rpc::AppendEntryReply{2, true, 42},
       hex("01 00 00 00 | 02 00 00 00 | 01 | 2a 00 00 00 00 00 00 00"), 17},
      {"heartbeat", Rpc::Heartbeat{2}, hex("02 00 00 00 | 02 00 00 00"), 8},
      {"pre-vote", Rpc::PreVote{3}, hex("03 00 00 00 | 03 00 00 00"), 8},
      {"pre-vote-reply", Rpc::PreVoteReply{3, false}, hex("04 00 00 00 | 03 00 00 00 | 00"), 9},
      {"leader-vote", Rpc::LeaderVote{4, 5}, hex("05 00 00 00 | 04 00 00 00 | 05 00 00 00 00 00 00 00"), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the fixture itself: a byte lost while writing the hex text is found here, before the
    // decoder is blamed.
    EXPECT_EQ(c.bytes.size(), c.size);
    ::base::bincode::Decoder in(c.bytes);
    auto r = rpc::read_rpc(in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.value);
    // A decoder that stops too early could still return the right value, so the end of the bytes
    // is checked as well.
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(encode_rpc(c.value), c.bytes);
  }
}

TEST(Datagram, UpdateConfigurationCarriesDurationTexts) {
  state::config::Config cfg;
  cfg.heartbeat_interval = std::chrono::milliseconds(500);
  cfg.quorum_replication = true;
  const Rpc value = Rpc::AppendEntry{1, 0, 0, 1, L::UpdateConfiguration{cfg}};
  const auto bytes = encode_rpc(value);
  // node-timeout "3s" right after the variant index.
  ASSERT_GE(bytes.size(), 24u + 4 + 10);
  // The slice is 4 + 8 + 2 = 14 bytes from offset 24: entry kind 4, a text length of 2, then the
  // two letters. The size check above makes begin() + 38 valid. The test does not set
  // node-timeout, so 3 s is its default.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 24, bytes.begin() + 38),
            hex("04 00 00 00 | 02 00 00 00 00 00 00 00 | 33 73"));
  ::base::bincode::Decoder in(bytes);
  auto r = rpc::read_rpc(in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, value);
}

TEST(Datagram, HelloIsFourZeroBytes) {
  const auto bytes = hex("00 00 00 00");
  // Four bytes cannot hold the 56-byte header, so the datagram is tried as a system message, whose
  // index 0 is Hello and has nothing after it.
  auto d = rpc::decode_datagram(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::get<SystemMessage>(*d), SystemMessage(SystemMessage::Hello{}));
  EXPECT_EQ(encode_sys(SystemMessage::Hello{}), bytes);
}

TEST(Datagram, ClusterMapWithOneMember) {
  for (bool ports : {true, false}) {
    SCOPED_TRACE(ports ? "ports present" : "ports absent");
    const auto bytes = map_fixture(ports);
    EXPECT_EQ(bytes.size(), ports ? 110u : 106u);
    auto d = rpc::decode_datagram(bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::get<SystemMessage>(*d), map_value(ports));
    EXPECT_EQ(encode_sys(map_value(ports)), bytes);
  }
}

TEST(Datagram, TheThreeOutcomesOfTheHeaderRule) {
  // A header that decodes, then no Rpc: an Rpc error, never a system message.
  auto only_header = rpc::decode_datagram(kHeaderEmpty);
  // The header begins 01 00 00 00, which is also the index of a cluster map. Failing at stage Rpc
  // shows that a readable header settles the kind, without a second try.
  ASSERT_FALSE(only_header.has_value());
  EXPECT_EQ(only_header.error().stage, rpc::DatagramError::Stage::Rpc);
  // No header, a system message: taken.
  EXPECT_TRUE(rpc::decode_datagram(map_fixture(true)).has_value());
  // Neither: the header's error is reported.
  auto neither = rpc::decode_datagram(hex("01 00 00 00 00"));
  // Five bytes end inside the header's first number, and as a cluster map they end inside the
  // leader's id. The first of the two failures is what the caller sees.
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().stage, rpc::DatagramError::Stage::Header);
  EXPECT_EQ(neither.error().error.kind, ::base::bincode::DecodeKind::UnexpectedEnd);
  // Trailing bytes after a message are ignored.
  auto trailing = cat({kHeaderEmpty, hex("03 00 00 00 | 01 00 00 00 | ff ff")});
  EXPECT_TRUE(rpc::decode_datagram(trailing).has_value());
}

TEST(Datagram, DecodeErrors) {
  using K = ::base::bincode::DecodeKind;
  // decode_datagram reports the header's error when both readings fail, so faults inside a system
  // message are looked for with read_system_message directly.
  enum class Reader { Datagram, System };
  struct Case {
    const char* name;
    Reader reader;
    std::vector<std::uint8_t> bytes;
    K kind;
    rpc::DatagramError::Stage stage = rpc::DatagramError::Stage::Rpc;
  };
  auto with_port_tag = map_fixture(false);
  // Offset 48 follows the index, leader, count, key, id, address and role: 4 + 5 * 8 + 4. An
  // option byte is 0 or 1, so 2 is invalid.
  with_port_tag[48] = 2;  // db_port option byte
  auto with_role = map_fixture(false);
  with_role[44] = 2;  // role index
  // Read as a header, its offset 40 falls on the address and the role, 0a 00 00 03 01 00 00 00,
  // which is the count 0x10300000a.
  auto big_map = map_fixture(true);
  // A count is weighed against the bytes left before its elements are read: in the last case the
  // missing count 3 would need 3 * 8 = 24 bytes where 16 remain, and that gives LengthTooLarge,
  // not UnexpectedEnd.
  const std::vector<Case> cases = {
      {"flag 2", Reader::Datagram, cat({kHeaderEmpty, hex("01 00 00 00 | 02 00 00 00 | 02 | 2a 00 00 00 00 00 00 00")}),
       K::InvalidValue},
      {"rpc index 6", Reader::Datagram, cat({kHeaderEmpty, hex("06 00 00 00 | 02 00 00 00")}), K::InvalidValue},
      {"cluster log 7", Reader::Datagram,
       cat({kHeaderEmpty, hex("00 00 00 00 | 02 00 00 00 | 29 00 00 00 00 00 00 00 | 01 00 00 00 | 02 00 00 00 |"
                              "07 00 00 00 | 03 00 00 00 00 00 00 00")}),
       K::InvalidValue},
      {"add-node role 2", Reader::Datagram,
       cat({kHeaderEmpty, hex("00 00 00 00 | 02 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 | 02 00 00 00 |"
                              "00 00 00 00 | 04 00 00 00 00 00 00 00 | 02 00 00 00 | 00 00 00 00 | 0a 00 00 05")}),
       K::InvalidValue},
      {"ip index 2", Reader::Datagram,
       cat({kHeaderEmpty, hex("00 00 00 00 | 02 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 | 02 00 00 00 |"
                              "00 00 00 00 | 04 00 00 00 00 00 00 00 | 01 00 00 00 | 02 00 00 00 | 0a 00 00 05")}),
       K::InvalidValue},
      {"member port option 2", Reader::System, with_port_tag, K::InvalidValue},
      {"member role 2", Reader::System, with_role, K::InvalidValue},
      // As a header it reads a missing-set count of about 4.3e9 at offset 40:
      // refused before anything is reserved, then read as the map it is.
      {"cluster map as header", Reader::Datagram, big_map, K::LengthTooLarge, rpc::DatagramError::Stage::Header},
      {"member count beyond the bytes", Reader::System,
       hex("01 00 00 00 | 03 00 00 00 00 00 00 00 | ff ff ff ff ff ff ff ff"), K::LengthTooLarge},
      {"missing count beyond the bytes", Reader::Datagram,
       cat({std::vector<std::uint8_t>(kHeaderEmpty.begin(), kHeaderEmpty.begin() + 40),
            hex("03 00 00 00 00 00 00 00 | 03 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00")}),
       K::LengthTooLarge, rpc::DatagramError::Stage::Header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reader == Reader::System) {
      ::base::bincode::Decoder in(c.bytes);
      auto r = rpc::read_system_message(in);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    } else {
      auto r = rpc::decode_datagram(c.bytes);
      if (c.name == std::string_view("cluster map as header")) {
        // The datagram as a whole is the map; the header's error alone is checked here.
        ::base::bincode::Decoder in(c.bytes);
        auto h = rpc::read_header(in);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().kind, c.kind) << h.error().message;
        // The failed header does not fail the datagram: the second reading succeeds and returns
        // the map.
        EXPECT_TRUE(r.has_value());
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().stage, c.stage);
      EXPECT_EQ(r.error().error.kind, c.kind) << r.error().error.message;
    }
  }
}

TEST(Datagram, EveryProperPrefixFails) {
  const std::vector<std::vector<std::uint8_t>> whole = {
      cat({kHeaderEmpty, hex("02 00 00 00 | 07 00 00 00")}),
      cat({kHeaderEmpty, hex("00 00 00 00 | 02 00 00 00 | 29 00 00 00 00 00 00 00 | 01 00 00 00 | 02 00 00 00 |"
                             "00 00 00 00 | 04 00 00 00 00 00 00 00 | 01 00 00 00 | 00 00 00 00 | 0a 00 00 05")}),
      map_fixture(true),
      map_fixture(false),
      hex("00 00 00 00"),
  };
  for (std::size_t w = 0; w < whole.size(); ++w) {
    // The whole datagram has to decode first; otherwise its prefixes could fail for a fault in the
    // fixture instead of the cut.
    ASSERT_TRUE(rpc::decode_datagram(whole[w]).has_value()) << w;
    // Runs from the empty datagram to one byte short of the whole. A cut below 56 bytes breaks the
    // header and gets the second reading too, which must fail as well: the 01 00 00 00 of
    // kHeaderEmpty opens a cluster map, but its member count, at offset 12, then reads as 3 *
    // 2^32.
    for (std::size_t n = 0; n < whole[w].size(); ++n) {
      const std::vector<std::uint8_t> prefix(whole[w].begin(), whole[w].begin() + n);
      EXPECT_FALSE(rpc::decode_datagram(prefix).has_value()) << "datagram " << w << " cut at " << n;
    }
  }
}

TEST(Datagram, WritersFailWhenTheAreaIsTooSmall) {
  // Each area is one byte short: 55 of 56, 7 of 8, and 105 of the 106 bytes of a map without
  // ports.
  std::array<std::uint8_t, 55> small{};
  ::base::Cursor c(small);
  EXPECT_FALSE(rpc::write_header(c, header_empty()).has_value());
  std::array<std::uint8_t, 7> seven{};
  ::base::Cursor c2(seven);
  EXPECT_FALSE(rpc::write_rpc(c2, Rpc::Heartbeat{1}).has_value());
  std::array<std::uint8_t, 105> map_area{};
  ::base::Cursor c3(map_area);
  EXPECT_FALSE(rpc::write_system_message(c3, map_value(false)).has_value());
}

TEST(TextForms, RecordsAndMessages) {
  nodeset::NodeSet three = {3, 5, 9};
  EXPECT_EQ(nodeset::NodeSet{}.to_string(), "empty");
  EXPECT_EQ(nodeset::NodeSet{7}.to_string(), "7");
  EXPECT_EQ(three.to_string(), "3,5,9");
  EXPECT_EQ(three.debug(), "NodeSet(3,5,9)");
  // Written in full because both ::base and tandel::base exist, and the using directive would make
  // a bare `base` ambiguous.
  EXPECT_EQ(tandel::base::node_id_debug(7), "NodeId(7)");
  EXPECT_EQ(tandel::base::term_debug(3), "Term(3)");
  EXPECT_EQ(tandel::base::log_index_debug(10), "LogIndex(10)");
  EXPECT_EQ(node::role_debug(node::NodeRole::VAREL), "VAREL");
  EXPECT_EQ(node::role_text(node::NodeRole::DUNVO), "dunvo");
  EXPECT_EQ((state::log_buffer::Log{3, 2, 1, L::RemoveNode{4}}).debug(),
            "Log { index: LogIndex(3), term: Term(2), prev_log_term: Term(1), payload: RemoveNode(NodeId(4)) }");
  EXPECT_EQ(L(L::SetLeader{4, 2}).debug(), "SetLeader(NodeId(4), Term(2))");
  node::NodeAddress listener;
  listener.id = 12;
  EXPECT_EQ(listener.to_string(), "dunvo@12");
  EXPECT_EQ(L(L::AddNode{4, node::NodeRole::VAREL, IpAddr::v4({10, 0, 0, 5})}).to_string(), "add-varel@4 10.0.0.5");
  EXPECT_EQ(L(L::AddNode{4, node::NodeRole::VAREL, IpAddr::v4({10, 0, 0, 5})}).debug(), "AddNode(NodeId(4), VAREL, 10.0.0.5)");
  EXPECT_EQ(L(L::VarelReady{4, 5432, 8080}).to_string(), "varel-ready@4");
  EXPECT_EQ(L(L::VarelReady{4, 5432, 8080}).debug(), "VarelReady { id: NodeId(4), db_port: 5432, api_port: 8080 }");
  EXPECT_EQ(L(L::VarelDown{4}).to_string(), "varel-down@4");
  EXPECT_EQ(L(L::UpdateConfiguration{}).to_string(), "update-configuration");
  EXPECT_EQ(L(L::SetLeader{4, 2}).to_string(), "set-leader");
  EXPECT_EQ(L(L::LeaderReady{4}).to_string(), "leader-ready");
  // An append-entry prints the index of the entry it carries, one past the stored 41; a reply
  // prints its index unchanged.
  EXPECT_EQ(Rpc(Rpc::AppendEntry{1, 41, 1, 1, L::RemoveNode{3}}).to_string(), "append-entry#42::remove-node@3");
  // The sum is not cut to 64 bits: 18446744073709551615 + 1 prints as 2^64 instead of wrapping to
  // 0.
  EXPECT_EQ(Rpc(Rpc::AppendEntry{1, ~0ull, 1, 1, L::RemoveNode{3}}).to_string(),
            "append-entry#18446744073709551616::remove-node@3");
  EXPECT_EQ(Rpc(Rpc::AppendEntryReply{1, true, 8}).to_string(), "append-entry-success#8");
  EXPECT_EQ(Rpc(Rpc::AppendEntryReply{1, false, 8}).to_string(), "append-entry-fail#8");
  EXPECT_EQ(Rpc(Rpc::PreVoteReply{1, true}).to_string(), "pre-vote-yes");
  EXPECT_EQ(Rpc(Rpc::PreVoteReply{1, false}).to_string(), "pre-vote-no");
  EXPECT_EQ(Rpc(Rpc::LeaderVote{1, 5}).to_string(), "leader-vote@5");
  EXPECT_EQ(IpAddr::parse("fd00:0:0:0:0:0:0:5")->to_string(), "fd00::5");
  EXPECT_FALSE(IpAddr::parse("10.0.0").has_value());
}

TEST(NodeAddress, PortsChangeOnlyOnADatabaseNode) {
  node::NodeAddress pooler;
  pooler.role = node::NodeRole::DUNVO;
  // A refused call must leave the member as it was, so both ports are checked for staying empty.
  auto r = pooler.set_ready(5432, 8080);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "varel node expected");
  EXPECT_EQ(node::description(r.error().kind), "NodeError :: VarelExpected");
  EXPECT_EQ(node::debug(r.error().kind), "VarelExpected");
  EXPECT_FALSE(pooler.db_port.has_value());
  EXPECT_FALSE(pooler.api_port.has_value());
  EXPECT_FALSE(pooler.set_down().has_value());

  node::NodeAddress db;
  db.role = node::NodeRole::VAREL;
  ASSERT_TRUE(db.set_ready(5432, 8080).has_value());
  EXPECT_EQ(db.db_port, 5432);
  EXPECT_EQ(db.api_port, 8080);
  ASSERT_TRUE(db.set_down().has_value());
  EXPECT_FALSE(db.db_port.has_value());
}

// A heartbeat with empty sets is decoded on every tick of every node: it must
// not touch the heap.
namespace {
// Atomic since any thread may allocate. It is constant-initialised, which matters because
// kHeaderEmpty allocates while globals are still being set up, before main.
std::atomic<long> g_allocations{0};
}
// Frees are not subtracted, so a test compares two readings and looks at the difference.
long tandel_test::allocations() { return g_allocations.load(); }
// malloc(0) may return null, which would look like exhausted memory, while new must return a
// non-null address even for size 0; hence one byte. Relaxed order is enough for a plain count that
// guards no other data.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Has to report failure by returning null, so it cannot go through the throwing form; it counts
// for itself.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The operators above take their memory from malloc, so the matching forms of delete have to be
// replaced too and end in free. The sized forms ignore the size, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(Datagram, HeartbeatDecodesWithoutAllocating) {
  // Built before the first reading, because cat and hex allocate.
  const auto bytes = cat({kHeaderEmpty, hex("02 00 00 00 | 07 00 00 00")});
  // Other threads count as well, so nothing else may allocate between the two readings.
  const long before = tandel_test::allocations();
  {
    auto d = rpc::decode_datagram(bytes);
    ASSERT_TRUE(d.has_value());
  }
  EXPECT_EQ(tandel_test::allocations(), before);
}
