// A client's start-up parameters read as PostgreSQL reads them at login, and
// the batch that applies them with every name and value as a bound parameter.
#include "relay/startup_parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "c_strings/as_c_string.hpp"

namespace relay::startup_parameters {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<Sent> sent(const Pairs& pairs) {
  std::vector<Sent> out;
  for (const auto& [n, v] : pairs) out.push_back(Sent{c_strings::into_c_string(n), c_strings::into_c_string(v)});
  return out;
}

Pairs settings(const std::vector<Setting>& s) {
  Pairs out;
  for (const auto& x : s) out.emplace_back(x.name, x.value);
  return out;
}

TEST(StartupParameters, OptionsAreSplitAndReadAsPostgresReadsThem) {
  struct Case {
    std::string name;
    Pairs sent;
    Pairs expected;
  };
  const std::vector<Case> cases{
      {"both switch forms, options first",
       {{"application_name", "app"}, {"options", " -c statement_timeout=3s\t--search_path=foo  "}},
       {{"statement_timeout", "3s"}, {"search_path", "foo"}, {"application_name", "app"}}},
      {"-c joined to its argument", {{"options", "-cwork_mem=64kB"}}, {{"work_mem", "64kB"}}},
      {"dashes in a name read as underscores, not in the value",
       {{"options", "--statement-timeout=1-2 -c lock-timeout=a-b"}},
       {{"statement_timeout", "1-2"}, {"lock_timeout", "a-b"}}},
      {"backslash keeps a blank and itself",
       {{"options", R"(-c search_path=a\ b,\\c -c x.y=1\)"}},
       {{"search_path", R"(a b,\c)"}, {"x.y", "1"}}},
      {"the value may hold '=', quotes and semicolons",
       {{"options", R"(-c application_name=a=b';drop\ table\ t;--)"}},
       {{"application_name", "a=b';drop table t;--"}}},
      {"the last options wins", {{"options", "-c a.b=1"}, {"options", "-c a.c=2"}}, {{"a.c", "2"}}},
      {"nothing but blanks", {{"options", "   "}, {"TimeZone", "UTC"}}, {{"TimeZone", "UTC"}}},
      {"a lone -- ends the switches", {{"options", "-c a.b=1 --"}}, {{"a.b", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = sent(c.sent);
    auto got = settings_of(s);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(settings(*got), c.expected);
  }
}

TEST(StartupParameters, MalformedOptionsAreRefusedWithPostgresWords) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"-c statement_timeout", "-c statement_timeout requires a value"},
      {"--search_path", "--search_path requires a value"},
      {"-c", "invalid command-line argument for server process: -c"},
      {"-e", "invalid command-line argument for server process: -e"},
      {"statement_timeout=1", "invalid command-line argument for server process: statement_timeout=1"},
      {"-c a.b=1 -- -c x=y", "invalid command-line argument for server process: -c"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options);
    const auto s = sent({{"options", options}});
    auto got = settings_of(s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().sqlstate, "42601");
    EXPECT_EQ(got.error().message, message);
  }
}

// The batch as the server reads it: every message whole, the statement text
// fixed, and each name and value only ever inside a Bind's parameters.
TEST(StartupParameters, TheBatchBindsNamesAndValues) {
  const std::vector<Setting> s{{"search_path", "x'; select 1; --"}, {"TimeZone", "UTC"}};
  std::vector<std::uint8_t> out;
  apply_batch(s, out);
  std::string kinds;
  std::vector<std::string> bound;
  std::size_t at = 0;
  while (at < out.size()) {
    ASSERT_GE(out.size() - at, 5u);
    const char kind = static_cast<char>(out[at]);
    const std::uint32_t len = std::uint32_t{out[at + 1]} << 24 | std::uint32_t{out[at + 2]} << 16 |
                              std::uint32_t{out[at + 3]} << 8 | out[at + 4];
    ASSERT_LE(at + 1 + len, out.size());
    const std::string body(out.begin() + static_cast<std::ptrdiff_t>(at + 5),
                           out.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
    kinds.push_back(kind);
    if (kind == 'P') {
      EXPECT_EQ(body, std::string("\0SELECT pg_catalog.set_config($1, $2, false)\0\0\0", 47));
    }
    if (kind == 'B') {
      // Portal, statement, no format codes, two parameters, no result codes.
      ASSERT_EQ(body.substr(0, 6), std::string("\0\0\0\0\0\2", 6));
      std::size_t p = 6;
      for (int i = 0; i < 2; ++i) {
        const std::uint32_t n = std::uint32_t(std::uint8_t(body[p])) << 24 |
                                std::uint32_t(std::uint8_t(body[p + 1])) << 16 |
                                std::uint32_t(std::uint8_t(body[p + 2])) << 8 | std::uint8_t(body[p + 3]);
        bound.push_back(body.substr(p + 4, n));
        p += 4 + n;
      }
      EXPECT_EQ(body.substr(p), std::string("\0\0", 2));
    }
    at += 1 + len;
  }
  EXPECT_EQ(kinds, "PBEBECS");
  EXPECT_EQ(bound, (std::vector<std::string>{"search_path", "x'; select 1; --", "TimeZone", "UTC"}));
}

}  // namespace
}  // namespace relay::startup_parameters
