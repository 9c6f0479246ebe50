#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using base::utf8::decode;
using base::utf8::is_utf8;

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("\xe2\x82\xac"));
  EXPECT_FALSE(is_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_utf8("\xe2\x82"));          // truncated
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8(std::string("a\0b", 3)));
  EXPECT_TRUE(is_utf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF
  EXPECT_FALSE(is_utf8("ok\x80"));           // stray continuation byte after ASCII
}

// The step's length is what the lossy form replaces and what SCRAM's error
// texts report, so it is the maximal subpart, and an end of input inside a
// sequence is told apart from a wrong byte.
TEST(Utf8, DecodeStepOfEachSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t code_point;
    std::size_t len;
    bool valid;
    bool incomplete;
  };
  const Case cases[] = {
      {"ascii", "a\xff", U'a', 1, true, false},
      {"two bytes", "\xc3\xa9z", 0xE9, 2, true, false},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4, true, false},
      {"stray continuation", "\x80\x80", 0xFFFD, 1, false, false},
      {"overlong lead", "\xc0\xaf", 0xFFFD, 1, false, false},
      {"past U+10FFFF lead", "\xf5\x80\x80\x80", 0xFFFD, 1, false, false},
      {"overlong three bytes", "\xe0\x80\x80", 0xFFFD, 1, false, false},
      {"surrogate", "\xed\xa0\x80", 0xFFFD, 1, false, false},
      {"broken third byte", "\xe2\x82z", 0xFFFD, 2, false, false},
      {"ends after two of three", "\xe2\x82", 0xFFFD, 2, false, true},
      {"ends after one of four", "\xf0", 0xFFFD, 1, false, true},
  };
  for (const auto& c : cases) {
    const auto step = decode(c.bytes);
    EXPECT_EQ(step.code_point, c.code_point) << c.name;
    EXPECT_EQ(step.len, c.len) << c.name;
    EXPECT_EQ(step.valid, c.valid) << c.name;
    EXPECT_EQ(step.incomplete, c.incomplete) << c.name;
  }
}

}  // namespace
