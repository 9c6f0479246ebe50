/*
 * Holds what is needed to check a client's password and finds it by user and database. The
 * factories turn a plain password into its MD5 or SCRAM form once, when the configuration is read.
 * UsersAuthenticationBuilder collects one method per pair in a flat map, and build() moves them
 * into a registry nested by user, then database, which the sessions search through find().
 */
#include "dunvo/auth_users.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "base/log.hpp"
#include "dunvo/secure_random.hpp"

namespace dunvo::auth_users {

namespace {

constexpr std::uint32_t kScramIterations = 4096;
constexpr std::size_t kScramRandomSaltBytes = 32;

// hex(MD5(a ‖ b)) in lower case.
std::array<char, Md5Credentials::kDigits> md5_hex(std::string_view a, std::span<const std::uint8_t> b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failing step, so a null context is never used; EVP_MD_CTX_free
  // accepts null.
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // Only a broken OpenSSL set-up gets here (MD5 disabled by a FIPS
    // provider); carrying on would accept or refuse clients at random.
    LOG_ERROR("dunvo::auth_users", "MD5 is not available from the crypto library");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, Md5Credentials::kDigits> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    // High half of the byte first: 0xAF becomes "af".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Repeats the second step of PostgreSQL's MD5 login: the stored hex text, not the raw digest, is
// hashed with the connection's salt. The client's value must be the bare lower-case digits.
bool Md5Credentials::verify(std::string_view client_digest, const std::array<std::uint8_t, 4>& salt) const noexcept {
  const auto expected = md5_hex(text(), salt);
  if (client_digest.size() != expected.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
  // tell how many leading digits were right.
  return CRYPTO_memcmp(client_digest.data(), expected.data(), expected.size()) == 0;
}

AuthenticationMethod AuthenticationMethod::md5(std::string_view user, std::string_view password) {
  return AuthenticationMethod(Md5{Md5Credentials(md5_hex(password, bytes_of(user)))});
}

AuthenticationMethod AuthenticationMethod::scram_sha_256(std::string_view user, std::string_view password) {
  // The salt is 32 random bytes followed by the user name, so user "app" gets 35 bytes.
  std::vector<std::uint8_t> salt(kScramRandomSaltBytes + user.size());
  secure_random::fill(std::span(salt).first(kScramRandomSaltBytes));
  std::copy(user.begin(), user.end(), salt.begin() + kScramRandomSaltBytes);
  return AuthenticationMethod(
      ScramSha256{scram_sha_256::common::AugmentedSaltedPassword::create(password, salt, kScramIterations)});
}

std::size_t UsersAuthenticationBuilder::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  const std::size_t a = std::hash<std::string>{}(p.first);
  const std::size_t b = std::hash<std::string>{}(p.second);
  // The mixing matters because a database often has its user's name: a plain XOR of two equal
  // hashes is 0, which would put all such pairs into one bucket.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool UsersAuthenticationBuilder::add_user(std::string_view user, std::string_view database,
                                          AuthenticationMethod method) {
  // A pair already present keeps its first method, and the caller gets false.
  return entries_.try_emplace({std::string(user), std::string(database)}, std::move(method)).second;
}

SharedUsersAuthentication UsersAuthenticationBuilder::build() && {
  auto registry = std::make_shared<UsersAuthentication>();
  for (auto& [pair, method] : entries_) {
    registry->users_[pair.first].emplace(pair.second, std::move(method));
  }
  entries_.clear();
  return registry;
}

// Null means an unknown user or an unknown database, without telling which. The pointer leads into
// the registry, so the caller must keep the registry alive while using it.
const AuthenticationMethod* UsersAuthentication::find(std::string_view user,
                                                      std::string_view database) const noexcept {
  const auto u = users_.find(user);
  if (u == users_.end()) return nullptr;
  const auto d = u->second.find(database);
  return d == u->second.end() ? nullptr : &d->second;
}

}  // namespace dunvo::auth_users
