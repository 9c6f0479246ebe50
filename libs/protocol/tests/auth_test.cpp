// Authentication requests, password and SASL messages.
#include <gtest/gtest.h>

#include "protocol/auth.hpp"
#include "protocol/password.hpp"
#include "protocol/sasl.hpp"
#include "test_support.hpp"

namespace {
using namespace std::string_literals;
using namespace protocol_test;
using namespace protocol::auth;

// Compares each request with its exact bytes, then parses these and writes the result again. The
// second comparison catches a payload lost in parsing even where the variant index still matches.
TEST(Authentication, WrittenBytes) {
  struct Case {
    const char* name;
    Authentication request;
    std::string bytes;
  };
  // The length field counts itself, the code and the payload, but not 'R'. MD5 has 4 + 4 + 4 = 12
  // (0x0c); a single SASL name has 4 + 4 + 14 + 1 = 23 (0x17), the last byte being the empty name
  // that closes the list. The s suffix keeps the embedded zero bytes, at which a plain literal
  // would be cut off.
  const Case cases[] = {
      {"Ok", Ok{}, "R\0\0\0\x08\0\0\0\0"s},
      {"MD5", MD5Password{{1, 2, 3, 4}}, "R\0\0\0\x0c\0\0\0\x05\x01\x02\x03\x04"s},
      {"SASL", SASL{{c_strings::CStr::literal("SCRAM-SHA-256")}}, "R\0\0\0\x17\0\0\0\x0aSCRAM-SHA-256\0\0"s},
      {"SASL two", SASL{{c_strings::CStr::literal("SCRAM-SHA-256"), c_strings::CStr::literal("SCRAM-SHA-256-PLUS")}},
       "R\0\0\0\x2a\0\0\0\x0aSCRAM-SHA-256\0SCRAM-SHA-256-PLUS\0\0"s},
      {"SASLContinue", SASLContinue{owned("r=abc")}, "R\0\0\0\x0d\0\0\0\x0br=abc"s},
      {"SASLFinal", SASLFinal{owned("v=x")}, "R\0\0\0\x0b\0\0\0\x0cv=x"s},
      {"SSPI has code 9", SSPI{}, "R\0\0\0\x08\0\0\0\x09"s},
      {"GSSContinue has code 8", GSSContinue{}, "R\0\0\0\x08\0\0\0\x08"s},
  };
  for (const auto& c : cases) {
    auto [out, n] = written(64, [&](base::Cursor& cur) { return c.request.write_to(cur); });
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
    EXPECT_EQ(*n, c.bytes.size()) << c.name;
    // The 9 bytes outside the payload are the type byte, the length field and the code.
    EXPECT_EQ(c.request.payload_length() + 9, c.bytes.size()) << c.name;
    // What is written parses back to the same request.
    const std::string body = out.substr(5);
    // body is a named string because the parsed request can refer to its bytes, and back is
    // written again below.
    auto back = Authentication::parse(bytes(body));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->value.index(), c.request.value.index()) << c.name;
    auto [again, m] = written(64, [&](base::Cursor& cur) { return back->write_to(cur); });
    EXPECT_EQ(again, c.bytes) << c.name;
  }
  // Ok takes 9 bytes, so a buffer of 8 must fail.
  auto [partial, full] = written(8, [](base::Cursor& cur) { return Authentication(Ok{}).write_to(cur); });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "failed to write whole buffer");
}

TEST(Authentication, ParseCases) {
  EXPECT_TRUE(Authentication::parse(bytes("\0\0\0\0"s))->get_if<Ok>());
  // Bytes after the code are ignored for a kind that has no payload.
  EXPECT_TRUE(Authentication::parse(bytes("\0\0\0\x03trailing"s))->get_if<CleartextPassword>());
  // Only four salt bytes are taken; the fifth, 0xee, is surplus.
  auto md5 = Authentication::parse(bytes("\0\0\0\x05\xaa\xbb\xcc\xdd\xee"s));
  ASSERT_TRUE(md5 && md5->get_if<MD5Password>());
  EXPECT_EQ(md5->get_if<MD5Password>()->salt, (std::array<std::uint8_t, 4>{0xaa, 0xbb, 0xcc, 0xdd}));

  // The empty name after the second mechanism closes the list, so "ignored" is not read as a
  // third.
  const std::string sasl_body = "\0\0\0\x0aSCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0ignored"s;
  auto sasl = Authentication::parse(bytes(sasl_body));
  ASSERT_TRUE(sasl && sasl->get_if<SASL>());
  const auto& names = sasl->get_if<SASL>()->mechanisms;
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].get().view(), "SCRAM-SHA-256-PLUS");
  EXPECT_EQ(names[1].get().view(), "SCRAM-SHA-256");
  // A lone zero byte is a valid empty list; without it the body is rejected, as the last case
  // below shows.
  const std::string empty_body = "\0\0\0\x0a\0"s;
  auto empty_list = Authentication::parse(bytes(empty_body));
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(empty_list->get_if<SASL>()->mechanisms.empty());

  struct Bad {
    std::string body;
    std::string chain;
  };
  // The first case has only three of the four salt bytes. The code is read as signed, so four 0xff
  // bytes are reported as -1. The SASL cases lack, in turn, the closing empty name, the name's own
  // terminator and everything after the code.
  const Bad bad[] = {
      {"\0\0\0\x05\1\2\3"s, "Can't fetch another 4 bytes from a given buffer"},
      {"\0\0\0\x04"s, "Unknown authentication kind 4"},
      {"\xff\xff\xff\xff"s, "Unknown authentication kind -1"},
      {"\0\0"s, "Reading kind I/O\nCaused by:\n  -> failed to fill whole buffer"},
      {"\0\0\0\x0aSCRAM-SHA-256\0"s, "Unterminated name of a SASL authentication mechanism"},
      {"\0\0\0\x0aSCRAM"s, "Unterminated name of a SASL authentication mechanism"},
      {"\0\0\0\x0a"s, "Unterminated name of a SASL authentication mechanism"},
  };
  for (const auto& b : bad) {
    auto r = Authentication::parse(bytes(b.body));
    ASSERT_FALSE(r) << b.chain;
    EXPECT_EQ(base::chain_form(r.error()), b.chain);
  }
}

TEST(Authentication, IntoStaticOutlivesTheBody) {
  std::string body = "\0\0\0\x0aSCRAM-SHA-256\0\0"s;
  auto borrowed = Authentication::parse(bytes(body));
  ASSERT_TRUE(borrowed);
  const Authentication owned = borrowed->into_static();
  std::string cont = "\0\0\0\x0bserver-first"s;
  const Authentication cont_owned = Authentication::parse(bytes(cont))->into_static();
  // Overwriting the bodies, rather than letting them go out of scope, makes a view that still
  // pointed into them read X's and fail the comparisons below.
  body.assign(body.size(), 'X');
  cont.assign(cont.size(), 'X');
  EXPECT_EQ(owned.get_if<SASL>()->mechanisms.at(0).get().view(), "SCRAM-SHA-256");
  EXPECT_EQ(text(cont_owned.get_if<SASLContinue>()->data.get()), "server-first");
  EXPECT_EQ(cont_owned.name(), "SASLContinue");
  EXPECT_EQ(cont_owned.code(), 11);
}

TEST(PasswordMessage, Md5FormAndMessage) {
  using protocol::password::PasswordMessage;
  const std::array<std::uint8_t, 4> salt{0x01, 0x02, 0x03, 0x04};
  // Computed independently: md5(hex(md5("secret" "alice")) + salt).
  const auto m = PasswordMessage::with_md5(bytes("alice"), bytes("secret"), salt);
  const std::string pw = text(m.password());
  ASSERT_EQ(pw.size(), 36u);
  EXPECT_EQ(pw, "md598a0412b9c31436fc53776e863350083\0"s);
  auto same = PasswordMessage::with_md5(bytes("alice"), bytes("secret"), salt);
  EXPECT_EQ(text(same.password()), pw);
  // Only the last salt byte differs, so a different result shows that the salt enters the hash.
  auto other_salt = PasswordMessage::with_md5(bytes("alice"), bytes("secret"), {0x01, 0x02, 0x03, 0x05});
  EXPECT_EQ(text(other_salt.password()).substr(0, 3), "md5");
  EXPECT_NE(text(other_salt.password()), pw);

  // The prefix is dropped but the terminator stays, which leaves 33 of the 36 bytes.
  auto digits = m.md5_password();
  ASSERT_TRUE(digits);
  EXPECT_EQ(text(*digits), pw.substr(3));
  EXPECT_FALSE(PasswordMessage(protocol::MaybeOwnedBytes(bytes("plain\0"s))).md5_password());
  // Shorter than the prefix, so the size must be checked before the characters are.
  EXPECT_FALSE(PasswordMessage(protocol::MaybeOwnedBytes(bytes("md"s))).md5_password());

  auto [out, n] = written(64, [&](base::Cursor& c) { return m.write_to(c); });
  ASSERT_TRUE(n);
  // 1 type byte + 4 length bytes + 36 password bytes make 41; the length field leaves out the type
  // byte and holds 40 (0x28).
  EXPECT_EQ(*n, 41u);
  EXPECT_EQ(out, "p\0\0\0\x28"s + pw);
  // One byte less than the message needs.
  auto [partial, full] = written(40, [&](base::Cursor& c) { return m.write_to(c); });
  EXPECT_FALSE(full);
}

TEST(Sasl, InitialResponseRoundTrip) {
  using protocol::sasl::SASLInitialResponse;
  const SASLInitialResponse with{c_strings::CStr::literal("SCRAM-SHA-256"),
                                 owned("n,,n=,r=abc")};
  auto [out, n] = written(64, [&](base::Cursor& c) { return with.write_to(c); });
  ASSERT_TRUE(n);
  // 0x21 is 33: 4 for the length, 14 for the terminated name, 4 for the data length and 11 for the
  // data.
  EXPECT_EQ(out, "p\0\0\0\x21SCRAM-SHA-256\0\0\0\0\x0bn,,n=,r=abc"s);
  EXPECT_EQ(*n, out.size());
  const std::string body = out.substr(5);
  auto back = SASLInitialResponse::parse(bytes(body));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mechanism.get().view(), "SCRAM-SHA-256");
  ASSERT_TRUE(back->data);
  EXPECT_EQ(text(back->data->get()), "n,,n=,r=abc");

  // Absent data is written as length -1, four 0xff bytes, and must come back as absent rather than
  // empty. The message length is 4 + 14 + 4 = 22 (0x16).
  const SASLInitialResponse without{c_strings::CStr::literal("SCRAM-SHA-256"), std::nullopt};
  auto [out2, n2] = written(64, [&](base::Cursor& c) { return without.write_to(c); });
  ASSERT_TRUE(n2);
  EXPECT_EQ(out2, "p\0\0\0\x16SCRAM-SHA-256\0\xff\xff\xff\xff"s);
  const std::string body2 = out2.substr(5);
  auto back2 = SASLInitialResponse::parse(bytes(body2));
  ASSERT_TRUE(back2);
  EXPECT_FALSE(back2->data);
}

TEST(Sasl, InitialResponseParseErrors) {
  using protocol::sasl::SASLInitialResponse;
  struct Case {
    std::string body;
    std::string chain;
  };
  // Of the negative lengths only -1 has a meaning, so -2 is an error. The largest positive length
  // must fail against the bytes present. The literal is split before "abcd" because those letters
  // would otherwise be read as more digits of the \x escape.
  const Case cases[] = {
      {"SCRAM"s, "Unterminated authentication mechanism name"},
      {"SCRAM\0\0\0"s, "Unable to read the initial response length\nCaused by:\n  -> failed to fill whole buffer"},
      {"SCRAM\0\xff\xff\xff\xfe"s, "Invalid response length -2"},
      {"SCRAM\0\0\0\0\x0a" "abcd"s, "Initial response too short: expected 10 bytes, but got 4 bytes"},
      {"SCRAM\0\x7f\xff\xff\xff"s, "Initial response too short: expected 2147483647 bytes, but got 0 bytes"},
  };
  for (const auto& c : cases) {
    auto r = SASLInitialResponse::parse(bytes(c.body));
    ASSERT_FALSE(r) << c.chain;
    EXPECT_EQ(base::chain_form(r.error()), c.chain);
  }
  // Bytes after the data are ignored.
  const std::string trailing = "M\0\0\0\0\x02xyz"s;
  auto ok = SASLInitialResponse::parse(bytes(trailing));
  ASSERT_TRUE(ok && ok->data);
  EXPECT_EQ(text(ok->data->get()), "xy");
}

TEST(Sasl, ResponseBytes) {
  const protocol::sasl::SASLResponse r{owned("c=biws,r=x,p=y")};
  auto [out, n] = written(64, [&](base::Cursor& c) { return r.write_to(c); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 19u);
  // 0x12 is 18, the 4 length bytes plus 14 of data; the type byte brings the total to 19. The
  // split literal keeps the c out of the \x escape.
  EXPECT_EQ(out, "p\0\0\0\x12" "c=biws,r=x,p=y"s);
}

}  // namespace
