/*
 * Checks the attribute layer of the SCRAM messages: parsing and writing single attributes, name
 * escaping, splitting a message at commas, the GS2 flag and the channel binding value. Many tests
 * run a table of inputs through one parser and compare the kind and the exact message text, so
 * rewording an error breaks them. Several pairs of tests pin down where a check happens: some
 * values are accepted by parse and refused only by decode. The tests share no state and can run in
 * any order.
 */
#include "scram_sha_256/common/attribute.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace scram_sha_256::common;

std::string written(const Attribute& a) {
  std::string out;
  a.write(out);
  return out;
}

// ---- single attributes ------------------------------------------------------

TEST(AttributeParse, ErrorsWithTheirTexts) {
  // message is compared in full, and cause with the message of the error's source.
  struct Case {
    std::string_view text;
    ParseErrorKind kind;
    std::string_view message;
    std::string_view cause;  // empty: no cause
  };
  // The rows sit at the edges of the rules. Byte E9 as a name is shown as code point U+00E9, hence
  // C3 A9 in the text. 4294967296 is 2^32, one more than 32 bits hold. Proof texts of 43 and 45
  // characters lie on either side of the required 44. The cut-off E2 82 yields one replacement
  // character for both bytes, and its cause says incomplete, not invalid.
  const Case cases[] = {
      {"", ParseErrorKind::AttributeNameMissing, "Attribute name is missing", ""},
      {"x=1", ParseErrorKind::UnknownName, "Unknown attribute name 'x'", ""},
      {"\xe9=1", ParseErrorKind::UnknownName, "Unknown attribute name '\xc3\xa9'", ""},
      {"'=1", ParseErrorKind::UnknownName, "Unknown attribute name '\\''", ""},
      {"\n=1", ParseErrorKind::UnknownName, "Unknown attribute name '\\n'", ""},
      {"r", ParseErrorKind::MissingEqualSign, "The equal sign is missing for the attribute 'r'", ""},
      {"rX", ParseErrorKind::MissingEqualSign, "The equal sign is missing for the attribute 'r'", ""},
      {"n=a=2cb", ParseErrorKind::DecodeValue, "Unable to decode an attribute 'n' value",
       "Unknown escape sequence \"2c\""},
      {"a=ab=", ParseErrorKind::DecodeValue, "Unable to decode an attribute 'a' value",
       "Missing characters after an escape '='"},
      {"n=ab=2", ParseErrorKind::DecodeValue, "Unable to decode an attribute 'n' value",
       "Missing characters after an escape '='"},
      {"i=", ParseErrorKind::IterationsInvalidNumber, "Invalid number for iterations count: ",
       "cannot parse integer from empty string"},
      {"i=-1", ParseErrorKind::IterationsInvalidNumber, "Invalid number for iterations count: -1",
       "invalid digit found in string"},
      {"i=+", ParseErrorKind::IterationsInvalidNumber, "Invalid number for iterations count: +",
       "invalid digit found in string"},
      {"i=4294967296", ParseErrorKind::IterationsInvalidNumber, "Invalid number for iterations count: 4294967296",
       "number too large to fit in target type"},
      {"i=40 96", ParseErrorKind::IterationsInvalidNumber, "Invalid number for iterations count: 40 96",
       "invalid digit found in string"},
      {"i=4\xff", ParseErrorKind::NonUtf8Iterations, "Non-UTF8 iterations count \"4\xef\xbf\xbd\"",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"i=4\xe2\x82", ParseErrorKind::NonUtf8Iterations, "Non-UTF8 iterations count \"4\xef\xbf\xbd\"",
       "incomplete utf-8 byte sequence from index 1"},
      {"p=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ParseErrorKind::ParseProof, "Malformed proof",
       "Invalid proof length 43"},
      {"p=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", ParseErrorKind::ParseProof, "Malformed proof",
       "Invalid proof length 45"},
      {"v=", ParseErrorKind::ParseVerifier, "Malformed verifier", "Invalid verifier length 0"},
  };
  for (const Case& c : cases) {
    auto r = Attribute::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    if (c.cause.empty()) {
      // A row without a cause demands that there be no source at all, not just an empty one.
      EXPECT_EQ(r.error().source, nullptr) << c.text;
    } else {
      // Must be an ASSERT, because the next line dereferences the source.
      ASSERT_NE(r.error().source, nullptr) << c.text;
      EXPECT_EQ(r.error().source->message, c.cause) << c.text;
    }
  }
}

// A value without escapes stays a view into the input, so that text must outlive the attribute;
// the string literals here do. Once an escape has been decoded the value differs from the input
// and has to be owned.
TEST(AttributeParse, ValuesBorrowUnlessDecodingChangesThem) {
  auto plain = Attribute::parse("n=alice");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->as_name()->view(), "alice");
  EXPECT_TRUE(plain->as_name()->is_borrowed());

  auto escaped = Attribute::parse("n=a=2Cb=3Dc");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->as_name()->view(), "a,b=c");
  EXPECT_FALSE(escaped->as_name()->is_borrowed());
  // Writing puts the escapes back, so the decoded "a,b=c" returns to its wire form.
  EXPECT_EQ(written(*escaped), "n=a=2Cb=3Dc");

  auto authz = Attribute::parse("a=bob");
  ASSERT_TRUE(authz);
  EXPECT_EQ(authz->kind(), AttributeKind::AuthorizationIdentity);
  EXPECT_EQ(authz->as_authorization_identity()->view(), "bob");

  // An empty nonce is no error at this level, unlike an empty iteration count.
  auto empty_nonce = Attribute::parse("r=");
  ASSERT_TRUE(empty_nonce);
  EXPECT_EQ(empty_nonce->as_random()->view(), "");

  // This name is accepted even without an equal sign, whereas "r" and "rX" are refused for lacking
  // one.
  for (std::string_view m : {"m", "mfoo", "m=1"}) {
    auto r = Attribute::parse(m);
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->kind(), AttributeKind::Reserved) << m;
  }

  auto salt = Attribute::parse("s=not base64 at all");  // checked only when used
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->as_salt()->text(), "not base64 at all");
  EXPECT_FALSE(salt->as_salt()->decode().has_value());

  // The text is kept in base64 form here; ChannelBinding::parse does the decoding.
  auto cbind = Attribute::parse("c=biws");
  ASSERT_TRUE(cbind);
  EXPECT_EQ(cbind->as_channel_binding()->text(), "biws");
}

TEST(AttributeParse, IterationCounts) {
  // A plus sign, leading zeros and zero itself are accepted. 4294967295 is 2^32 - 1, the largest
  // value that fits; the next number up is in the error table above.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"i=4096", 4096}, {"i=+4096", 4096}, {"i=0", 0}, {"i=4294967295", 4294967295u}, {"i=0004096", 4096},
  };
  for (const auto& [text, n] : cases) {
    auto r = Attribute::parse(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r->as_iterations(), n) << text;
  }
  // Written counts are plain decimal at both ends of the range.
  EXPECT_EQ(written(Attribute::iterations(4294967295u)), "i=4294967295");
  EXPECT_EQ(written(Attribute::iterations(0)), "i=0");
}

TEST(AttributeParse, ProofsAndVerifiersAreCheckedOnlyWhenDecoded) {
  // 32 bytes take 44 base64 characters, so this text passes the length check in parse. The
  // asterisk is outside the base64 alphabet, so decode is the step that fails.
  const std::string not_base64(44, '*');
  auto p = Attribute::parse("p=" + not_base64);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->as_client_proof()->base64(), not_base64);
  EXPECT_FALSE(p->as_client_proof()->decode().has_value());

  auto v = Attribute::parse("v=" + not_base64);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->as_server_signature()->decode().has_value());
}

TEST(ProofConversions, ThirtyTwoBytesExactly) {
  // 32 bytes are 256 bits, which need 43 characters of six bits plus one padding sign, 44 in all.
  const ClientProof zeros;
  const Proof text = Proof::from(zeros);
  EXPECT_EQ(text.base64(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  auto back = text.decode();
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == zeros);

  // 31 and 33 bytes: well-formed base64 of the wrong length.
  for (std::string_view wrong : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    // Both texts are 44 characters long, so parse cannot tell them from a good proof. Two padding
    // signs mean 31 bytes, one means 32 and none means 33.
    auto proof = Proof::parse(wrong);
    ASSERT_TRUE(proof) << wrong;
    auto decoded = proof->decode();
    ASSERT_FALSE(decoded) << wrong;
    // The kind shows that the refusal is about the decoded size and not about a bad character.
    EXPECT_EQ(decoded.error().kind, base64::DecodeErrorKind::InvalidDecodedLength) << wrong;
    auto verifier = Verifier::parse(wrong);
    ASSERT_TRUE(verifier);
    EXPECT_FALSE(verifier->decode().has_value());
  }
}

TEST(ServerErrors, KnownNamesExactlyAndExtensionsVerbatim) {
  auto known = Attribute::parse("e=invalid-proof");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->as_server_error()->kind(), ServerErrorKind::InvalidProof);
  EXPECT_EQ(known->as_server_error()->display(), "Invalid client proof");

  // Names are matched with their case, so "Invalid-Proof" counts as an extension. substr(2) drops
  // the "e=" to leave the bare value, which must come back unchanged.
  for (std::string_view ext : {"e=Invalid-Proof", "e=something-new"}) {
    auto r = Attribute::parse(ext);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_server_error()->kind(), ServerErrorKind::ServerErrorValueExt);
    EXPECT_EQ(r->as_server_error()->display(), ext.substr(2));
    EXPECT_EQ(written(*r), ext);
  }
  // A byte that is not UTF-8 is shown as U+FFFD, so the display text is valid UTF-8 even when the
  // input is not.
  EXPECT_EQ(ServerError::parse("bad\xff").display(), "bad\xef\xbf\xbd");

  // Every name writes back as it is read.
  for (int i = 0; i <= static_cast<int>(ServerErrorKind::OtherError); ++i) {
    // The cast walks the numbers from 0 up to OtherError, so a kind placed after OtherError would
    // not be visited here.
    const ServerError e(static_cast<ServerErrorKind>(i));
    EXPECT_EQ(ServerError::parse(e.text()), e);
  }
  // The loop would accept a misspelt name as long as reading and writing agreed on it; this line
  // fixes one actual spelling.
  EXPECT_EQ(ServerError(ServerErrorKind::ServerDoesSupportChannelBinding).text(), "server-does-support-channel-binding");
}

// ---- saslname ---------------------------------------------------------------

TEST(Saslname, EscapesOnlyCommaAndEqualSign) {
  // The comma separates attributes and the equal sign starts an escape, so these two must be
  // encoded: =2C and =3D. A string with neither is borrowed, not copied.
  EXPECT_EQ(encode_string("a,b=c").view(), "a=2Cb=3Dc");
  EXPECT_TRUE(encode_string("plain").is_borrowed());
  EXPECT_EQ(decode_string("=2C=3D=2C").value().view(), ",=,");
  EXPECT_EQ(decode_string("x,y").value().view(), "x,y");  // only "=" is looked at
  EXPECT_TRUE(decode_string("plain").value().is_borrowed());
  // The first equal sign takes the next two characters as its code, which are "=3", and the error
  // quotes just those. The valid "=3D" that starts one place later is not tried.
  auto bad = decode_string("a==3D");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Unknown escape sequence \"=3\"");
}

// ---- message splitting --------------------------------------------------------

TEST(Attributes, SplitsAtCommas) {
  // Two commas in a row enclose an empty piece, which is reported as an attribute without a name.
  // The error does not stop the iteration: the salt after it is still delivered.
  Attributes it("r=x,,s=y");
  auto a = it.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->kind(), AttributeKind::Random);
  auto b = it.next();
  ASSERT_TRUE(b && !*b);
  EXPECT_EQ(b->error().kind, ParseErrorKind::AttributeNameMissing);
  auto c = it.next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->kind(), AttributeKind::Salt);
  EXPECT_FALSE(it.next());

  // A comma at the very end adds no empty attribute, in contrast to one in the middle, and an
  // empty message holds no attributes at all.
  Attributes trailing("r=x,s=y,");
  EXPECT_TRUE(trailing.next());
  EXPECT_TRUE(trailing.next());
  EXPECT_FALSE(trailing.next());

  Attributes empty("");
  EXPECT_FALSE(empty.next());
}

TEST(Attributes, WriteSeparatesWithCommas) {
  // The expected text has commas only between attributes, with none at the end.
  const Attribute attrs[] = {
      Attribute::random(CowBytes::borrowed("abc")),
      Attribute::salt(Salt::borrowed("c2FsdA==")),
      Attribute::iterations(4096),
  };
  std::string out;
  write_attributes(attrs, out);
  EXPECT_EQ(out, "r=abc,s=c2FsdA==,i=4096");
  std::string none;
  // With no attributes nothing is written, not even a separator.
  write_attributes({}, none);
  EXPECT_EQ(none, "");
}

// ---- GS2 flag ----------------------------------------------------------------

TEST(GS2BindingFlagParse, Table) {
  using Flag = GS2BindingFlag;
  // These rows fix how much of the text counts: "nonsense" is read as "n", and characters after
  // the full binding name do not change the result.
  const std::pair<std::string_view, Flag> good[] = {
      {"n", Flag::no_binding()},
      {"nonsense", Flag::no_binding()},
      {"y", Flag::supports()},
      {"p=tls-server-end-point", Flag::required()},
      {"p=tls-server-end-point!x", Flag::required()},
  };
  for (const auto& [text, flag] : good) {
    auto r = Flag::parse(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, flag) << text;
  }
  using K = ParseGS2BindingFlagErrorKind;
  // The three "p" cases differ in how far the text gets. Without an equal sign the flag itself
  // counts as missing, with nothing after the sign the name is missing, and with another name the
  // binding is unknown.
  const std::tuple<std::string_view, K, std::string_view> bad[] = {
      {"", K::MissingGS2CbindFlag, "Missing `gs2-cbind-flag`"},
      {"p", K::MissingGS2CbindFlag, "Missing `gs2-cbind-flag`"},
      {"px", K::MissingGS2CbindFlag, "Missing `gs2-cbind-flag`"},
      {"p=", K::MissingCbName, "Missing `cb-name` after `p=`"},
      {"p=tls-unique", K::UnknownBindingName, "Unknown channel binding name \"tls-unique\""},
      {"z", K::UnknownGS2CbindFlag, "Unknown `gs2-cbind-flag` 'z'"},
  };
  for (const auto& [text, kind, message] : bad) {
    auto r = Flag::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(GS2BindingFlagParse, TextsAndDisplay) {
  // Each flag has two texts: the wire form made by write, and the wording for people made by
  // display, which the server uses when it reports a changed flag.
  const std::tuple<GS2BindingFlag, std::string_view, std::string_view> cases[] = {
      {GS2BindingFlag::no_binding(), "n", "no binding"},
      {GS2BindingFlag::supports(), "y", "client supports channel binding"},
      {GS2BindingFlag::required(), "p=tls-server-end-point", "required channel binding tls-server-end-point"},
  };
  for (const auto& [flag, text, display] : cases) {
    std::string out;
    flag.write(out);
    EXPECT_EQ(out, text);
    EXPECT_EQ(flag.display(), display);
  }
  EXPECT_FALSE(GS2BindingFlag::no_binding() == GS2BindingFlag::supports());
}

// ---- channel binding ------------------------------------------------------------

TEST(ChannelBindingParse, DecodedHeaders) {
  // authzid and data are optionals so that a row can tell an absent value from an empty one.
  struct Case {
    std::string_view text;
    GS2BindingFlag flag;
    std::optional<std::string> authzid;
    std::optional<std::string> data;
  };
  // "biws" is the bytes 6E 2C 2C, or "n,,". An empty "a=" gives an empty identity, not an absent
  // one. Bytes after the header are dropped unless the flag is required, and for a required flag
  // data is present even when empty, which lets the server dereference it without a test.
  const Case cases[] = {
      {"biws", GS2BindingFlag::no_binding(), std::nullopt, std::nullopt},                        // "n,,"
      {"eSws", GS2BindingFlag::supports(), std::nullopt, std::nullopt},                          // "y,,"
      {"bixhPWJvYiw=", GS2BindingFlag::no_binding(), "bob", std::nullopt},                       // "n,a=bob,"
      {"bixhPSw=", GS2BindingFlag::no_binding(), "", std::nullopt},                              // "n,a=,"
      {"biwsZXh0cmE=", GS2BindingFlag::no_binding(), std::nullopt, std::nullopt},                // "n,,extra"
      {"cD10bHMtc2VydmVyLWVuZC1wb2ludCws", GS2BindingFlag::required(), std::nullopt, ""},        // "p=tls-server-end-point,,"
      {"cD10bHMtc2VydmVyLWVuZC1wb2ludCwsAQL/", GS2BindingFlag::required(), std::nullopt, "\x01\x02\xff"},
  };
  for (const Case& c : cases) {
    auto r = ChannelBinding::borrowed(c.text).parse();
    // The streamed part runs only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->flag, c.flag) << c.text;
    EXPECT_EQ(r->authorization_identity, c.authzid) << c.text;
    EXPECT_EQ(r->data, c.data) << c.text;
  }
}

TEST(ChannelBindingParse, Errors) {
  using K = ParseChannelBindingErrorKind;
  // "biw" is "biw=" without its padding and fails at the base64 step, before the header is looked
  // at. The 1368 letters are well-formed base64 but would decode to 1026 bytes, more than the
  // limit tested below allows.
  const std::tuple<std::string, K, std::string_view> cases[] = {
      {"bixib2Is", K::AuthzIdWrong, "Authorization identity doesn't start with `a=`"},  // "n,bob,"
      {"bixhLA==", K::AuthzIdWrong, "Authorization identity doesn't start with `a=`"},  // "n,a,"
      {"biw=", K::MissingAuthzid, "Missing `authzid`"},                                  // "n,"
      {"bg==", K::MissingGS2CbindFlagBuffer, "Missing `gs2-cbind-flag`"},                // "n"
      {"eiws", K::ChannelBindingGS2Parse,
       "Unable to parse a `gs2-cbind-flag` in the channel binding attribute"},            // "z,,"
      {"biw", K::DecodeChannelBinding, "Unable to base64 decode the `channel-binding` data"},
      {std::string(1368, 'A'), K::DecodeChannelBinding, "Unable to base64 decode the `channel-binding` data"},
  };
  for (const auto& [text, kind, message] : cases) {
    auto r = ChannelBinding::borrowed(text).parse();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // Over the fixed area: refused without looking at the characters.
  auto big = ChannelBinding::borrowed(std::string(1365, '*')).parse();
  ASSERT_FALSE(big);
  // The text is also bad base64, so this cause shows that the size is checked before the
  // characters.
  EXPECT_EQ(big.error().source->message, "Output slice too small");
  // The largest text that fits decodes.
  std::string largest = "cD10bHMtc2VydmVyLWVuZC1wb2ludCws" + std::string(1364 - 32, 'A');
  // 1364 characters decode to 341 * 3 = 1023 bytes: the first 32 give the 24-byte header
  // "p=tls-server-end-point,,", and the other 1332 give 999 bytes of data.
  EXPECT_TRUE(ChannelBinding::borrowed(largest).parse().has_value());
}

TEST(ChannelBindingFrom, ClientValues) {
  // Runs the other way from the parse table and must give the same texts, since the server
  // compares what it decodes with the flag from the first message.
  EXPECT_EQ(ChannelBinding::from({GS2BindingFlag::no_binding(), std::nullopt, std::nullopt}).text(), "biws");
  EXPECT_EQ(ChannelBinding::from({GS2BindingFlag::supports(), std::nullopt, std::nullopt}).text(), "eSws");
  const std::string hash = "\x01\x02\xff";
  const auto required = ChannelBinding::from({GS2BindingFlag::required(), std::nullopt, hash});
  EXPECT_EQ(required.text(), "cD10bHMtc2VydmVyLWVuZC1wb2ludCwsAQL/");
  // Parsing the built value must return the same three bytes, including FF, which is not valid
  // UTF-8: the data is treated as raw bytes.
  auto back = required.parse();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, hash);
}

}  // namespace
