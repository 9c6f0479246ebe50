/*
 * Checks the base64 codec in both directions and pins how strict its decoder is. Known pairs are
 * encoded and decoded back, malformed text must fail with an exact error kind, and decoding into a
 * fixed buffer must refuse text that does not fit.
 */
#include "scram_sha_256/common/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

namespace b64 = scram_sha_256::common::base64;
using Kind = b64::DecodeErrorKind;

std::string decode_text(std::string_view text) {
  auto raw = b64::decode(text);
  // GoogleTest evaluates the streamed operands only on failure, so error() is not touched when
  // decoding worked.
  EXPECT_TRUE(raw.has_value()) << text << ": " << raw.error().message;
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [raw, text] : cases) {
    // The leading "x" shows that encode_append adds to the string and does not overwrite it.
    std::string out = "x";
    b64::encode_append(raw, out);
    EXPECT_EQ(out, "x" + std::string(text));
    EXPECT_EQ(decode_text(text), raw);
  }
  // Every byte value survives, including "+" and "/" in the text.
  std::array<std::uint8_t, 256> all;
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = b64::encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  auto back = b64::decode(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->begin(), back->end(), all.begin(), all.end()));
}

TEST(Base64, RefusesWhatALenientDecoderWouldAccept) {
  // The kinds also fix which complaint wins: "Zm9v\n" has five characters and fails on length, not
  // on its newline. In "Zh==" the h is 33, binary 100001; its low four bits belong to no output
  // byte and must be zero.
  const std::pair<std::string_view, Kind> cases[] = {
      {"Zg", Kind::InvalidLength},           // padding left out
      {"Zm9vY", Kind::InvalidLength},
      {"Zh==", Kind::InvalidLastSymbol},     // same byte as "Zg==", non-zero unused bits
      {"Zm9=", Kind::InvalidLastSymbol},
      {"Z===", Kind::InvalidPadding},
      {"====", Kind::InvalidPadding},
      {"Zg=a", Kind::InvalidByte},           // "=" inside a group
      {"Zg==Zg==", Kind::InvalidByte},       // padding before the end
      {"Zm-v", Kind::InvalidByte},           // URL-safe alphabet
      {"Zm_v", Kind::InvalidByte},
      {"Zm9v\n", Kind::InvalidLength},
      {"Zm 9", Kind::InvalidByte},
  };
  for (const auto& [text, kind] : cases) {
    auto r = b64::decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, kind) << text << ": " << r.error().message;
  }
  EXPECT_EQ(b64::decode("Zm-v").error().message, "Invalid byte 45, offset 2");
}

TEST(Base64, RefusesTextLargerThanTheAreaBeforeDecoding) {
  std::array<std::uint8_t, 3> area;
  EXPECT_EQ(b64::decode_into("Zm9v", area).value(), 3u);
  // Eight characters with two pads decode to four bytes, "foob", one more than the area holds.
  auto r = b64::decode_into("Zm9vYg==", area);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::OutputTooSmall);
}

}  // namespace
