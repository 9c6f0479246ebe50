/*
 * Pins the byte layout of the bincode Encoder and the errors of the Decoder. One test writes a
 * mixed record, checks its size and some raw bytes, and reads it back in the same order; the other
 * feeds malformed input and checks the error kind.
 */
#include "base/bincode.hpp"

#include <gtest/gtest.h>

namespace {
using namespace base::bincode;

TEST(Bincode, RoundTripOfIntegersTextsAndOptions) {
  std::vector<std::uint8_t> buf;
  Encoder e(buf);
  e.put_variant(3);
  e.put<std::uint16_t>(5432);
  e.put<std::int64_t>(-2);
  e.put_str("héllo");
  e.put_option_tag(false);
  // Variant index 4, u16 2, i64 8, text length 8, text 6 because é takes two bytes, and option tag
  // 1: 29 bytes.
  ASSERT_EQ(buf.size(), 4u + 2 + 8 + 8 + 6 + 1);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[4], 0x38);  // 5432 little-endian
  EXPECT_EQ(buf[5], 0x15);

  Decoder d(buf);
  EXPECT_EQ(*d.get_variant(4), 3u);
  EXPECT_EQ(*d.get<std::uint16_t>(), 5432);
  EXPECT_EQ(*d.get<std::int64_t>(), -2);
  EXPECT_EQ(*d.get_str(), "héllo");
  EXPECT_EQ(*d.get_option_tag(), false);
  EXPECT_TRUE(d.at_end());
}

TEST(Bincode, RefusesBadInputWithoutAllocating) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DecodeKind kind;
  };
  const Case cases[] = {
      {"variant out of range", {4, 0, 0, 0}, DecodeKind::InvalidValue},
      {"truncated variant", {1, 0}, DecodeKind::UnexpectedEnd},
      {"lying text length", {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 'a'}, DecodeKind::LengthTooLarge},
      {"text not utf-8", {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xc3, 0x28}, DecodeKind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    // With four variants the valid indexes are 0 to 3, so 4 is the first one refused. The text
    // cases start with a valid index 0 and fail in get_str instead.
    auto v = d.get_variant(4);
    if (!v) {
      EXPECT_EQ(v.error().kind, c.kind) << c.name;
      continue;
    }
    auto s = d.get_str();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind, c.kind) << c.name;
  }
  const std::vector<std::uint8_t> seven{7, 0, 0, 0};
  Decoder d(seven);
  EXPECT_EQ(d.get_variant(4).error().message, "invalid value: integer `7`, expected variant index 0 <= i < 4");
}

}  // namespace
