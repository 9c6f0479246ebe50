// The low-level SHA-256 interface is the one OpenSSL offers whose hash state
// is a plain struct: it lets an HMAC keyed once be copied for each PBKDF2
// iteration and kept between two messages of an exchange without allocating,
// which the EVP interfaces cannot do.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "scram_sha_256/common/keys.hpp"

#include <charconv>
#include <cstring>
#include <new>

#include <idn-free.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stringprep.h>

#include "base/utf8.hpp"
#include "scram_sha_256/common/attribute.hpp"

namespace scram_sha_256::common {

namespace detail {

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimized away.
void wipe(void* data, std::size_t len) noexcept {
  if (len != 0) OPENSSL_cleanse(data, len);
}

// The running time depends on len and not on where the first difference lies, so it reveals
// nothing about how much matched.
bool equal_ct(const void* a, const void* b, std::size_t len) noexcept { return CRYPTO_memcmp(a, b, len) == 0; }

namespace {
// An HMAC in progress: two SHA-256 runs, each already fed one key-derived block. Message bytes go
// to inner; outer waits for the inner digest.
struct HmacState {
  SHA256_CTX inner;
  SHA256_CTX outer;
};
// HmacSha256 keeps this struct in a plain byte array, so size and alignment must agree with its
// declaration or the build stops. Being trivially copyable is what lets a copy of those bytes
// serve as an independent HMAC.
static_assert(sizeof(HmacState) == HmacSha256::kStateSize);
static_assert(alignof(HmacState) <= 8);
static_assert(std::is_trivially_copyable_v<HmacState>);

HmacState& state_of(std::array<unsigned char, HmacSha256::kStateSize>& raw) {
  return *std::launder(reinterpret_cast<HmacState*>(raw.data()));
}
}  // namespace

// Brings the key to exactly one 64-byte block: a longer key is replaced by its 32-byte hash, a
// shorter one is filled up with zeros. Each hash then absorbs that block XORed with its own pad,
// and both temporaries are wiped since they reveal the key.
HmacSha256::HmacSha256(std::span<const std::uint8_t> key) noexcept {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    SHA256(key.data(), key.size(), k.data());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> pad;
  HmacState* st = new (state_.data()) HmacState;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  SHA256_Init(&st->inner);
  SHA256_Update(&st->inner, pad.data(), kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5C;
  SHA256_Init(&st->outer);
  SHA256_Update(&st->outer, pad.data(), kBlock);
  wipe(k.data(), k.size());
  wipe(pad.data(), pad.size());
}

// The state depends on the key, so every copy wipes its own bytes when it goes away.
HmacSha256::~HmacSha256() { wipe(state_.data(), state_.size()); }

void HmacSha256::update(std::string_view bytes) noexcept {
  SHA256_Update(&state_of(state_).inner, bytes.data(), bytes.size());
}

void HmacSha256::update(std::span<const std::uint8_t> bytes) noexcept {
  SHA256_Update(&state_of(state_).inner, bytes.data(), bytes.size());
}

// Hashes the inner digest into outer to give the MAC. Both contexts are used up by this, so the
// object must be assigned from a keyed copy before it can serve again.
std::array<std::uint8_t, 32> HmacSha256::finish() noexcept {
  HmacState& st = state_of(state_);
  std::array<std::uint8_t, 32> inner;
  SHA256_Final(inner.data(), &st.inner);
  SHA256_Update(&st.outer, inner.data(), inner.size());
  std::array<std::uint8_t, 32> out;
  SHA256_Final(out.data(), &st.outer);
  wipe(inner.data(), inner.size());
  return out;
}

}  // namespace detail

namespace {

// PBKDF2-HMAC-SHA-256 (RFC 8018) for one 32-byte block: T = U1 ^ ... ^ Uc.
// Written out rather than calling PKCS5_PBKDF2_HMAC, which takes the count as
// an int and refuses 0, while a server may send any u32; a count of 0 gives
// U1 alone, as 1 does.
std::array<std::uint8_t, 32> pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations) {
  // Keyed once and never updated. Each round copies it, which saves hashing the two pad blocks
  // again.
  const detail::HmacSha256 keyed(
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  detail::HmacSha256 h = keyed;
  h.update(salt);
  // The block number 1 as a big-endian 32-bit integer. One block is enough because the key wanted
  // is as long as a SHA-256 digest.
  static constexpr std::uint8_t kBlockIndex[4] = {0, 0, 0, 1};
  h.update(kBlockIndex);
  std::array<std::uint8_t, 32> u = h.finish();
  std::array<std::uint8_t, 32> t = u;
  // U1 is already in t, so a count of 3 runs the body twice and gives U1 ^ U2 ^ U3.
  for (std::uint32_t i = 1; i < iterations; ++i) {
    // finish() has used up h, so it is reset to the keyed state before the next round.
    h = keyed;
    h.update(u);
    u = h.finish();
    for (std::size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
  }
  detail::wipe(u.data(), u.size());
  return t;
}

// Copies the raw bytes into a key type and wipes the source. It takes a mutable reference for that
// reason, and the caller's array is zero afterwards.
template <typename Key>
Key from_array(std::array<std::uint8_t, 32>& raw) {
  Key key{std::span<const std::uint8_t, 32>(raw)};
  detail::wipe(raw.data(), raw.size());
  return key;
}

// XOR undoes itself, so one helper serves both prove and client_key: 0x5A ^ 0x0F = 0x55, and 0x55
// ^ 0x0F = 0x5A.
template <typename Out, typename A, typename B>
Out xor_of(const A& a, const B& b) {
  std::array<std::uint8_t, 32> raw;
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = a.bytes()[i] ^ b.bytes()[i];
  return from_array<Out>(raw);
}

}  // namespace

// Normalizes a password so that equivalent Unicode spellings derive the same key. The result is
// empty when the text holds a NUL, is not UTF-8, or is refused by the profile, which here includes
// unassigned code points.
std::optional<SecretString> saslprep(std::string_view text) {
  // libidn reads a C string: an embedded NUL would cut the password short
  // (and NUL is a prohibited character anyway).
  if (text.find('\0') != std::string_view::npos || !base::utf8::is_utf8(text)) return std::nullopt;
  const SecretString input(text);
  char* out = nullptr;
  const int rc = stringprep_profile(input.c_str(), &out, "SASLprep", STRINGPREP_NO_UNASSIGNED);
  std::optional<SecretString> result;
  if (rc == STRINGPREP_OK && out != nullptr) result.emplace(std::string_view(out));
  // libidn allocated this buffer and it holds the prepared password, so it is wiped before being
  // released with libidn's own function.
  if (out != nullptr) {
    detail::wipe(out, std::strlen(out));
    idn_free(out);
  }
  return result;
}

SaltedPassword SaltedPassword::derive(std::string_view password, std::span<const std::uint8_t> salt,
                                      std::uint32_t iterations) {
  // When preparation fails, the password's original bytes are used instead, so derivation itself
  // does not reject a password. Both ends must follow this rule to reach the same key.
  const std::optional<SecretString> prepared = saslprep(password);
  auto raw = pbkdf2_sha256(prepared ? prepared->view() : password, salt, iterations);
  return from_array<SaltedPassword>(raw);
}

std::array<std::uint8_t, 32> hmac(std::span<const std::uint8_t, 32> key, std::string_view label) {
  std::array<std::uint8_t, 32> out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), out.data(), &len);
  return out;
}

// The label is fixed by SCRAM and keeps this key distinct from the server key, which comes from
// the same salted password.
ClientKey ClientKey::derive(const SaltedPassword& salted) {
  auto raw = hmac(salted.bytes(), "Client Key");
  return from_array<ClientKey>(raw);
}

// A plain hash of the client key: it can check a recovered client key but cannot be turned back
// into one.
StoredKey StoredKey::derive(const ClientKey& client_key) {
  std::array<std::uint8_t, 32> raw;
  SHA256(client_key.bytes().data(), client_key.bytes().size(), raw.data());
  return from_array<StoredKey>(raw);
}

ServerKey ServerKey::derive(const SaltedPassword& salted) {
  auto raw = hmac(salted.bytes(), "Server Key");
  return from_array<ServerKey>(raw);
}

// The two overloads run the same computation; the key type alone decides whether the result is the
// client's or the server's signature.
SignatureBuilder ServerSignature::builder(const StoredKey& key) { return SignatureBuilder(key.bytes()); }
SignatureBuilder ServerSignature::builder(const ServerKey& key) { return SignatureBuilder(key.bytes()); }

ClientProof ClientProof::prove(const ClientKey& client_key, const ServerSignature& client_signature) {
  return xor_of<ClientProof>(client_key, client_signature);
}

// Reverses prove: given the same signature, it yields the client key, whose hash can be compared
// with a stored key.
ClientKey ClientProof::client_key(const ServerSignature& client_signature) const {
  return xor_of<ClientKey>(*this, client_signature);
}

// The three builder phases feed one HMAC with the exchange's messages joined by commas. Each step
// consumes its object and returns the next type, so the messages can be added only in protocol
// order. The user name passes through encode_string here, while the nonce is taken as it is.
SignatureBuilderPhase2 SignatureBuilder::client_first_message_bare(std::string_view user,
                                                                    std::string_view client_nonce) && {
  hmac_.update("n=");
  hmac_.update(encode_string(user).view());
  hmac_.update(",r=");
  hmac_.update(client_nonce);
  hmac_.update(",");
  // The running HMAC is copied into the next phase, and the copy left behind is wiped by its
  // destructor.
  return SignatureBuilderPhase2(hmac_);
}

SignatureBuilderPhase3 SignatureBuilderPhase2::server_first_message(std::string_view nonce, std::string_view salt_text,
                                                                    std::uint32_t iterations) && {
  // The largest 32-bit count, 4294967295, has 10 digits, so to_chars cannot run out of room. It
  // writes no terminator, hence the view that ends at r.ptr.
  char digits[10];
  const auto r = std::to_chars(digits, digits + sizeof(digits), iterations);
  hmac_.update("r=");
  hmac_.update(nonce);
  hmac_.update(",s=");
  // This is the salt's encoded text, not its raw bytes, because the signature covers the message
  // as sent.
  hmac_.update(salt_text);
  hmac_.update(",i=");
  hmac_.update(std::string_view(digits, r.ptr));
  hmac_.update(",");
  return SignatureBuilderPhase3(hmac_);
}

// Adds the last part without a trailing comma, since the signed text stops just before the proof,
// and finishes the HMAC. No further phase follows.
ServerSignature SignatureBuilderPhase3::client_final_message_without_proof(std::string_view channel_binding,
                                                                           std::string_view nonce) && {
  hmac_.update("c=");
  hmac_.update(channel_binding);
  hmac_.update(",r=");
  hmac_.update(nonce);
  auto raw = hmac_.finish();
  return from_array<ServerSignature>(raw);
}

}  // namespace scram_sha_256::common
