#pragma once
// The client side of SCRAM-SHA-256 and SCRAM-SHA-256-PLUS. A pure computation
// over byte strings; the PBKDF2 derivation runs on the caller's task inside
// `process_server_first_message`.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "scram_sha_256/common/attribute.hpp"
#include "scram_sha_256/common/keys.hpp"
#include "scram_sha_256/common/secret.hpp"

namespace scram_sha_256::client {

enum class ProcessServerFirstMessageErrorKind {
  AttributeMissing,
  ParseAttribute,
  UnexpectedAttribute,
  DecodeSalt,
  // The server's nonce does not begin with the client's own nonce.
  NonceMismatch,
};
using ProcessServerFirstMessageError = base::Error<ProcessServerFirstMessageErrorKind>;

enum class ProcessServerFinalMessageErrorKind {
  MissingErrorOrVerifier,
  ParseErrorOrVerifier,
  UnexpectedFirstAttribute,
  DecodeServerSignature,
  ServerSignatureDoesNotMatch,
  ErrorReply,
};
struct ProcessServerFinalMessageError : base::Error<ProcessServerFinalMessageErrorKind> {
  using base::Error<ProcessServerFinalMessageErrorKind>::Error;
  // For ErrorReply: the server's error value (an owned copy).
  std::optional<common::ServerError> server_error;
};

class ClientPhase2;

class ClientPhase1 {
 public:
  // Starts an exchange and appends the client-first message to `out`.
  // `nonce` is a fresh random client nonce (common::generate_nonce); the
  // end-point hash is used only with flag Required.
  static ClientPhase1 init(std::string_view user, std::string_view password, std::string_view nonce,
                           const common::GS2BindingFlag& flag, std::span<const std::uint8_t> tls_server_end_point,
                           std::string& out);

  // Reads the server-first message and appends the client-final message to
  // `out` (nothing on failure). Consumes the exchange either way.
  std::expected<ClientPhase2, ProcessServerFirstMessageError> process_server_first_message(std::string_view message,
                                                                                           std::string& out) &&;

 private:
  ClientPhase1(std::string user, common::SecretString password, std::string nonce, common::GS2BindingFlag flag,
               std::vector<std::uint8_t> tls_server_end_point)
      : user_(std::move(user)),
        password_(std::move(password)),
        nonce_(std::move(nonce)),
        flag_(flag),
        tls_server_end_point_(std::move(tls_server_end_point)) {}

  std::string user_;
  common::SecretString password_;
  std::string nonce_;
  common::GS2BindingFlag flag_;
  std::vector<std::uint8_t> tls_server_end_point_;
};

class ClientPhase2 {
 public:
  // Checks the server-final message: the server proved it knows the password.
  std::expected<void, ProcessServerFinalMessageError> process_server_final_message(std::string_view message) const;

 private:
  friend class ClientPhase1;
  explicit ClientPhase2(const common::ServerSignature& expected) : server_signature_(expected) {}
  common::ServerSignature server_signature_;
};

}  // namespace scram_sha_256::client
