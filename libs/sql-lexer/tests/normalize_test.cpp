/*
 * Checks normalize_query against the tables of normalize_cases.hpp and a few statements built in
 * code. Table rows reach one parameterised test body, which compares the whole text or expects a
 * refusal. The tests after the tables cover what a row cannot show well: equal identifiers for
 * similar statements, the bound on output growth, and a very long list.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "msg_relay/query_hash/query_id.hpp"
#include "msg_relay/query_hash/sql.hpp"
#include "normalize_cases.hpp"

namespace normalize_cases {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// otherwise a parameter would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }
}  // namespace normalize_cases

namespace {

using msg_relay::query_hash::QueryId;
using msg_relay::query_hash::sql::normalize_query;

using normalize_cases::Case;

class NormalizeTable : public testing::TestWithParam<Case> {};

TEST_P(NormalizeTable, GivesTheNormalisedText) {
  const Case& c = GetParam();
  const std::optional<std::string> got = normalize_query(c.input);
  // An empty expected text is not a refusal: " ;; \n" must yield an engaged optional holding "",
  // while kNone demands nullopt.
  if (c.normalized) {
    ASSERT_TRUE(got.has_value()) << "input: " << c.input;
    EXPECT_EQ(*got, *c.normalized) << "input: " << c.input;
  } else {
    EXPECT_FALSE(got.has_value()) << "input: " << c.input << "\ngot: " << got.value_or("");
  }
}

// The prefix and the row index form the test name, so
// Examples/NormalizeTable.GivesTheNormalisedText/0 is the first row of kExamples; inserting a row
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Examples, NormalizeTable, testing::ValuesIn(normalize_cases::kExamples));

INSTANTIATE_TEST_SUITE_P(Spacing, NormalizeTable, testing::ValuesIn(normalize_cases::kSpacing));

INSTANTIATE_TEST_SUITE_P(Constants, NormalizeTable, testing::ValuesIn(normalize_cases::kConstants));

INSTANTIATE_TEST_SUITE_P(Names, NormalizeTable, testing::ValuesIn(normalize_cases::kNames));

INSTANTIATE_TEST_SUITE_P(As, NormalizeTable, testing::ValuesIn(normalize_cases::kAs));

INSTANTIATE_TEST_SUITE_P(Operators, NormalizeTable, testing::ValuesIn(normalize_cases::kOperators));

INSTANTIATE_TEST_SUITE_P(Unicode, NormalizeTable, testing::ValuesIn(normalize_cases::kUnicode));

TEST(Normalize, StatementsThatDifferOnlyInConstantsShareOneIdentifier) {
  const auto a = normalize_query("SELECT abalance FROM pgbench_accounts WHERE aid = 17;");
  const auto b = normalize_query("select abalance from pgbench_accounts where aid = 99817");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(QueryId::from_query_text(*a), QueryId::from_query_text(*b));
}

// Reusing one long constant after every `x$ AS` would make the normalised
// form grow with the square of the text; such a text is refused instead.
TEST(Normalize, RefusesAFormThatGrowsFarBeyondTheText) {
  // The text is about 57,000 bytes: 30,009 up to the closing quote and 3,000 pieces of 9. Putting
  // the 30,002-byte quoted constant back 3,000 times would give some 90 MB.
  std::string text = "select '" + std::string(30000, 'a') + "'";
  for (int i = 0; i < 3000; ++i) text += ", x$ as y";
  EXPECT_FALSE(normalize_query(text).has_value());

  // A few reuses of a short constant stay well within the bound.
  const auto few = normalize_query("select 'q' as b, x$ as c, y$ as d, z$ as e");
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(*few, "select 'q' as 'b', x'q' as 'c', y'q' as 'd', z'q' as 'e'");
}

TEST(Normalize, ALongStatementNormalisesWhole) {
  std::string text = "SELECT * FROM t WHERE id IN (";
  std::string expected = "select * from t where id in (";
  // Text and expectation grow in step: i = 0 adds "0" and "$", i = 1 adds ", 1" and ", $".
  for (int i = 0; i < 20000; ++i) {
    text += (i ? ", " : "") + std::to_string(i);
    expected += i ? ", $" : "$";
  }
  text += ")";
  expected += ")";
  const auto got = normalize_query(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected);
}

}  // namespace
