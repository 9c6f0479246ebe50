/*
 * Exercises reading, writing and displaying PostgreSQL errors on literal message bodies. Most
 * tests parse a body into a borrowed error, look at its members, and compare the written bytes or
 * the displayed text with a full expected string. Bodies hold embedded zeros, so they are
 * std::string literals with the s suffix. Borrowed errors and fields point into those strings,
 * which therefore have to stay alive while the results are used.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "postgre_sql_errors/error.hpp"

namespace {
using namespace postgre_sql_errors;
using namespace std::string_literals;
using field::FieldKind;
using postgre_sql_errors_generated::InvalidAuthorizationSpecification;

// The span borrows the string's memory, so the string must outlive everything parsed from it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns just the bytes written, up to the cursor's position, without the unused rest of the
// area.
std::string write(const PostgreError& e, std::size_t area_size = 512) {
  std::vector<std::uint8_t> area(area_size);
  base::Cursor c(area);
  auto n = e.write_to(c);
  EXPECT_TRUE(n);
  return std::string(area.begin(), area.begin() + c.position());
}

TEST(PostgreError, InvalidPasswordBytes) {
  // The frame starts with 'E' and a length of 0x25, or 37, which counts its own four bytes but not
  // the 'E'; hence 38 bytes in all. The fields S, C and M follow, each closed by a zero, and one
  // more zero ends the list.
  const std::string expected =
      "\x45\x00\x00\x00\x25\x53\x46\x41\x54\x41\x4c\x00\x43\x32\x38\x50\x30\x31\x00\x4d"
      "Invalid password\0\0"s;
  ASSERT_EQ(expected.size(), 38u);
  const auto e = PostgreError::invalid_password();
  EXPECT_EQ(write(e), expected);
  EXPECT_EQ(e.encoded_len(), 38u);
  EXPECT_EQ(display::display(e), "[FATAL] [28P01] Invalid password");

  // One byte short: the writer fails and says so.
  std::vector<std::uint8_t> area(37);
  base::Cursor c(area);
  auto r = e.write_to(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to write whole buffer");
}

TEST(PostgreError, ParseKeepsOrderAndLastWins) {
  // Two severities come in, and the later FATAL replaces ERROR. The bytes after the double zero
  // lie behind the terminator and must not show up in any field.
  const std::string body =
      "SERROR\0VFATAL\0C57P01\0Mterminating connection\0Done\0Dtwo\0Xextra\0Wctx\0\0trailing"s;
  auto e = PostgreErrorBorrowed::parse(bytes(body));
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->severity, ErrorSeverity::FATAL);
  EXPECT_EQ(e->sqlstate_code, postgre_sql_errors_generated::OperatorIntervention::AdminShutdown);
  ASSERT_TRUE(e->message);
  EXPECT_EQ(e->message->view(), "terminating connection");
  // Severity, code and message have members of their own, so the two details, the unknown 'X' and
  // the context are left. The repeated detail is kept, not merged.
  ASSERT_EQ(e->other_fields.size(), 4u);
  EXPECT_EQ(e->other_fields[0].kind(), FieldKind::Detail);
  EXPECT_EQ(e->other_fields[1].text().view(), "two");
  EXPECT_EQ(e->other_fields[2].kind(), FieldKind::Custom);
  EXPECT_EQ(e->other_fields[2].type_byte(), 'X');
  EXPECT_EQ(display::display(*e),
            "[FATAL] [57P01] terminating connection\n  - Detail: one\n  - Detail: two\n"
            "  - Custom #88 ('X'): extra\n  - Context: ctx");

  // Written back: S, C, M first, then every other field in order.
  std::array<std::uint8_t, 256> area{};
  auto n = e->write_to(std::span<std::uint8_t>(area));
  ASSERT_TRUE(n);
  const std::string out(area.begin(), area.begin() + *n);
  // Skips the id byte and the four length bytes.
  EXPECT_EQ(out.substr(5), "SFATAL\0C57P01\0Mterminating connection\0Done\0Dtwo\0Xextra\0Wctx\0\0"s);
  // The lowest length byte is enough for so short a frame: 61 body bytes and 4 for the length make
  // 65, plus the id byte 66.
  EXPECT_EQ(static_cast<std::size_t>(out[4]) + 1, out.size());

  // The owned copy writes the same bytes and outlives the body.
  std::string copy_body = body;
  const PostgreError owned = PostgreErrorBorrowed::parse(bytes(copy_body))->into_owned();
  // Overwrites the source with as many question marks, so a field still pointing into it would
  // spoil the comparison below.
  copy_body.assign(copy_body.size(), '?');
  EXPECT_EQ(write(owned), out);
}

TEST(PostgreError, ParseFailures) {
  struct Case {
    const char* name;
    std::string body;
    ParseErrorKind kind;
    std::string chain;
  };
  // With both mandatory fields absent, severity is the one reported. Input that ends where a field
  // id or the terminator is due gives ReadingIO, while a field that has begun but cannot be read
  // gives FieldError with its cause in the chain.
  const Case cases[] = {
      {"only terminator", "\0"s, ParseErrorKind::FieldMissing, "Mandatory field `severity` missing"},
      {"no code", "SERROR\0\0"s, ParseErrorKind::FieldMissing, "Mandatory field `sqlstate_code` missing"},
      {"code but no severity", "C22012\0\0"s, ParseErrorKind::FieldMissing, "Mandatory field `severity` missing"},
      {"empty", ""s, ParseErrorKind::ReadingIO,
       "I/O while parsing a buffer\nCaused by:\n  -> failed to fill whole buffer"},
      {"no final zero", "SERROR\0C22012\0"s, ParseErrorKind::ReadingIO,
       "I/O while parsing a buffer\nCaused by:\n  -> failed to fill whole buffer"},
      {"unterminated field", "SERROR\0C22012\0Mhello"s, ParseErrorKind::FieldError,
       "Field parsing error\nCaused by:\n  -> Termination zero byte not found (field id 'M')"},
      {"unknown code", "SERROR\0C22033\0\0"s, ParseErrorKind::FieldError,
       "Field parsing error\nCaused by:\n  -> Unknown SQL error code: \"22033\""},
      {"translated severity", "SFEHLER\0C22012\0\0"s, ParseErrorKind::FieldError,
       "Field parsing error\nCaused by:\n  -> Unknown severity message: \"FEHLER\""},
      {"lower-case severity", "Sfatal\0C22012\0\0"s, ParseErrorKind::FieldError,
       "Field parsing error\nCaused by:\n  -> Unknown severity message: \"fatal\""},
      {"notice severity on the error scale", "SWARNING\0C01000\0\0"s, ParseErrorKind::FieldError,
       "Field parsing error\nCaused by:\n  -> Unknown severity message: \"WARNING\""},
      {"control byte as field id", "SERROR\0\nabc"s, ParseErrorKind::FieldError,
       "Field parsing error\nCaused by:\n  -> Termination zero byte not found (field id '\\n')"},
  };
  for (const auto& c : cases) {
    auto e = PostgreErrorBorrowed::parse(bytes(c.body));
    // Has to stop the test, since error() may not be called on a successful result.
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().kind, c.kind) << c.name;
    EXPECT_EQ(base::chain_form(e.error()), c.chain) << c.name;
  }
}

TEST(PostgreError, NoMessageAndAddedFields) {
  PostgreErrorBorrowed e{ErrorSeverity::ERROR, postgre_sql_errors_generated::InternalError::InternalError,
                         std::nullopt, {}};
  // The display says that there is no message, while the written form below carries the text "No
  // message" in an M field.
  EXPECT_EQ(display::display(e), "[ERROR] [XX000] (no message)");
  // add_field returns the error itself, so calls can be chained; the order of the calls is the
  // order in the output.
  e.add_field(field::FieldBorrowed<ErrorSeverity>::text_field(FieldKind::Hint, c_strings::CStr::literal("retry")))
      .add_field(field::FieldBorrowed<ErrorSeverity>::severity_field(ErrorSeverity::PANIC));
  std::array<std::uint8_t, 128> area{};
  auto n = e.write_to(std::span<std::uint8_t>(area));
  ASSERT_TRUE(n);
  // An extra severity goes out as 'V'; only the main one is 'S'.
  EXPECT_EQ(std::string(area.begin() + 5, area.begin() + *n),
            "SERROR\0CXX000\0MNo message\0Hretry\0VPANIC\0\0"s);
  EXPECT_EQ(display::display(e), "[ERROR] [XX000] (no message)\n  - Hint: retry\n  - Severity: PANIC");
}

TEST(Field, LabelsOfEveryKind) {
  struct Case {
    char type;
    std::string label;
  };
  // Severity and code are tested further down because their values must be known words, not just
  // "v". A severity would also fail the type byte check, as 'S' is written back as 'V'.
  const Case cases[] = {
      {'D', "Detail: v"},        {'H', "Hint: v"},         {'P', "Position: v"},     {'p', "Internal position: v"},
      {'q', "Internal query: v"}, {'W', "Context: v"},      {'s', "Schema: v"},       {'t', "Table: v"},
      {'c', "Column: v"},         {'d', "Data type: v"},    {'n', "Constraint: v"},   {'F', "File name: v"},
      {'L', "Line: v"},           {'R', "Routing: v"},      {'M', "v"},               {'O', "v"},
      {'\x01', "Custom #1 ('\\u{1}'): v"},
  };
  for (const auto& c : cases) {
    const std::string value = "v\0"s;
    // parse takes the span by reference and moves it past the value and its zero, so it needs a
    // named variable and ends up empty here.
    std::span<const std::uint8_t> rest = bytes(value);
    auto f = field::FieldBorrowed<ErrorSeverity>::parse(static_cast<std::uint8_t>(c.type), rest);
    ASSERT_TRUE(f) << c.type;
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(field::to_string(*f), c.label) << c.type;
    EXPECT_EQ(f->view().first, static_cast<std::uint8_t>(c.type));
  }
  const std::string code = "22012\0"s;
  std::span<const std::uint8_t> rest = bytes(code);
  EXPECT_EQ(field::to_string(*field::FieldBorrowed<ErrorSeverity>::parse('C', rest)), "Sql code: 22012");
  const std::string warn = "WARNING\0"s;
  rest = bytes(warn);
  // The scale is a template argument: WARNING is accepted here but refused on the error scale.
  auto notice = field::FieldBorrowed<field::severity::NoticeSeverity>::parse('S', rest);
  ASSERT_TRUE(notice);
  EXPECT_EQ(field::to_string(*notice), "Severity: WARNING");
  EXPECT_EQ(notice->view().first, 'V');
  // Invalid UTF-8 in a value is shown with replacement characters.
  const std::string bad = "a\xff\0"s;
  rest = bytes(bad);
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, three bytes long.
  EXPECT_EQ(field::to_string(*field::FieldBorrowed<ErrorSeverity>::parse('D', rest)), "Detail: a\xef\xbf\xbd");
}

TEST(PostgreError, TrailingBytesAreLoggedAtDebug) {
  std::vector<std::string> lines;
  base::log::set_max_level(base::log::Level::Trace);
  // The sink and the level are global, and the sink holds a reference to lines, so it has to be
  // removed before this test returns.
  base::log::set_sink([&](base::log::Level, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + ": " + std::string(msg));
  });
  const std::string body = "SERROR\0C22012\0\0xyz"s;
  EXPECT_TRUE(PostgreErrorBorrowed::parse(bytes(body)));
  // Restored ahead of the assertions, because a failing ASSERT_EQ leaves the function at once.
  base::log::set_sink(nullptr);
  base::log::set_max_level(base::log::Level::Info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "postgre_sql_errors: Terminator byte in error/notice message detected, but 3 bytes still remaining");
}

}  // namespace
