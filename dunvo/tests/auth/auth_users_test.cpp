// The user registry and the known user/database pairs: what the handshake
// looks up and verifies.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "dunvo/auth_users.hpp"
#include "dunvo/known_user_db_pairs.hpp"
#include "dunvo/relay_helper/secret_token.hpp"

namespace dunvo {
namespace {

using auth_users::AuthenticationMethod;
using auth_users::UsersAuthenticationBuilder;
using known_user_db_pairs::KnownUserDbPairs;
using known_user_db_pairs::UserDbPairBuilder;

// Hashes a followed directly by b, calling OpenSSL itself so that expected values do not come from
// the code under test.
std::string md5_hex(std::string_view a, std::string_view b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string in(a);
  in += b;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  // The zero padding keeps two characters per byte: 0x0a gives "0a", and the 16 bytes of an MD5
  // digest give 32 characters.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Precondition: m holds the Md5 method, as the pointer is not checked. The reference points into m
// and must not outlive it.
const auth_users::Md5Credentials& md5_of(const AuthenticationMethod& m) {
  return m.get_if<AuthenticationMethod::Md5>()->credentials;
}

TEST(AuthUsers, Md5CredentialIsPostgresHashWithoutPrefix) {
  const auto m = AuthenticationMethod::md5("alice", "secret");
  // The password comes first and the user name second; swapped arguments would give another
  // digest.
  EXPECT_EQ(md5_of(m).text(), md5_hex("secret", "alice"));
  // A plain password given through with_password has to end in the same credentials as the
  // explicit md5 constructor.
  EXPECT_EQ(md5_of(AuthenticationMethod::with_password("alice", "secret")), md5_of(m));
}

TEST(AuthUsers, Md5VerifyAcceptsOnlyTheExactLowerCaseDigestForThisSalt) {
  const auto m = AuthenticationMethod::md5("alice", "secret");
  const std::array<std::uint8_t, 4> salt{1, 2, 3, 4};
  const std::array<std::uint8_t, 4> other_salt{4, 3, 2, 1};
  const std::string salt_text(salt.begin(), salt.end());
  // The client's answer in PostgreSQL's MD5 exchange, again without the prefix: the stored
  // 32-character hex text, not its 16 raw bytes, is hashed with the four salt bytes behind it.
  const std::string good = md5_hex(md5_of(m).text(), salt_text);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string digest;
    std::array<std::uint8_t, 4> salt;
    bool ok;
  };
  // The wrong lengths are one short (31) and one long (33), so neither a prefix match nor ignored
  // trailing text would pass. The upper-case row expects upper == good because a digest made of
  // decimal digits alone has no letters to change and would rightly be accepted.
  const std::vector<Case> cases{
      {good, salt, true},
      {good.substr(0, 31), salt, false},
      {good + "0", salt, false},
      {upper, salt, upper == good},
      {good, other_salt, false},
      {"", salt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_of(m).verify(c.digest, c.salt), c.ok) << c.digest;
}

TEST(AuthUsers, RegistryKeepsFirstMethodAndFindsByExactPair) {
  UsersAuthenticationBuilder b;
  EXPECT_TRUE(b.add_user("alice", "sales", AuthenticationMethod::md5("alice", "one")));
  // Same pair, other method: the call reports false, and the lookup after the build must still
  // find Md5. Were the second method to win, the pair would need no password.
  EXPECT_FALSE(b.add_user("alice", "sales", AuthenticationMethod::trust()));
  EXPECT_TRUE(b.add_user("alice", "hr", AuthenticationMethod::trust()));
  // Differs from the first entry only in the capital letter, so it counts as a new user; "ALICE"
  // below matches neither.
  EXPECT_TRUE(b.add_user("Alice", "sales", AuthenticationMethod::trust()));
  const auto users = std::move(b).build();
  // Fatal on null, because the next line dereferences the same lookup.
  ASSERT_NE(users->find("alice", "sales"), nullptr);
  EXPECT_NE(users->find("alice", "sales")->get_if<AuthenticationMethod::Md5>(), nullptr);
  EXPECT_NE(users->find("alice", "hr")->get_if<AuthenticationMethod::Trust>(), nullptr);
  EXPECT_NE(users->find("Alice", "sales")->get_if<AuthenticationMethod::Trust>(), nullptr);
  EXPECT_EQ(users->find("alice", "ops"), nullptr);
  EXPECT_EQ(users->find("bob", "sales"), nullptr);
  EXPECT_EQ(users->find("ALICE", "sales"), nullptr);
}

// Both builds get identical input, so a difference between the salts can come only from the part
// generated per build.
TEST(AuthUsers, ScramSaltIsFreshPerBuildAndEndsWithUserName) {
  const auto a = AuthenticationMethod::scram_sha_256("alice", "pw");
  const auto b = AuthenticationMethod::scram_sha_256("alice", "pw");
  const auto& sa = a.get_if<AuthenticationMethod::ScramSha256>()->salted;
  const auto& sb = b.get_if<AuthenticationMethod::ScramSha256>()->salted;
  EXPECT_EQ(sa.iterations(), 4096u);
  EXPECT_NE(sa.salt().text(), sb.salt().text());
  const auto raw = *sa.salt().decode();
  // 32 generated bytes plus the five of "alice" make 37. The check is fatal because the next line
  // steps back five bytes from the end.
  ASSERT_EQ(raw.size(), 32u + 5u);
  EXPECT_EQ(std::string(raw.end() - 5, raw.end()), "alice");
}

TEST(KnownUserDbPairs, MissingDatabaseMeansTheUsersOwnAndRepeatsCollapse) {
  std::vector<UserDbPairBuilder> pairs;
  pairs.emplace_back("alice");
  pairs.push_back(UserDbPairBuilder("bob").database("sales"));
  pairs.push_back(UserDbPairBuilder("bob").database("sales"));
  // The last call decides: nullopt clears "x", leaving carol with the database named after her.
  pairs.push_back(UserDbPairBuilder("carol").database("x").database(std::nullopt));
  const auto known = KnownUserDbPairs::collect(pairs);
  EXPECT_TRUE(known->contains("alice", "alice"));
  EXPECT_TRUE(known->contains("bob", "sales"));
  // Naming a database replaces the default pair instead of adding to it.
  EXPECT_FALSE(known->contains("bob", "bob"));
  EXPECT_TRUE(known->contains("carol", "carol"));
  EXPECT_FALSE(known->contains("carol", "x"));
  EXPECT_FALSE(known->contains("dave", "dave"));
}

}  // namespace
}  // namespace dunvo

namespace dunvo {
namespace {

using relay_helper::CancellationTokens;

TEST(CancellationTokens, TokensAreFreshPositiveAndTrackTheirSession) {
  CancellationTokens tokens;
  std::vector<relay_helper::SecretToken> made;
  for (int i = 0; i < 2000; ++i) {
    made.push_back(tokens.generate());
    // With 2 as the lowest process id, the {1, 1} looked up below cannot be a generated token.
    EXPECT_GE(made.back().process_id, 2);
  }
  EXPECT_EQ(tokens.size(), made.size());  // no two alike

  std::optional<relay_helper::CancelSender> sender;
  EXPECT_EQ(tokens.find({1, 1}, sender), CancellationTokens::Lookup::Unknown);
  // Generated but without a sender so far: the token is known, yet there is nothing to cancel
  // through, and sender stays empty.
  EXPECT_EQ(tokens.find(made[0], sender), CancellationTokens::Lookup::NotRelaying);
  EXPECT_FALSE(sender.has_value());
  auto [tx, rx] = relay::cancel_channel();
  tokens.set_sender(made[0], std::move(tx), rt::AbortHandle{});
  // A successful lookup fills sender with a handle of the test's own, next to the one the registry
  // holds.
  EXPECT_EQ(tokens.find(made[0], sender), CancellationTokens::Lookup::Relaying);
  ASSERT_TRUE(sender.has_value());
  for (const auto& t : made) tokens.remove(t);
  EXPECT_EQ(tokens.size(), 0u);
  // The handle obtained by find would keep the channel open, so it has to go before the check for
  // closure.
  sender.reset();
  // The registry's copy went with the entry: the session's channel is closed.
  EXPECT_TRUE(rx.signals().is_closed());
}

}  // namespace
}  // namespace dunvo
