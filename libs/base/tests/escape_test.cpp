/*
 * Pins the exact output of the quoting functions and of lossy UTF-8 decoding. c_quoted and
 * bytes_debug work byte by byte, so non-ASCII text turns into hex escapes, while str_debug and
 * char_debug work on characters and keep printable ones. The forms also differ in which quotes
 * they escape and how they write a zero byte, so they cannot stand in for each other. FFFD is a
 * macro because it must join with neighbouring string literals.
 */
#include "base/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {
using namespace base::escape;
using namespace std::string_view_literals;

// U+FFFD in UTF-8.
#define FFFD "\xEF\xBF\xBD"

TEST(CQuoted, EscapesEveryByteOutsidePrintableAscii) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Both kinds of quote are escaped here, and a zero byte is written as \x00. The sv suffix keeps
  // the bytes after an embedded zero, where a plain literal would end at it.
  const Case cases[] = {
      {"alice", R"("alice")"},
      {"", R"("")"},
      {R"(a"b'c\d)", R"("a\"b\'c\\d")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"al\0ice"sv, R"("al\x00ice")"},
      {"\x01\x1f\x7f\x80\xff", R"("\x01\x1f\x7f\x80\xff")"},
      {"caf\xC3\xA9", R"("caf\xc3\xa9")"},  // UTF-8 is shown byte by byte
      {" ~", R"(" ~")"},                     // both ends of printable ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(c_quoted(c.in), c.out) << c.in;
}

TEST(CQuoted, OptionalDatabase) {
  EXPECT_EQ(c_quoted_option(std::nullopt), "None");
  EXPECT_EQ(c_quoted_option("sales"), R"(Some("sales"))");
  // An empty name is still a value and must differ from None.
  EXPECT_EQ(c_quoted_option(""), R"(Some(""))");
  std::string line = "user ";
  // Appending leaves the text already in line untouched and adds the quotes itself.
  append_c_quoted(line, "bob\n");
  EXPECT_EQ(line, R"(user "bob\n")");
}

TEST(BytesDebug, ByteStringLiteralForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Unlike c_quoted, this form writes a zero byte as \0 and leaves the single quote alone.
  const Case cases[] = {
      {"", R"(b"")"},
      {"\x04\0\0\0\x03\0\0\0"sv, R"(b"\x04\0\0\0\x03\0\0\0")"},
      {R"(a"b'c\d)", R"(b"a\"b'c\\d")"},  // the single quote stays as it is
      {"\t\r\n", R"(b"\t\r\n")"},
      {"\x01\x1f\x7f\x80\xff", R"(b"\x01\x1f\x7f\x80\xff")"},
      {" ~", R"(b" ~")"},  // both ends of printable ASCII
      {"caf\xC3\xA9", R"(b"caf\xc3\xa9")"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_debug(c.in), c.out) << c.in;
}

TEST(StrDebug, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {R"(it's "q" \)", R"("it's \"q\" \\")"},
      {"\n\r\t\0"sv, R"("\n\r\t\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                                // C1 control
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a" FFFD "b\""},                              // invalid UTF-8 replaced
      {"2c", R"("2c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str_debug(c.in), c.out) << c.in;
}

TEST(CharDebug, SingleQuotedWithTheSingleQuoteEscaped) {
  struct Case {
    char32_t in;
    std::string_view out;
  };
  // The quote rule is the reverse of str_debug: the single quote is escaped and the double quote
  // is not. The last two rows are not valid characters, a surrogate and a value past U+10FFFF, and
  // come out as the replacement character.
  const Case cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0, R"('\0')"},
      {0x07, R"('\u{7}')"},
      {0x85, R"('\u{85}')"},
      {0xFF, "'\xC3\xBF'"},  // a byte read as a Latin-1 character
      {0x1F600, "'\xF0\x9F\x98\x80'"},
      {0xD800, "'" FFFD "'"},
      {0x110000, "'" FFFD "'"},
  };
  // The cast prints the code point as a number; C++20 deletes stream output of char32_t to a char
  // stream.
  for (const auto& c : cases) EXPECT_EQ(char_debug(c.in), c.out) << static_cast<std::uint32_t>(c.in);
}

TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A sequence cut short counts as one error for as far as it was valid, so F1 80 80 before "baz"
  // gives one replacement. A second byte outside the lead byte's range ends it at once: F4 allows
  // 80 to 8F, so F4 BF gives two, one for each byte. For the same reason the surrogate ED A0 80
  // gives three.
  const Case cases[] = {
      {"", ""},
      {"valid h\xC3\xA9llo", "valid h\xC3\xA9llo"},
      {FFFD, FFFD},  // a genuine U+FFFD stays one
      {"Hello\xC2 There\xFF Goodbye", "Hello" FFFD " There" FFFD " Goodbye"},
      {"Hello\xC0\x80 There\xE6\x83 Goodbye", "Hello" FFFD FFFD " There" FFFD " Goodbye"},
      {"\xF5" "foo\xF5\x80" "bar", FFFD "foo" FFFD FFFD "bar"},
      {"\xF1" "foo\xF1\x80" "bar\xF1\x80\x80" "baz", FFFD "foo" FFFD "bar" FFFD "baz"},
      {"\xF4" "foo\xF4\x80" "bar\xF4\xBF" "baz", FFFD "foo" FFFD "bar" FFFD FFFD "baz"},
      {"\xF0\x80\x80\x80" "foo\xF0\x90\x80\x80" "bar", FFFD FFFD FFFD FFFD "foo\xF0\x90\x80\x80" "bar"},
      {"\xED\xA0\x80" "foo\xED\xBF\xBF" "bar", FFFD FFFD FFFD "foo" FFFD FFFD FFFD "bar"},  // surrogates
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
      {"end\xE2\x82", "end" FFFD},  // truncated at the end
      {"\xE0\x9F\x80", FFFD FFFD FFFD},   // overlong three-byte form
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // past U+10FFFF
  };
  // The input is shown through c_quoted on failure, since many rows are not valid UTF-8 and would
  // print badly.
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c_quoted(c.in);
}

}  // namespace
