/*
 * Checks the text conversion byte for byte and the rules by which C strings are accepted, split,
 * printed and owned. One table drives the three conversion functions, which must agree on each
 * row. The other tests cover a buffer that runs full, C strings that bypass the conversion, and
 * borrowed content that must survive a change to its source.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c_strings/as_c_string.hpp"
#include "c_strings/c_str.hpp"

namespace {
using namespace c_strings;
using namespace std::string_literals;

// Takes the length from the cursor, because the area starts zeroed and its unused tail would look
// like extra terminators.
std::string written(std::string_view text) {
  std::array<std::uint8_t, 256> area{};
  base::Cursor c(area);
  EXPECT_TRUE(write_as_c_string(text, c).has_value());
  return std::string(reinterpret_cast<const char*>(area.data()), c.position());
}

TEST(CString, ConversionRuleTable) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // The s suffix keeps embedded zero bytes, at which a plain char pointer would end the string.
  // "b" stands in a literal of its own because a hex escape would otherwise take it in as another
  // digit.
  const Case cases[] = {
      {""s, "\0"s},
      {"SELECT 1"s, "SELECT 1\0"s},
      {"a\0b"s, "a.b\0"s},
      {"ab\0"s, "ab\0"s},
      {"\0"s, "\0"s},
      {"\0\0"s, ".\0"s},
      {"\xc3\xa9"s, ".\0"s},                       // one two-byte character
      {"\xe2\x82\xac-\xf0\x9f\x98\x80"s, ".-.\0"s},  // three- and four-byte characters
      {"a\xff"s "b"s, "a.b\0"s},                    // a stray byte
      {"\xe2\x82"s "x"s, ".x\0"s},                  // a truncated sequence is one character
      {"\xed\xa0\x80"s, "...\0"s},                  // a surrogate encoding: three stray bytes
      {"\xc3"s, ".\0"s},                            // truncated at the very end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.text), c.bytes) << testing::PrintToString(c.text);
    // The length is computed without writing, so it has to match the written form: "a\0b" gives 4,
    // three characters and the terminator.
    EXPECT_EQ(cstr_len(c.text), c.bytes.size()) << testing::PrintToString(c.text);
    const CString owned = into_c_string(c.text);
    EXPECT_EQ(std::string(owned.to_bytes_with_nul().begin(), owned.to_bytes_with_nul().end()), c.bytes);
  }
}

TEST(CString, FullAreaWritesWhatFitsAndFails) {
  std::array<std::uint8_t, 3> area{};
  base::Cursor c(area);
  // All six letters reach the cursor as a single run, so this shows that a write too large for the
  // area still stores the part that fits.
  auto r = write_as_c_string("abcdef", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to write whole buffer");
  EXPECT_EQ(std::string(area.begin(), area.end()), "abc");

  // The terminator alone does not fit either.
  base::Cursor c2(std::span<std::uint8_t>(area.data(), 2));
  EXPECT_FALSE(write_as_c_string("ab", c2));
}

TEST(CString, ExistingCStringIsWrittenUnchanged) {
  constexpr CStr lit = CStr::literal("user");
  AsCString as(lit);
  EXPECT_EQ(as.cstr_len(), 5u);
  std::array<std::uint8_t, 8> area{};
  base::Cursor c(area);
  ASSERT_TRUE(as.write_as_c_string(c));
  EXPECT_EQ(c.position(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data()), 5), "user\0"s);
  // A text goes through the rule instead.
  EXPECT_EQ(AsCString("\xc3\xa9t\xc3\xa9").cstr_len(), 4u);
}

TEST(CStr, SplitFirstAndValidation) {
  const std::string body = "name\0value\0"s;
  auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto first = split_first(span);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.view(), "name");
  EXPECT_EQ(first->first.size_with_nul(), 5u);
  // The body has 11 bytes and the first string takes 5 with its terminator. The first four bytes
  // alone hold no zero, so they give nothing.
  EXPECT_EQ(first->second.size(), 6u);
  EXPECT_FALSE(split_first(span.first(4)));
  EXPECT_FALSE(split_first({}));

  EXPECT_TRUE(CStr::from_bytes_with_nul("ok\0"s));
  EXPECT_FALSE(CStr::from_bytes_with_nul("o\0k\0"s));
  EXPECT_FALSE(CStr::from_bytes_with_nul("ok"s));
  EXPECT_FALSE(CStr::from_bytes_with_nul(""s));
}

TEST(CStr, DebugFormEscapesBytes) {
  EXPECT_EQ(debug(CStr::literal("app")), "\"app\"");
  EXPECT_EQ(debug(*CStr::from_bytes_with_nul("a\"\x01\xff\0"s)), "\"a\\\"\\x01\\xff\"");
}

TEST(CStr, MaybeOwnedKeepsContentWhenOwned) {
  std::string storage = "abc\0"s;
  MaybeOwnedCStr borrowed(*CStr::from_bytes_with_nul(storage));
  MaybeOwnedCStr owned = borrowed.into_owned();
  // The borrowed value still points at this storage and sees the change; the owned one made its
  // copy before.
  storage[0] = 'x';
  EXPECT_EQ(owned.get().view(), "abc");
  EXPECT_TRUE(owned.is_owned());
  MaybeOwnedCStr copy = owned;  // copies point at their own storage
  // Replaces the string the copy was made from. The copy is unaffected because get() builds its
  // view from the holder's own bytes at each call.
  owned = MaybeOwnedCStr();
  EXPECT_EQ(copy.get().view(), "abc");
}

}  // namespace
