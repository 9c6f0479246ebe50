#pragma once
// The client user registry: for each configured (user, database) pair, how a
// client connecting with that pair proves who it is, and the stored
// credential. Built from the configuration at start-up and at every reload,
// immutable afterwards and read by every handshake without a lock; a client
// keeps the registry it was accepted with.
//
// Names are byte strings (the C strings of the protocol without their
// terminator), compared byte for byte.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "scram_sha_256/common/augmented_salted_password.hpp"

namespace dunvo::auth_users {

// Hashing and equality that accept a string_view for lookups without
// building a key.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <typename V>
using NameMap = std::unordered_map<std::string, V, NameHash, NameEq>;

// The stored MD5 text: 32 lower-case hexadecimal digits of
// MD5(password ‖ user), PostgreSQL's "md5" hash without its prefix.
class Md5Credentials {
 public:
  static constexpr std::size_t kDigits = 32;

  explicit Md5Credentials(const std::array<char, kDigits>& text) noexcept : text_(text) {}

  // Whether `client_digest` (what followed "md5" in the client's answer,
  // lower-cased by the caller) is hex(MD5(stored ‖ salt)). The comparison
  // takes the same time wherever the first difference is.
  bool verify(std::string_view client_digest, const std::array<std::uint8_t, 4>& salt) const noexcept;

  std::string_view text() const noexcept { return {text_.data(), text_.size()}; }
  friend bool operator==(const Md5Credentials&, const Md5Credentials&) = default;

 private:
  std::array<char, kDigits> text_;
};

class AuthenticationMethod {
 public:
  struct Trust {};
  struct Md5 {
    Md5Credentials credentials;
  };
  struct ScramSha256 {
    scram_sha_256::common::AugmentedSaltedPassword salted;
  };
  using Value = std::variant<Trust, Md5, ScramSha256>;

  static AuthenticationMethod trust() { return AuthenticationMethod(Trust{}); }
  static AuthenticationMethod md5(std::string_view user, std::string_view password);
  // The credential of a connection configured without a client
  // authentication section of its own: the MD5 one.
  static AuthenticationMethod with_password(std::string_view user, std::string_view password) {
    return md5(user, password);
  }
  // A new random 32-byte salt followed by the user name, and 4096 PBKDF2
  // iterations: the costly step, paid here and never per client.
  static AuthenticationMethod scram_sha_256(std::string_view user, std::string_view password);

  const Value& value() const noexcept { return value_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

 private:
  explicit AuthenticationMethod(Value v) : value_(std::move(v)) {}
  Value value_;
};

class UsersAuthentication;
using SharedUsersAuthentication = std::shared_ptr<const UsersAuthentication>;

class UsersAuthenticationBuilder {
 public:
  // False, keeping the method stored first, when the pair is already there.
  bool add_user(std::string_view user, std::string_view database, AuthenticationMethod method);
  SharedUsersAuthentication build() &&;

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  };
  std::unordered_map<std::pair<std::string, std::string>, AuthenticationMethod, PairHash> entries_;
};

class UsersAuthentication {
 public:
  // Null when the user is unknown or has no entry for the database.
  const AuthenticationMethod* find(std::string_view user, std::string_view database) const noexcept;

 private:
  friend class UsersAuthenticationBuilder;
  NameMap<NameMap<AuthenticationMethod>> users_;
};

}  // namespace dunvo::auth_users
