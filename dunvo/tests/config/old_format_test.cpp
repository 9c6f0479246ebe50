// Recognition of the previous configuration format, with the line it writes
// to standard error when a text is not of that format either.
#include <gtest/gtest.h>

#include <string>

#include "dunvo/config/config.hpp"
#include "dunvo/config/config151.hpp"
#include "stderr_capture.hpp"

namespace {

using dunvo::config::Config;
using dunvo::config::ErrorKind;

std::string old_file(std::string_view authentication) {
  return std::string(R"(listening_address: "0.0.0.0:6432"
servers:
  - backends: {initial: 1, max: 2}
    address: {Tcp: "127.0.0.1:5432"}
    username: app
    password: server-secret
    stand_by:
      - address: !Tcp "127.0.0.2:5432"
        priority: 1
authentication:
)") + std::string(authentication);
}

// One text that does not load in the current format. The expected line is written without its
// newline, which the test adds, and stays empty for recognised files.
struct Case {
  const char* name;
  std::string text;
  bool recognised;
  // The standard-error line when not recognised.
  std::string stderr_line;
};

class OldFormat : public testing::TestWithParam<Case> {};

// Both outcomes are refusals: a recognised old file is not converted, it only gets a different
// error kind and leaves standard error empty.
TEST_P(OldFormat, RecognisedOrExplained) {
  const Case& c = GetParam();
  StderrCapture err;
  auto loaded = Config::load_from_str(c.text);
  const std::string written = err.text();
  ASSERT_FALSE(loaded.has_value());
  if (c.recognised) {
    EXPECT_EQ(loaded.error().kind, ErrorKind::OldFormat);
    EXPECT_EQ(written, "");
  } else {
    EXPECT_EQ(loaded.error().kind, ErrorKind::ParseConfig);
    EXPECT_EQ(written, c.stderr_line + "\n");
  }
}

// Recognition is strict about the authentication map: `method` must come first, `trust` allows
// nothing after it, and `md5` needs a password. The method's letter case does not matter. `
// method: ` takes 10 characters, so a bad method is reported at column 11. The last case is a file
// in the current format with a bad mode: the line comes from the attempt at the old format, which
// is why it offers only two modes and not `LoadBalancer`.
INSTANTIATE_TEST_SUITE_P(
    Cases, OldFormat,
    testing::Values(
        Case{"trust", old_file("  method: trust\n"), true, ""},
        Case{"md5_capitals", old_file("  method: MD5\n  password: client-secret\n"), true, ""},
        Case{"password_first", old_file("  password: client-secret\n  method: md5\n"), false,
             "authentication: unknown field `password`, expected `method` at line 11 column 3"},
        Case{"scram", old_file("  method: scram\n"), false,
             "authentication.method: Unknown authentication method scram at line 11 column 11"},
        Case{"md5_without_password", old_file("  method: md5\n"), false,
             "authentication: missing field `password` at line 11 column 3"},
        Case{"trust_with_more", old_file("  method: trust\n  password: x\n"), false,
             "authentication: invalid length 2, expected 1 element in map at line 11 column 3"},
        // Passwords stay out of the line whatever their form.
        Case{"secret_password", old_file("  method: md5\n  password: [hunter2]\n"), false,
             "authentication.password: invalid type: sequence, expected a string at line 12 column 13"},
        Case{"secret_server_password",
             "listening_address: x:1\nservers:\n  - {backends: {initial: 1, max: 2}, address: {Tcp: x}, username: a, "
             "password: 7777}\nauthentication: {method: trust}\n",
             false, "servers[0].password: invalid type: integer, expected a string at line 3 column 80"},
        Case{"current_format_error",
             "listening_address: x:1\nserver:\n  address: {Tcp: \"127.0.0.1:1\"}\n  connections:\n"
             "    - {username: a, backends: {initial: 1, min: 1, max: 1}}\nrelay_mode: smart\n",
             false, "relay_mode: unknown variant `smart`, expected `Smart` or `Session` at line 6 column 13"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(OldFormatNotice, CarriesTheWholeExample) {
  StderrCapture err;
  auto loaded = Config::load_from_str(old_file("  method: trust\n"));
  ASSERT_FALSE(loaded.has_value());
  // Compared to the last character, including the space before each line break. The full example
  // is part of the message.
  const std::string expected = std::string("Old configuration file format detected (possibly 1.5.1). Please upgrade the "
                                           "configuration file! \nHere is an actual example configuration: \n") +
                               std::string(dunvo::config::example_config());
  EXPECT_EQ(loaded.error().message, expected);
  // No cause is attached: the parse error that led to the check is dropped, so the user sees only
  // the upgrade notice.
  EXPECT_FALSE(loaded.error().source);
}

}  // namespace
