/*
 * Checks that text_starts_with_any skips leading white space, ignores ASCII case in the text and
 * otherwise matches a prefix literally.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "msg_relay/query_hash/prefix.hpp"

namespace {

using msg_relay::query_hash::text_starts_with_any;

// Upper case is required here, because the case of a prefix is not adjusted to the text.
constexpr std::array<std::string_view, 2> kTransactionStart{"BEGIN", "START TRANSACTION"};

TEST(TextStartsWithAny, MatchesAfterLeadingWhiteSpaceInAnyAsciiCase) {
  for (std::string_view text : {"BEGIN", "begin;", "   begin;", "\t\n\v\f\r begin", "\xC2\xA0\xE3\x80\x80" "Begin",
                                "Start Transaction isolation level serializable", "BEGINNING", "begin--x"}) {
    EXPECT_TRUE(text_starts_with_any(text, kTransactionStart)) << text;
  }
}

TEST(TextStartsWithAny, NoCommentSkippingAndNoPartialMatch) {
  // The doubled space in "start  transaction" fails because white space is skipped only at the
  // front, not collapsed inside.
  for (std::string_view text : {"", "   ", "/* x */ begin", "-- x\nbegin", ";begin", "BEGI", "start  transaction",
                                "select 1", "\xC3\xA9" "begin", "b\xC3\xA9gin"}) {
    EXPECT_FALSE(text_starts_with_any(text, kTransactionStart)) << text;
  }
}

TEST(TextStartsWithAny, PrefixesAreComparedAsGiven) {
  constexpr std::array<std::string_view, 1> lower{"begin"};
  // Even an identical lower-case text does not match a lower-case prefix.
  EXPECT_FALSE(text_starts_with_any("begin", lower));
  constexpr std::array<std::string_view, 1> empty{""};
  EXPECT_TRUE(text_starts_with_any("anything", empty));
  // An empty list matches nothing, whereas a list holding an empty prefix matches.
  EXPECT_FALSE(text_starts_with_any("begin", {}));
}

}  // namespace
