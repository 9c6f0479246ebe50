/*
 * Pins the name hash and both renderings of the registration record to fixed values, since the
 * collector depends on ids staying the same. Most hash checks go through MetricId::from_name, so
 * they also fix its seed at 0. Other tests change one byte or the seed to show which inputs reach
 * the id.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "metric_types/metric_id.hpp"
#include "metric_types/metric_meta.hpp"
#include "wyhash2/wyhash.hpp"

namespace {

using metric_types::metric_id::MetricId;
using metric_types::metric_meta::Meta;

// Bytes (i * 7 + 3) mod 256: every prefix differs from every other.
std::string sample(std::size_t n) {
  std::string s;
  // Gives 3, 10, 17 and so on; 7 is odd, so the bytes repeat only after 256 positions.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  return s;
}

TEST(Wyhash, PublishedVectors) {
  EXPECT_EQ(MetricId::from_name("").value(), 0x42bc986dc5eec4d3ull);
  EXPECT_EQ(MetricId::from_name("abc").value(), 0xb4808df22d44ffcfull);
}

// Expected values come from an independent transcription of the algorithm;
// the lengths sit on both sides of every branch: the 1-3, 4-8 and 9-16 byte
// reads, the 16-byte loop and the 48-byte rounds.
TEST(Wyhash, LengthsAroundEveryBranch) {
  struct Case {
    std::size_t n;
    std::uint64_t id;
  };
  // Length 48 stays in the 16-byte loop, while 49 takes one 48-byte round and leaves one byte.
  // Length 65 takes one round of each kind.
  const Case cases[] = {
      {1, 0xb5f3661ccd634957}, {2, 0x85ed21364db63e3b}, {3, 0x74d41bd74a179033},  {4, 0x586f1b7d7a05635a},
      {5, 0xae0be3649f6beb0c}, {8, 0x852ab3561fc0408e}, {9, 0xe4a5aff3a8105fb9},  {15, 0xcff3b9548974cb84},
      {16, 0xc454f22af6f3da9a}, {17, 0x431853c5100fdc17}, {18, 0x7351b41279c87309}, {32, 0x3c6abfddc1324aba},
      {33, 0x84858bfe1a93b054}, {47, 0xe8b5a306c2d15603}, {48, 0xc05d10b28f9c3e6f}, {49, 0x85a9544558d866ef},
      {50, 0x80966bf25628168f}, {64, 0xf2851495ccbdd30b}, {65, 0x1b4708e72a7dfabd}, {96, 0x262dd4f752ac6247},
      {97, 0xb3c24c561ba2a877}, {113, 0x52e12b464d21c068}, {150, 0xb81e822e3e6b785d},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricId::from_name(sample(c.n)).value(), c.id) << "length " << c.n;
  }
  EXPECT_EQ(MetricId::from_name("async-fixed-arena.queue").value(), 0x20c46e38b2a99775ull);
}

TEST(Wyhash, LastByteOfLongNamesNeverCounts) {
  for (std::size_t n : {17u, 48u, 49u, 64u, 65u, 200u}) {
    std::string a = sample(n);
    std::string b = a;
    // With 17 bytes, one 16-byte round leaves i = 1, and the tail then rereads bytes 0 to 15, so
    // byte 16 is never read.
    b.back() = static_cast<char>(b.back() ^ 0x5a);
    EXPECT_EQ(MetricId::from_name(a), MetricId::from_name(b)) << "length " << n;
    // ...while the byte before it does.
    b = a;
    b[n - 2] = static_cast<char>(b[n - 2] ^ 0x5a);
    EXPECT_NE(MetricId::from_name(a), MetricId::from_name(b)) << "length " << n;
  }
  // Up to 16 bytes every byte counts, including the last.
  for (std::size_t n = 1; n <= 16; ++n) {
    // Short inputs are covered by overlapping reads: 9 bytes are read as bytes 0 to 7 and 1 to 8.
    const std::string a = sample(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::string b = a;
      b[k] = static_cast<char>(b[k] ^ 0x01);
      EXPECT_NE(MetricId::from_name(a), MetricId::from_name(b)) << "length " << n << " byte " << k;
    }
  }
}

TEST(Wyhash, SeedChangesTheHash) {
  EXPECT_NE(wyhash2::wyhash_single("abc", 1), wyhash2::wyhash_single("abc", 0));
  EXPECT_EQ(wyhash2::wyhash_single("abc", 0), MetricId::from_name("abc").value());
}

TEST(MetricIdType, DebugTextAndHashing) {
  EXPECT_EQ(fmt::format("{}", MetricId(42)), "MetricId(42)");
  // The repeated id collapses only if std::hash and equality agree on it.
  std::unordered_set<MetricId> set{MetricId(1), MetricId(1), MetricId(2)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(MetaRecord, SerialisesLengthNameAndId) {
  std::vector<std::uint8_t> out;
  Meta::of("abc").serialize(out);
  // Both integers are little-endian, so the id 0xb4808df22d44ffcf starts with its lowest byte,
  // 0xcf.
  const std::vector<std::uint8_t> expected = {3,    0,    0,    0,    0,    0,    0,    0,    'a', 'b', 'c',
                                              0xcf, 0xff, 0x44, 0x2d, 0xf2, 0x8d, 0x80, 0xb4};
  EXPECT_EQ(out, expected);
  // Serializing appends, so without this the second record would follow the first one's 19 bytes.
  out.clear();
  Meta::of("").serialize(out);
  EXPECT_EQ(out.size(), 16u);
}

TEST(MetaRecord, DebugTextEscapesTheName) {
  EXPECT_EQ(Meta::of("async-fixed-arena.queue").debug(),
            "Meta { name: \"async-fixed-arena.queue\", id: MetricId(2361133294443665269) }");
  // Building the record directly allows an id unrelated to the name. Quote, backslash and newline
  // get short escapes, while control byte 1 is written as a code point in hex.
  EXPECT_EQ((Meta{"a\"b\\c\n\x01", MetricId(7)}.debug()),
            "Meta { name: \"a\\\"b\\\\c\\n\\u{1}\", id: MetricId(7) }");
}

}  // namespace
