#pragma once
// The SCRAM-SHA-256 key schedule (RFC 5802 section 3 with SHA-256, RFC 7677)
// and the signatures over the AuthMessage.
//
// The AuthMessage is never assembled: each side feeds its three parts into
// keyed HMAC-SHA-256 computations as the messages become known. The three
// builder types are one computation at three stages, so the parts can be fed
// only once and only in order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "scram_sha_256/common/secret.hpp"

namespace scram_sha_256::common {

class ClientKey;

// Hi(password, salt, i): PBKDF2-HMAC-SHA-256, 32 bytes.
class SaltedPassword : public Key32<SaltedPassword> {
 public:
  using Key32::Key32;
  // The password is prepared with SASLprep when it is UTF-8 and SASLprep
  // accepts it, and used as raw bytes otherwise; it never fails. Every u32
  // iteration count is honoured; 0 gives the same key as 1.
  static SaltedPassword derive(std::string_view password, std::span<const std::uint8_t> salt,
                               std::uint32_t iterations);
};

// HMAC(salted password, "Client Key").
class ClientKey : public Key32<ClientKey> {
 public:
  using Key32::Key32;
  static ClientKey derive(const SaltedPassword& salted);
};

// SHA-256(client key): what a server needs to check a proof.
class StoredKey : public Key32<StoredKey> {
 public:
  using Key32::Key32;
  static StoredKey derive(const ClientKey& client_key);
};

// HMAC(salted password, "Server Key").
class ServerKey : public Key32<ServerKey> {
 public:
  using Key32::Key32;
  static ServerKey derive(const SaltedPassword& salted);
};

class SignatureBuilder;

// The output of a finished signature builder: the client signature when keyed
// with the stored key, the server signature when keyed with the server key.
class ServerSignature : public Key32<ServerSignature> {
 public:
  using Key32::Key32;
  static SignatureBuilder builder(const StoredKey& key);
  static SignatureBuilder builder(const ServerKey& key);
};

// Client key XOR client signature.
class ClientProof : public Key32<ClientProof> {
 public:
  using Key32::Key32;
  // The client's proof from its client key and the client signature.
  static ClientProof prove(const ClientKey& client_key, const ServerSignature& client_signature);
  // The server's candidate client key: this proof XOR the client signature.
  ClientKey client_key(const ServerSignature& client_signature) const;
};

// HMAC-SHA-256 keyed with a 32-byte key over a 10-byte label ("Client Key",
// "Server Key").
std::array<std::uint8_t, 32> hmac(std::span<const std::uint8_t, 32> key, std::string_view label);

// SASLprep (RFC 4013, unassigned code points refused) of a UTF-8 text, or
// nothing when the text is not UTF-8 or SASLprep refuses it.
std::optional<SecretString> saslprep(std::string_view text);

namespace detail {
// HMAC-SHA-256 in progress: the inner and outer hash states (the inner one
// with its partial block). A plain value: copying it forks the computation,
// which is how PBKDF2 reuses one keyed state for every iteration and how an
// exchange keeps its builders between two messages without allocating.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key) noexcept;
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;
  ~HmacSha256();

  void update(std::string_view bytes) noexcept;
  void update(std::span<const std::uint8_t> bytes) noexcept;
  std::array<std::uint8_t, 32> finish() noexcept;

  // Two SHA256_CTX, kept opaque so that OpenSSL's headers stay out of ours.
  static constexpr std::size_t kStateSize = 224;

 private:
  alignas(8) std::array<unsigned char, kStateSize> state_;
};
}  // namespace detail

class SignatureBuilderPhase3 {
 public:
  // Feeds "c=" + channel-binding text + ",r=" + nonce and finishes.
  ServerSignature client_final_message_without_proof(std::string_view channel_binding, std::string_view nonce) &&;

 private:
  friend class SignatureBuilderPhase2;
  explicit SignatureBuilderPhase3(detail::HmacSha256 hmac) : hmac_(hmac) {}
  detail::HmacSha256 hmac_;
};

class SignatureBuilderPhase2 {
 public:
  // Feeds "r=" + full nonce + ",s=" + salt text + ",i=" + count + ",".
  SignatureBuilderPhase3 server_first_message(std::string_view nonce, std::string_view salt_text,
                                              std::uint32_t iterations) &&;

 private:
  friend class SignatureBuilder;
  explicit SignatureBuilderPhase2(detail::HmacSha256 hmac) : hmac_(hmac) {}
  detail::HmacSha256 hmac_;
};

class SignatureBuilder {
 public:
  // Feeds "n=" + saslname of the user + ",r=" + client nonce + ",".
  SignatureBuilderPhase2 client_first_message_bare(std::string_view user, std::string_view client_nonce) &&;

 private:
  friend class ServerSignature;
  explicit SignatureBuilder(std::span<const std::uint8_t, 32> key) : hmac_(key) {}
  detail::HmacSha256 hmac_;
};

}  // namespace scram_sha_256::common
