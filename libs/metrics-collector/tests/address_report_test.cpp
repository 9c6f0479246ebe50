/*
 * Checks the texts that users write and read: collector addresses, both as plain strings and as
 * configuration values, and the report of a failed attempt. The tests walk tables of inputs with
 * their exact results, so a changed error wording or layout shows up here. They need no collector,
 * since addresses are only parsed and error chains are built by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "metrics_collector/helper/collector_address.hpp"
#include "metrics_collector/helper/report.hpp"
#include "yaml_strict/document.hpp"

namespace {

using metrics_collector::helper::trimmed_report_form;
using metrics_collector::helper::collector_address::CollectorAddress;

TEST(CollectorAddressParsing, Table) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
    bool abstract;
  };
  // The length limits are tested on both sides: 107 and 108 bytes after the "@", 108 and 109 for a
  // path. The explicit lengths 8 and 4 keep the bytes behind the NUL, which a string built from a
  // bare literal would lose; a path with a NUL is refused, an abstract name may contain one.
  const Case cases[] = {
      {"", "Unix address can not be empty", false},
      {"@", nullptr, true},
      {"@metrics", nullptr, true},
      {"@" + std::string(107, 'a'), nullptr, true},
      {"@" + std::string(108, 'a'), "Low-level address parsing error", false},
      {"/run/collector.sock", nullptr, false},
      {std::string(108, 'p'), nullptr, false},
      {std::string(109, 'p'), "Low-level address parsing error", false},
      {std::string("/run/a\0b", 8), "Low-level address parsing error", false},
      {std::string("@a\0b", 4), nullptr, true},
  };
  for (const auto& c : cases) {
    auto parsed = CollectorAddress::parse(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->unix_address().is_abstract(), c.abstract);
    // The text comes back unchanged, including the leading "@" that parse strips before building
    // the abstract name.
    EXPECT_EQ(parsed->text(), c.text);
  }
  EXPECT_EQ(CollectorAddress::parse("@")->unix_address().name(), "");
}

TEST(CollectorAddressParsing, ConfigurationForm) {
  struct Case {
    const char* yaml;
    const char* expected;  // the address text, or the error text
    bool ok;
  };
  // Column 20 is where the value starts: "collector_address: " takes the first 19 columns. The
  // unquoted 17 is an integer to the reader, so it fails in node.str() and never reaches parse.
  const Case cases[] = {
      {"collector_address: \"@metrics\"", "@metrics", true},
      {"collector_address: /run/collector.sock", "/run/collector.sock", true},
      {"collector_address: \"\"", "collector_address: Unix address can not be empty at line 1 column 20", false},
      {"collector_address: 17", "collector_address: invalid type: integer `17`, expected a string at line 1 column 20",
       false},
  };
  for (const auto& c : cases) {
    auto doc = yaml_strict::parse(c.yaml);
    ASSERT_TRUE(doc) << c.yaml;
    auto address = doc->root().get<CollectorAddress>("collector_address");
    ASSERT_EQ(address.has_value(), c.ok) << c.yaml;
    EXPECT_EQ(c.ok ? address->text() : address.error().message, c.expected);
  }
  // Null is an absent address for an optional field.
  auto null = yaml_strict::parse("collector_address: ~");
  // Two layers: the outer result says that reading succeeded, the inner optional that there is no
  // address.
  auto absent = null->root().optional<CollectorAddress>("collector_address");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // One byte over the path limit, so the refusal comes from the socket address layer and has to
  // arrive under the field's name.
  auto long_path = yaml_strict::parse("collector_address: " + std::string(109, 'p'));
  auto address = long_path->root().get<CollectorAddress>("collector_address");
  ASSERT_FALSE(address);
  EXPECT_TRUE(address.error().message.starts_with("collector_address: Low-level address parsing error"));
}

TEST(ReportForm, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // the error, then its causes
    bool trim;
    std::string expected;
  };
  const std::string note_marked =
      "\nNOTE: Some redundant information has been removed from the lines marked with *. "
      "Set DUNVO_FULL_ERRORS=1 to disable this behavior.\n";
  const std::string note_plain =
      "\nNOTE: Some redundant information has been removed. Set DUNVO_FULL_ERRORS=1 to disable this behavior.\n";
  // In the "repeated cause" case, cutting "Connection refused" leaves "Unable to connect: ", then
  // the blank and the colon go, and " *" marks the line. With two equal texts the first becomes
  // empty and is dropped, so no line carries a mark and the plain note is expected.
  const Case cases[] = {
      {"alone", {"top"}, true, "top\n"},
      {"one cause", {"top", "cause"}, true, "top\n\nCaused by this error:\n  1: cause\n"},
      {"repeated cause trimmed",
       {"Unable to connect: Connection refused", "Connection refused"},
       true,
       "Unable to connect *\n\nCaused by this error:\n  1: Connection refused\n" + note_marked},
      {"repeated as often as it repeats", {"abcc", "c"}, true, "ab *\n\nCaused by this error:\n  1: c\n" + note_marked},
      {"equal text left out", {"same", "same"}, true, "same\n" + note_plain},
      {"middle text trimmed, several causes",
       {"top", "reading failed: eof", "eof"},
       true,
       "top\n\nCaused by these errors (recent errors listed first):\n  1: reading failed *\n  2: eof\n" + note_marked},
      {"trimming off",
       {"Unable to connect: Connection refused", "Connection refused"},
       false,
       "Unable to connect: Connection refused\n\nCaused by this error:\n  1: Connection refused\n"},
  };
  for (const auto& c : cases) {
    base::Source source;
    // Builds the chain from the innermost cause outwards, each new source wrapping the previous
    // one, and stops before the first text, which is the error itself. For "top", "reading failed:
    // eof", "eof" it wraps "eof" first; a single text leaves the source empty.
    for (auto it = c.texts.rbegin(); it + 1 != c.texts.rend(); ++it) source = base::make_source(*it, source);
    // Passes the trim choice explicitly, so the result does not depend on the environment or on
    // the value cached by the other overload.
    EXPECT_EQ(trimmed_report_form(c.texts.front(), source, c.trim), c.expected) << c.what;
  }
}

}  // namespace
