/*
 * Checks the size conversion with tables of cases: text to byte count, byte count to text, and
 * then one fed into the other. Refusals are checked by error kind and message, which separates a
 * text outside the grammar from a number the decimal reader rejects and from a count that does not
 * fit. The last part goes through a YAML document instead, where the node's type is checked before
 * the size grammar applies.
 */
#include "human_byte_size/human_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using human_byte_size::ErrorKind;
using human_byte_size::HumanSize;
using human_byte_size::Unit;

struct ReadCase {
  std::string_view text;
  std::uint64_t bytes;
};

TEST(HumanSizeRead, AcceptedTexts) {
  // The product is computed as a double and then truncated: 3.1 * 2^30 is 3328599654.4, and
  // 15.99999999999 GB falls about 0.01 byte short of 2^34, so it gives 17179869183. "1. KB" reads
  // as 1 KB because the digits after the point may be missing.
  const ReadCase cases[] = {
      {"65 KB", 66'560},
      {"65KB", 66'560},
      {"65    KB", 66'560},
      {"200 MB", 209'715'200},
      {"3.1 GB", 3'328'599'654},  // the fraction of a byte is dropped
      {"1.5 B", 1},
      {"0.5 KB", 512},
      {"1024", 1'024},
      {"1.", 1},
      {"1. KB", 1'024},
      {"2 GB", 2 * human_byte_size::kGiB},
      {"\t65 KB", 66'560},             // leading white space of any kind
      {"\n \xC2\xA0" "7 B", 7},        // ... including U+00A0
      {"65 KB   ", 66'560},            // trailing blanks are part of the grammar
      {"0", 0},
      {"15.99999999999 GB", 17'179'869'183},
      {"16 GB", 17'179'869'184},
      {"18446744073709549568", 18'446'744'073'709'549'568ull},  // the largest double below 2^64
  };
  for (const auto& c : cases) {
    auto r = HumanSize::parse(c.text);
    // A refused text ends the whole test here, so later rows do not run; the streamed message, and
    // with it r.error(), is evaluated only on that failure.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->bytes(), c.bytes) << c.text;
    // The unit in the text only scales the count, so even "65 KB" comes back as B.
    EXPECT_EQ(r->unit(), Unit::B);
  }
}

TEST(HumanSizeRead, AmountsBeyondDoublePrecisionRound) {
  // 2^53 + 1 is not a double: it reads as the nearest one.
  auto r = HumanSize::parse("9007199254740993");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes(), 9'007'199'254'740'992ull);
}

struct FailCase {
  std::string_view text;
  ErrorKind kind;
  std::string_view message;
};

TEST(HumanSizeRead, RefusedTexts) {
  // Units are case-sensitive, a digit must come first, and only U+0020 may trail, so a tab is
  // refused at the end though accepted in front. "1 .5 MB" does match the grammar, with the number
  // "1 .5", and fails later in the decimal reader because of the blank. 17179869184 GB is 2^34 *
  // 2^30 = 2^64, one more than the largest count.
  const FailCase cases[] = {
      {"65 kb", ErrorKind::InitialParsing, "Initial parsing error."},
      {"65 K", ErrorKind::InitialParsing, "Initial parsing error."},
      {"65 TB", ErrorKind::InitialParsing, "Initial parsing error."},
      {".5 KB", ErrorKind::InitialParsing, "Initial parsing error."},
      {"-1", ErrorKind::InitialParsing, "Initial parsing error."},
      {"", ErrorKind::InitialParsing, "Initial parsing error."},
      {"   ", ErrorKind::InitialParsing, "Initial parsing error."},
      {"KB", ErrorKind::InitialParsing, "Initial parsing error."},
      {"65 KB\t", ErrorKind::InitialParsing, "Initial parsing error."},
      {"65 KB\n", ErrorKind::InitialParsing, "Initial parsing error."},
      {"1.2.3", ErrorKind::InitialParsing, "Initial parsing error."},
      {"1e3", ErrorKind::InitialParsing, "Initial parsing error."},
      {"1 0 KB", ErrorKind::AmountParsing, "Amount parsing error."},
      {"1 .5 MB", ErrorKind::AmountParsing, "Amount parsing error."},
      {"1. 5 MB", ErrorKind::AmountParsing, "Amount parsing error."},
      {"34359738368 GB", ErrorKind::TooLarge, "Result is too large."},  // 2^35 GB
      // Exactly 2^64 bytes (16 EB) would saturate to the largest count unnoticed.
      {"17179869184 GB", ErrorKind::TooLarge, "Result is too large."},
      {"17592186044416 MB", ErrorKind::TooLarge, "Result is too large."},
      {"18446744073709551616", ErrorKind::TooLarge, "Result is too large."},
  };
  for (const auto& c : cases) {
    auto r = HumanSize::parse(c.text);
    ASSERT_FALSE(r) << "'" << c.text << "' read as " << r->bytes();
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // A number too long for a double is too large, not malformed.
  auto huge = HumanSize::parse("1" + std::string(400, '0') + " B");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ErrorKind::TooLarge);
  // Underflow is not an error: the whole part is zero, so the out-of-range number reads as 0.0 and
  // gives 0 bytes.
  auto tiny = HumanSize::parse("0." + std::string(400, '0') + "1 GB");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->bytes(), 0u);
}

TEST(HumanSizeRead, ConfigurationMessageQuotesTheText) {
  auto r = HumanSize::parse("65 kb");
  ASSERT_FALSE(r);
  EXPECT_EQ(human_byte_size::config_error_text("65 kb", r.error()),
            "Can't parse \"65 kb\" as bytes amount: Initial parsing error.");
  EXPECT_NE(r.error().source, nullptr);  // the grammar's complaint stays as the cause
}

struct ShowCase {
  std::uint64_t bytes;
  Unit unit;
  std::string_view text;
};

TEST(HumanSizeDisplay, EveryUnit) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Whole multiples are divided as integers; the rest go through a double, so max in Auto rounds
  // up to a text that parse() refuses as too large. Auto switches exactly at the unit: 1023 stays
  // in B, 1024 becomes 1 KB.
  const ShowCase cases[] = {
      {66'560, Unit::B, "66560 B"},
      {66'560, Unit::KB, "65 KB"},
      {66'560, Unit::Auto, "65 KB"},
      {1'536, Unit::KB, "1.5 KB"},
      {1'000, Unit::Auto, "1000 B"},
      {1'023, Unit::Auto, "1023 B"},
      {1'024, Unit::Auto, "1 KB"},
      {0, Unit::Auto, "0 B"},
      {0, Unit::GB, "0 GB"},
      {209'664'000, Unit::Auto, "199.951171875 MB"},
      {209'715'200, Unit::Auto, "200 MB"},
      {human_byte_size::kGiB, Unit::Auto, "1 GB"},
      {3'328'599'654, Unit::Auto, "3.099999999627471 GB"},
      {1, Unit::GB, "0.0000000009313225746154785 GB"},  // no exponent form
      {1, Unit::KB, "0.0009765625 KB"},
      {max, Unit::B, "18446744073709551615 B"},
      {max, Unit::Auto, "17179869184 GB"},  // the double of max / 2^30 is 2^34
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanSize(c.bytes, c.unit).to_string(), c.text) << c.bytes;
  }
  // in() changes only the displayed unit, and the formatter prints what to_string() returns.
  EXPECT_EQ(fmt::format("{}", HumanSize(66'560).in(Unit::Auto)), "65 KB");
}

TEST(HumanSizeDisplay, FractionsReadBack) {
  for (std::uint64_t bytes : {1ull, 1'537ull, 3'328'599'654ull, 123'456'789ull, 999'999'999'999ull}) {
    for (Unit unit : {Unit::KB, Unit::MB, Unit::GB}) {
      // The difference checked below is unsigned, so a count that read back larger than it started
      // would wrap to a huge value and fail as well.
      const std::string text = HumanSize(bytes, unit).to_string();
      auto back = HumanSize::parse(text);
      ASSERT_TRUE(back) << text;
      // Truncation may lose the last byte, never more.
      EXPECT_LE(bytes - back->bytes(), 1u) << text;
    }
  }
}

}  // namespace

// ---- configuration form --------------------------------------------------

#include "human_byte_size/yaml.hpp"
#include "yaml_strict/document.hpp"

namespace {

std::expected<HumanSize, yaml_strict::Error> read_yaml(std::string_view text) {
  auto doc = yaml_strict::parse(text);
  EXPECT_TRUE(doc) << text;
  return doc->root().get<HumanSize>("size");
}

TEST(HumanSizeYaml, OnlyTextsAreSizes) {
  auto kb = read_yaml("size: 65 KB");
  ASSERT_TRUE(kb);
  EXPECT_EQ(kb->bytes(), 66'560u);
  auto quoted = read_yaml("size: '1024'");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->bytes(), 1'024u);

  // YAML types the unquoted 1024 as an integer, so the refusal comes from reading the node as a
  // string, and HumanSize::parse() is not reached.
  auto bare = read_yaml("size: 1024");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, yaml_strict::ErrorKind::InvalidType);
  EXPECT_NE(bare.error().message.find("invalid type: integer `1024`, expected a string"), std::string::npos)
      << bare.error().message;

  auto bad = read_yaml("size: 65 kb");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Can't parse \"65 kb\" as bytes amount: Initial parsing error."),
            std::string::npos)
      << bad.error().message;
  // Must stop the test on null, since the next line dereferences the cause.
  ASSERT_NE(bad.error().source, nullptr);
  EXPECT_EQ(bad.error().source->message, "Initial parsing error.");
}

}  // namespace
