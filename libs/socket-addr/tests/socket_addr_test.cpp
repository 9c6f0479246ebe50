/*
 * Checks the text, binary and system forms of socket addresses against fixed strings and bytes,
 * and by converting there and back. Two helpers serve the binary tests: one turns spaced
 * hexadecimal text into bytes, the other runs the encoder and hands back what it wrote. The limit
 * of 107 path bytes is tried from three sides: a path, a sockaddr_un and an encoded message. Each
 * test builds its own addresses, so the order in which they run does not matter.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/addr/socket_addr.hpp"

namespace {
using namespace connection::addr;
using namespace std::string_literals;
using uds::UnixSocketAddr;

std::vector<std::uint8_t> hex(const std::string& spaced) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < spaced.size();) {
    if (spaced[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(spaced.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A refusal is recorded as a test failure but does not stop here, so the caller then compares
// whatever was written.
std::vector<std::uint8_t> encoded(const SocketAddr& a) {
  std::vector<std::uint8_t> out;
  base::bincode::Encoder e(out);
  EXPECT_TRUE(encode(a, e));
  return out;
}

// Takes only paths that from_path accepts, at most 107 bytes, because the result is dereferenced
// without a check.
UnixSocketAddr path(std::string_view p) { return *UnixSocketAddr::from_path(p); }

TEST(SocketAddr, TextForms) {
  struct Case {
    std::string text;
    std::string display;
  };
  // Display need not repeat the input: hexadecimal digits become lower case, and of two equally
  // long zero runs the first is shortened, so 2001:DB8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1. A
  // single zero group stays written out.
  const Case cases[] = {
      {"127.0.0.1:5432", "127.0.0.1:5432"},
      {"10.0.0.5:0", "10.0.0.5:0"},
      {"[::1]:5432", "[::1]:5432"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
      {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},
      {"[::ffff:192.0.2.1]:5432", "[::ffff:192.0.2.1]:5432"},
      {"[fe80::1%3]:5432", "[fe80::1%3]:5432"},
  };
  for (const auto& c : cases) {
    auto a = IpSocketAddr::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->to_string(), c.display) << c.text;
    EXPECT_EQ(SocketAddr(*a).to_string(), c.display);
    EXPECT_EQ(SocketAddr(*a).debug(), c.display);
  }
  // The parser takes no host names, spaces, signs or leading zeros in an octet. A port is required
  // and ends at 65535, an IPv6 address needs brackets, and a scope must be numeric.
  for (const std::string bad : {"localhost:5432", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "1.2.3:4",
                                "1.2.3.4.5:6", "01.2.3.4:5", "256.0.0.1:5", "::1:5432", "[::1]5432", "[::1]:",
                                "[::g]:1", "127.0.0.1:+5", "127.0.0.1:-5", " 127.0.0.1:5", "[fe80::1%x]:5", ""}) {
    EXPECT_FALSE(IpSocketAddr::parse(bad)) << bad;
  }
}

TEST(SocketAddr, UnixDisplayAndDebug) {
  EXPECT_EQ(SocketAddr(UnixSocketAddr()).to_string(), "[unnamed]");
  EXPECT_EQ(SocketAddr(UnixSocketAddr()).debug(), "[unnamed]");
  EXPECT_EQ(SocketAddr(path("/tmp/s.sock")).to_string(), "/tmp/s.sock");
  EXPECT_EQ(SocketAddr(path("/tmp/s.sock")).debug(), "\"/tmp/s.sock\"");
  // Display leaves the quote and the line feed raw and replaces the stray byte 0xff with U+FFFD
  // (ef bf bd), whereas debug adds quotes and escapes.
  EXPECT_EQ(SocketAddr(path("/tmp/a\"b\n\xff")).to_string(), "/tmp/a\"b\n\xef\xbf\xbd");
  EXPECT_EQ(SocketAddr(path("/tmp/a\"b\n")).debug(), "\"/tmp/a\\\"b\\n\"");
  EXPECT_EQ(fmt::format("{}", SocketAddr(path("/x"))), "/x");
}

TEST(UnixSocketAddr, PathLimit) {
  const std::string at_limit(107, 'p');
  auto ok = UnixSocketAddr::from_path(at_limit);
  ASSERT_TRUE(ok);
  // 109 is the 2 bytes before sun_path plus 107 path bytes; the terminator is not counted.
  EXPECT_EQ(ok->socket_length(), 109u);
  EXPECT_EQ(ok->family(), AF_UNIX);
  EXPECT_EQ(ok->as_path(), at_limit);

  auto too_long = UnixSocketAddr::from_path(std::string(108, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "Address is too long: 108 > 107");
  EXPECT_EQ(too_long.error().provided, 108u);
  EXPECT_EQ(too_long.error().expected, 107u);
  EXPECT_EQ(UnixSocketAddr::from_path(std::string(120, 'p')).error().message, "Address is too long: 120 > 107");
  EXPECT_EQ(uds::too_long("ab").debug(), "TooLong { provided: 2, expected: 107, path: \"ab\" }");

  // An empty path is no error: it gives the unnamed address, whose length covers just the 2 bytes
  // of the family.
  auto empty = UnixSocketAddr::from_path("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_unnamed());
  EXPECT_EQ(empty->socket_length(), 2u);
  EXPECT_FALSE(empty->as_path());
}

TEST(UnixSocketAddr, FromSystemAddress) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, "/run/app.sock");
  // This length does count the terminator: 13 characters and the null byte make 14. The null must
  // not show up in the path read back.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 14);
  auto named = SocketAddr::try_from(sa, len);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->to_string(), "/run/app.sock");

  // An unbound client reports only the family.
  auto unnamed = SocketAddr::try_from(sa, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path)));
  // sun_path still holds the earlier text, so it is the length alone that makes this address
  // unnamed.
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->to_string(), "[unnamed]");

  // An abstract name has no path.
  sockaddr_un abs{};
  abs.sun_family = AF_UNIX;
  // memcpy is needed because the name starts with a null byte, where strcpy would stop; 7 is that
  // byte plus the six letters.
  std::memcpy(abs.sun_path, "\0hidden", 7);
  auto abstract = SocketAddr::try_from(abs, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 7));
  ASSERT_TRUE(abstract);
  EXPECT_EQ(abstract->to_string(), "[unnamed]");

  // A full 108-byte path area without a terminator is one byte too long.
  sockaddr_un full{};
  full.sun_family = AF_UNIX;
  std::memset(full.sun_path, 'x', sizeof full.sun_path);
  auto refused = SocketAddr::try_from(full, static_cast<socklen_t>(sizeof full));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Address is too long: 108 > 107");
}

TEST(UnixSocketAddr, Ordering) {
  EXPECT_LT(UnixSocketAddr(), path("/a"));
  EXPECT_LT(UnixSocketAddr(), path("a"));
  EXPECT_EQ(UnixSocketAddr(), UnixSocketAddr());
  // Repeated slashes, a trailing slash and an inner "." do not count, so addresses made from
  // different texts can be equal.
  EXPECT_EQ(path("a//b"), path("a/b"));
  EXPECT_EQ(path("a/./b/"), path("a/b"));
  EXPECT_EQ(path("/tmp/"), path("/tmp"));
  EXPECT_NE(path("./a"), path("a"));  // a leading "." is a component of its own
  EXPECT_NE(path("/a"), path("a"));
  EXPECT_LT(path("/z"), path("a"));  // the root sorts before any name
  EXPECT_LT(path("/a/b"), path("/a/b/c"));
  EXPECT_LT(path("/a/b"), path("/a/c"));
  EXPECT_LT(path("/a/b/c"), path("/a/bb"));  // component-wise, not byte-wise
  EXPECT_LT(path("a/../b"), path("a/b"));    // ".." before a name

  std::vector<UnixSocketAddr> v{path("/b"), UnixSocketAddr(), path("/a/z"), path("/a")};
  std::sort(v.begin(), v.end());
  EXPECT_TRUE(v[0].is_unnamed());
  EXPECT_EQ(v[1].as_path(), "/a");
  EXPECT_EQ(v[2].as_path(), "/a/z");
  EXPECT_EQ(v[3].as_path(), "/b");
}

// Integers are little-endian: a 4-byte variant index, then for TCP a 4-byte IP family, the octets
// and a 2-byte port, so 5432 = 0x1538 ends in 38 15. A Unix address has a 1-byte option tag
// instead, followed when it is 1 by an 8-byte length (0b for the 11 bytes of /tmp/s.sock) and the
// path.
TEST(SocketAddrBinary, Examples) {
  EXPECT_EQ(encoded(*IpSocketAddr::parse("127.0.0.1:5432")), hex("00 00 00 00 00 00 00 00 7f 00 00 01 38 15"));
  EXPECT_EQ(encoded(UnixSocketAddr()), hex("01 00 00 00 00"));
  auto unix_bytes = hex("01 00 00 00 01 0b 00 00 00 00 00 00 00");
  for (char c : std::string("/tmp/s.sock")) unix_bytes.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(encoded(path("/tmp/s.sock")), unix_bytes);
  const auto v6 = encoded(*IpSocketAddr::parse("[::1]:5432"));
  // 4 + 4 + 16 + 2 bytes, which puts the last octet at index 23 and the port at 24 and 25.
  ASSERT_EQ(v6.size(), 26u);
  EXPECT_EQ(std::vector<std::uint8_t>(v6.begin(), v6.begin() + 8), hex("00 00 00 00 01 00 00 00"));
  EXPECT_EQ(v6[23], 1);
  EXPECT_EQ(v6[24], 0x38);
  EXPECT_EQ(v6[25], 0x15);
}

TEST(SocketAddrBinary, RoundTrip) {
  const SocketAddr cases[] = {
      *IpSocketAddr::parse("10.1.2.3:65535"),
      *IpSocketAddr::parse("[2001:db8::7]:1"),
      UnixSocketAddr(),
      path("/var/run/postgresql/.s.PGSQL.5432"),
      path(std::string(107, 'q')),
  };
  for (const auto& a : cases) {
    const auto bytes = encoded(a);
    base::bincode::Decoder d(bytes);
    auto back = decode(d);
    ASSERT_TRUE(back) << a.to_string();
    EXPECT_EQ(*back, a) << a.to_string();
    // Decoding must use up exactly what encoding wrote, or a value stored after the address would
    // be read from the wrong place.
    EXPECT_TRUE(d.at_end());
  }
  // Flow information and scope id are not carried.
  auto scoped = IpSocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5432, 7, 3);
  const auto bytes = encoded(scoped);
  base::bincode::Decoder d(bytes);
  auto back = decode(d);
  ASSERT_TRUE(back && back->tcp());
  EXPECT_EQ(back->tcp()->flowinfo, 0u);
  EXPECT_EQ(back->tcp()->scope_id, 0u);
  EXPECT_EQ(back->tcp()->octets, scoped.octets);
}

TEST(SocketAddrBinary, EncodeRefusesNonUtf8Path) {
  std::vector<std::uint8_t> out;
  base::bincode::Encoder e(out);
  auto r = encode(path("/tmp/\xff"), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  // The path is checked before the variant index is written, so a refusal leaves no partial record
  // in the buffer.
  EXPECT_TRUE(out.empty());
}

TEST(SocketAddrBinary, DecodeRefusals) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // 0x6c is 108: the announced length matches the bytes that follow, so the refusal comes from the
  // address limit and not from the decoder running out of input.
  std::vector<std::uint8_t> long_path = hex("01 00 00 00 01 6c 00 00 00 00 00 00 00");
  long_path.resize(long_path.size() + 108, 'p');
  // In the lying length, seven ff bytes and 7f read as 2^63 - 1, which is held against the single
  // byte left.
  const Case cases[] = {
      {"variant 2", hex("02 00 00 00"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"ip family 2", hex("00 00 00 00 02 00 00 00"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"short ipv4", hex("00 00 00 00 00 00 00 00 7f 00"), "unexpected end of input"},
      {"missing port", hex("00 00 00 00 00 00 00 00 7f 00 00 01 38"), "unexpected end of input"},
      {"short ipv6", hex("00 00 00 00 01 00 00 00 00 00"), "unexpected end of input"},
      {"empty", {}, "unexpected end of input"},
      {"bad option tag", hex("01 00 00 00 02"), "invalid value: integer `2`, expected option tag 0 <= i < 2"},
      {"path too long", long_path, "Address is too long: 108 > 107"},
      {"lying path length", hex("01 00 00 00 01 ff ff ff ff ff ff ff 7f 2f"),
       "length 9223372036854775807 exceeds the 1 bytes that remain"},
      {"path not utf-8", hex("01 00 00 00 01 01 00 00 00 00 00 00 00 ff"), "invalid UTF-8 in text"},
  };
  for (const auto& c : cases) {
    base::bincode::Decoder d(c.bytes);
    auto r = decode(d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // An empty path reads as the unnamed address.
  const auto empty_path = hex("01 00 00 00 01 00 00 00 00 00 00 00 00");
  base::bincode::Decoder d(empty_path);
  auto r = decode(d);
  // Encoding the unnamed address gives the shorter form with tag 0, so two byte sequences decode
  // to the same address.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_string(), "[unnamed]");
}

TEST(IpSocketAddr, SystemAddressRoundTrip) {
  for (const char* text : {"192.168.1.2:6432", "[2001:db8::1]:5432"}) {
    const auto a = *IpSocketAddr::parse(text);
    // With no initial value here, the way back can rely only on what to_sockaddr fills in and on
    // the length it returns.
    sockaddr_storage ss;
    const socklen_t len = a.to_sockaddr(ss);
    auto back = IpSocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, a) << text;
  }
  // The size is ample, so the refusal rests on the family.
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(IpSocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof ss));
}

}  // namespace
