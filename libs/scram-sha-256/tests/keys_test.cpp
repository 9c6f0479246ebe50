/*
 * Checks the calculations beneath the SCRAM messages: password preparation, PBKDF2, HMAC, the
 * chain from salted password to proof and verifier, and nonce generation. Results are compared
 * with published vectors, or with OpenSSL called directly on the same bytes. The small helpers
 * turn text into byte spans and digests into hex, so that a mismatch is readable in the test
 * output. Random input is replaced by an injected source where the exact nonce matters.
 */
#include "scram_sha_256/common/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "scram_sha_256/common/attribute.hpp"
#include "scram_sha_256/common/augmented_salted_password.hpp"
#include "scram_sha_256/common/nonce.hpp"

namespace {

using namespace scram_sha_256::common;

// Views the caller's bytes without copying, so the text behind s must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t v : b) {
    // The high half of the byte comes first: 0xab gives digits 10 and 11, "ab".
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

// OpenSSL's own PBKDF2 over the bytes as given (no SASLprep).
std::string openssl_pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  // 32 bytes is one SHA-256 digest, the same length as the salted password it is compared with.
  std::array<std::uint8_t, 32> out;
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                              iterations, EVP_sha256(), 32, out.data()),
            1);
  return hex(out);
}

// The library's counterpart to openssl_pbkdf2 above, with the same hex output; this one applies
// SASLprep to the password first.
std::string derived(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  return hex(SaltedPassword::derive(password, bytes_of(salt), iterations).bytes());
}

TEST(SaltedPassword, Pbkdf2HmacSha256Vectors) {
  struct Case {
    std::string_view password, salt;
    std::uint32_t iterations;
    std::string_view hex;
  };
  const Case cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derived(c.password, c.salt, c.iterations), c.hex) << c.password << " " << c.iterations;
  }
}

TEST(SaltedPassword, AgreesWithOpenSslAcrossKeyLengthsAndCounts) {
  // A key longer than the 64-byte HMAC block is hashed first; an empty salt
  // and an empty password are legal.
  const std::string long_password(100, 'k');
  // 100 characters exceed the HMAC block and 64 fill it exactly, which covers both sides of that
  // limit. substr is taken from a string_view because std::string::substr would return a temporary
  // and leave the view dangling. The last salt starts with a zero byte, so its length of 4 must be
  // given.
  const std::tuple<std::string_view, std::string_view, int> cases[] = {
      {"pencil", "", 3}, {"", "salt", 7}, {long_password, "salt", 5}, {std::string_view(long_password).substr(0, 64), "s", 2},
      {"pencil", std::string_view("\x00\x01\x02\xff", 4), 1000},
  };
  for (const auto& [password, salt, iterations] : cases) {
    EXPECT_EQ(derived(password, salt, static_cast<std::uint32_t>(iterations)),
              openssl_pbkdf2(password, salt, iterations))
        << password.size() << " " << iterations;
  }
}

TEST(SaltedPassword, ZeroIterationsIsOne) {
  EXPECT_EQ(derived("pencil", "salt", 0), derived("pencil", "salt", 1));
  // Guards the line above: if the count were ignored altogether, zero and one would agree as well.
  EXPECT_NE(derived("pencil", "salt", 1), derived("pencil", "salt", 2));
}

TEST(SaslPrep, Rfc4013Examples) {
  // nullopt marks input that must be refused. The bidirectional row starts with an Arabic letter
  // and ends in the digit 1, while the rule wants such a string to end in a right-to-left
  // character too. "a\0b" needs its explicit length, or the view would stop at "a".
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"I\xc2\xadX", "IX"},              // soft hyphen mapped to nothing
      {"user", "user"},
      {"USER", "USER"},                  // case is kept
      {"\xc2\xaa", "a"},                 // NFKC
      {"\xe2\x85\xa8", "IX"},            // ROMAN NUMERAL NINE
      {"\x07", std::nullopt},            // prohibited character
      {"\xd8\xa7\x31", std::nullopt},    // bidirectional check
      {"a\xc2\xa0" "b", "a b"},          // non-ASCII space becomes a space
      {"\xff\xfe", std::nullopt},        // not UTF-8
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    // Compared before r is dereferenced, so a wrong refusal ends the test here.
    auto r = saslprep(in);
    ASSERT_EQ(r.has_value(), out.has_value()) << in;
    if (out) {
      EXPECT_EQ(r->view(), *out) << in;
    }
  }
}

TEST(SaltedPassword, PreparedWithSaslPrepOrUsedRaw) {
  // Both spellings must give one key, or a user could not log in after typing the same password in
  // another form.
  EXPECT_EQ(derived("I\xc2\xadX", "salt", 2), derived("IX", "salt", 2));
  EXPECT_EQ(derived("a\xc2\xa0" "b", "salt", 2), derived("a b", "salt", 2));
  // Refused by SASLprep, or not UTF-8: the raw bytes are the key.
  for (std::string_view raw : {std::string_view("\x07pw"), std::string_view("\xff\xfe"),
                               std::string_view("\xd8\xa7\x31"), std::string_view("a\0b", 3)}) {
    // OpenSSL gets the bytes untouched, so equality shows that the library fell back to them and
    // neither failed nor altered them. The raw text may not be printable, hence hex in the
    // message.
    EXPECT_EQ(derived(raw, "salt", 2), openssl_pbkdf2(raw, "salt", 2)) << hex(bytes_of(raw));
  }
}

TEST(Hmac, BuilderAndHelperAgreeWithOpenSsl) {
  std::array<std::uint8_t, 32> key;
  // The largest value is 31 * 7 = 217, so nothing wraps and all key bytes differ.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  std::array<std::uint8_t, 32> expected;
  unsigned int len = 0;
  // 10 is the length of "Client Key" without the terminating zero.
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>("Client Key"), 10, expected.data(), &len);
  EXPECT_EQ(hex(hmac(key, "Client Key")), hex(expected));

  // The builder over the three parts equals one HMAC over the AuthMessage.
  const std::string auth_message = "n=a=2Cb,r=cn,r=cnsn,s=c2FsdA==,i=4096,c=biws,r=cnsn";
  // The user "a,b" appears escaped as "a=2Cb", and commas join the three parts. The builder has to
  // add both by itself, since it is given the plain values.
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(auth_message.data()), auth_message.size(),
       expected.data(), &len);
  // Wraps the raw key without deriving anything, so builder and OpenSSL start from identical key
  // bytes.
  const ServerSignature sig = ServerSignature::builder(StoredKey(std::span<const std::uint8_t, 32>(key)))
                                  .client_first_message_bare("a,b", "cn")
                                  .server_first_message("cnsn", "c2FsdA==", 4096)
                                  .client_final_message_without_proof("biws", "cnsn");
  EXPECT_EQ(hex(sig.bytes()), hex(expected));
}

// RFC 7677 section 3: user "user", password "pencil".
TEST(KeySchedule, Rfc7677ProofAndServerSignature) {
  const std::string client_nonce = "rOprNGfwEbeRWgbNEkqO";
  const std::string nonce = client_nonce + "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  const Salt salt = Salt::borrowed("W22ZaJ0SNY7soEsUEjb6gQ==");
  const auto salted = SaltedPassword::derive("pencil", salt.decode().value(), 4096);
  // Two branches leave the salted password: client key and from it the stored key, which checks
  // the client, and the server key, which signs the server's answer.
  const auto client_key = ClientKey::derive(salted);
  const auto stored_key = StoredKey::derive(client_key);
  const auto server_key = ServerKey::derive(salted);

  const auto client_signature = ServerSignature::builder(stored_key)
                                    .client_first_message_bare("user", client_nonce)
                                    .server_first_message(nonce, salt.text(), 4096)
                                    .client_final_message_without_proof("biws", nonce);
  const auto proof = ClientProof::prove(client_key, client_signature);
  EXPECT_EQ(Proof::from(proof).base64(), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");

  // The same three parts as above under a different key. Client and server signature differ in
  // nothing else.
  const auto server_signature = ServerSignature::builder(server_key)
                                    .client_first_message_bare("user", client_nonce)
                                    .server_first_message(nonce, salt.text(), 4096)
                                    .client_final_message_without_proof("biws", nonce);
  EXPECT_EQ(Verifier::from(server_signature).base64(), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");

  // The server's check: proof XOR client signature hashes to the stored key,
  // and a single flipped bit breaks it.
  EXPECT_TRUE(StoredKey::derive(proof.client_key(client_signature)) == stored_key);
  std::array<std::uint8_t, 32> flipped;
  std::copy(proof.bytes().begin(), proof.bytes().end(), flipped.begin());
  // The flipped bit passes through the XOR into the recovered client key, whose hash then no
  // longer matches.
  flipped[31] ^= 0x01;
  const ClientProof bad{std::span<const std::uint8_t, 32>(flipped)};
  EXPECT_FALSE(StoredKey::derive(bad.client_key(client_signature)) == stored_key);
}

TEST(AugmentedSaltedPassword, CopiesShareOneValue) {
  const std::string raw_salt = "0123456789abcdef";
  const auto a = AugmentedSaltedPassword::create("pencil", bytes_of(raw_salt), 4096);
  const auto b = a;
  // Compares addresses, not contents: the copy must refer to the very same salt object.
  EXPECT_EQ(&a.salt(), &b.salt());
  EXPECT_EQ(a.salt().text(), "MDEyMzQ1Njc4OWFiY2RlZg==");
  EXPECT_EQ(a.iterations(), 4096u);
  EXPECT_TRUE(a.salted_password() == SaltedPassword::derive("pencil", bytes_of(raw_salt), 4096));
}

TEST(Nonce, DrawsUniformCharactersFromTheSource) {
  // An injected source: bytes 0..61 map to the alphabet in order; bytes of
  // 248 and above are drawn again instead of favouring the first characters.
  int calls = 0;
  // Even positions get 0, 1, 2 and so on, odd positions get 250, which has to be rejected. Each
  // 32-byte request thus yields 16 usable values, 0 to 15.
  const RandomSource source = [&](std::span<std::uint8_t> out) {
    ++calls;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? static_cast<std::uint8_t>(i / 2) : 250;
    return true;
  };
  auto n = generate_nonce(source);
  ASSERT_TRUE(n);
  // The first draw gives A to P. The source starts over on the second, so the last four characters
  // are A to D, which makes 20.
  EXPECT_EQ(*n, "ABCDEFGHIJKLMNOPABCD");  // 16 usable bytes per 32-byte draw
  EXPECT_EQ(calls, 2);

  auto failing = generate_nonce([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "Unable to draw random bytes for a nonce");

  // Every byte is rejected, so the generator has to give up with an error and must not loop for
  // ever.
  auto stuck = generate_nonce([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xFF);
    return true;
  });
  EXPECT_FALSE(stuck.has_value());

  auto os = generate_nonce();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->size(), kNonceLength);
  EXPECT_EQ(os->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // Two nonces from the system source must differ; with 20 characters out of 62, an accidental
  // match is practically impossible.
  EXPECT_NE(*os, generate_nonce().value());
}

}  // namespace
