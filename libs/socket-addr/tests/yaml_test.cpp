/*
 * Runs YAML texts through the address reader and compares either the displayed address or the
 * whole error message, with its key path, line and column. Both tables go through one helper that
 * parses the text and reads the key addr from the root.
 */
#include <string>

#include <gtest/gtest.h>

#include "connection/addr/socket_addr.hpp"
#include "yaml_strict/document.hpp"
#include "yaml_strict/node.hpp"

namespace {
using connection::addr::SocketAddr;

std::expected<SocketAddr, yaml_strict::Error> read(const std::string& text) {
  auto doc = yaml_strict::parse(text);
  EXPECT_TRUE(doc) << text;
  return doc->root().get<SocketAddr>("addr");
}

TEST(SocketAddrYaml, Accepted) {
  struct Case {
    std::string yaml;
    std::string display;
  };
  // The unnamed address is reached in two ways: null and ~ are caught as null, while "" is read as
  // text and becomes an empty path. The IPv6 text is quoted because a plain [ would open a YAML
  // list.
  const Case cases[] = {
      {"addr: {Tcp: 10.0.0.5:5432}", "10.0.0.5:5432"},
      {"addr:\n  Tcp: \"[::1]:5432\"", "[::1]:5432"},
      {"addr: {Unix: /var/run/postgresql/.s.PGSQL.5432}", "/var/run/postgresql/.s.PGSQL.5432"},
      {"addr: {Unix: null}", "[unnamed]"},
      {"addr: {Unix: ~}", "[unnamed]"},
      {"addr: {Unix: \"\"}", "[unnamed]"},
      {"addr: {Unix: " + std::string(107, 'p') + "}", std::string(107, 'p')},
  };
  for (const auto& c : cases) {
    auto a = read(c.yaml);
    ASSERT_TRUE(a) << c.yaml << ": " << a.error().message;
    EXPECT_EQ(a->to_string(), c.display) << c.yaml;
  }
}

TEST(SocketAddrYaml, Refused) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Errors in the value name addr.Tcp or addr.Unix and give the value's column, 13 or 14. Errors
  // in the choice of variant name only addr, at the key (8) or where the whole value starts (7). A
  // bare Tcp is a known name but is refused for carrying no data.
  const Case cases[] = {
      {"addr: {Tcp: localhost:5432}",
       "addr.Tcp: invalid value: string \"localhost:5432\", expected socket address at line 1 column 13"},
      {"addr: {Tcp: 5432}", "addr.Tcp: invalid type: integer `5432`, expected socket address at line 1 column 13"},
      {"addr: {Unix: " + std::string(120, 'p') + "}", "addr.Unix: Address is too long: 120 > 107 at line 1 column 14"},
      {"addr: {Unix: " + std::string(108, 'p') + "}", "addr.Unix: Address is too long: 108 > 107 at line 1 column 14"},
      {"addr: {Udp: 1.2.3.4:5}", "addr: unknown variant `Udp`, expected `Tcp` or `Unix` at line 1 column 8"},
      {"addr: {1: x}", "addr: invalid type: integer `1`, expected variant identifier at line 1 column 8"},
      {"addr: Tcp", "addr: invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {"addr: {Tcp: 1.2.3.4:5, Unix: /x}", "addr: invalid length 2, expected map containing 1 entry at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto a = read(c.yaml);
    ASSERT_FALSE(a) << c.yaml;
    EXPECT_EQ(a.error().message, c.error) << c.yaml;
  }
}

}  // namespace
