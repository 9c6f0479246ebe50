/*
 * Checks query identifiers in two ways: against fixed values, and against OpenSSL's SipHash as an
 * independent implementation. The random test hashes the text followed by one 0xFF byte through
 * OpenSSL, then expects the same 64 bits from QueryId and from SipHasher13 fed in pieces.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "msg_relay/query_hash/query_id.hpp"
#include "msg_relay/query_hash/siphash.hpp"
#include "msg_relay/query_hash/sql.hpp"

namespace {

using msg_relay::query_hash::QueryId;
using msg_relay::query_hash::SipHasher13;

// OpenSSL's SipHash MAC set to one compression and three finalisation rounds
// with an all-zero key; its 8-byte output is the hash, little-endian.
std::uint64_t openssl_siphash13(std::string_view bytes) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter array stores pointers to these variables, so they must stay alive until
  // EVP_MAC_init has read them.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const std::array<unsigned char, 16> key{};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), 1);
  std::array<unsigned char, 8> out{};
  std::size_t len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
  EXPECT_EQ(len, 8u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  // Starting at out[7] puts the last byte on top: A0 2C 80 78 F9 10 81 B4 becomes
  // 0xB48110F978802CA0.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(QueryId, KnownIdentifiers) {
  const auto normalized = msg_relay::query_hash::sql::normalize_query("SELECT * FROM t WHERE id = 42;");
  ASSERT_TRUE(normalized.has_value());
  EXPECT_EQ(*normalized, "select * from t where id = $");
  const QueryId id = QueryId::from_query_text(*normalized);
  // value() and bits() are the same 64 bits read as signed and unsigned; the top bit is set here,
  // so the signed form is negative.
  EXPECT_EQ(id.value(), -5440048211232281440LL);
  EXPECT_EQ(id.bits(), 0xB48110F978802CA0ULL);
  EXPECT_EQ(QueryId::from_query_text("").value(), 3476900567878811119LL);
}

TEST(QueryId, EqualsOpenSslSipHashOverTheTextAndFF) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 79, which covers the empty text and every remainder of SipHash's
    // 8-byte blocks.
    std::string text(rng() % 80, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    // Plants the terminator's byte value inside the text, where it must be hashed like any other
    // byte.
    if (round % 3 == 0 && !text.empty()) text[rng() % text.size()] = '\xFF';
    const std::uint64_t expected = openssl_siphash13(text + '\xFF');
    ASSERT_EQ(QueryId::from_query_text(text).bits(), expected) << "length " << text.size();

    // Split anywhere, the incremental hasher gives the same value.
    SipHasher13 hasher(0, 0);
    // The empty text needs its own branch, since a remainder by zero is undefined. A cut of 0
    // makes the first write empty.
    const std::size_t cut = text.empty() ? 0 : rng() % text.size();
    hasher.write(std::string_view(text).substr(0, cut));
    hasher.write(std::string_view(text).substr(cut));
    hasher.write_u8(0xFF);
    ASSERT_EQ(hasher.finish(), expected) << "cut at " << cut;
  }
}

}  // namespace
