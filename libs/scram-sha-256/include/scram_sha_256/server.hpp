#pragma once
// The server side of SCRAM-SHA-256 and SCRAM-SHA-256-PLUS (tls-server-end-
// point channel binding). A pure computation over byte strings: no I/O, no
// task, no lock. One `ScramServer` serves one login; the client's final
// message gets exactly one verification, which consumes the phase-2 value.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "scram_sha_256/common/attribute.hpp"
#include "scram_sha_256/common/augmented_salted_password.hpp"
#include "scram_sha_256/common/keys.hpp"

namespace scram_sha_256::server {

// The tls-server-end-point hash of the client connection, shared with it.
using TlsServerEndPoint = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class ProcessClientFirstErrorKind {
  MissingGS2CbindFlag,
  ParseGS2CbindFlag,
  MissingAuthzid,
  MissingUsername,
  MissingNonce,
  ParseUsername,
  ParseNonce,
  UnexpectedAttribute,
  InvalidTlsData1,
  // The client says it supports channel binding but believes the server
  // does not, while this server offered it: the offer was stripped on the way.
  ServerDoesSupportChannelBinding,
};
using ProcessClientFirstError = base::Error<ProcessClientFirstErrorKind>;

enum class ProcessClientFinalErrorKind {
  MissingAttribute,
  ParseAttribute,
  UnexpectedAttribute2,
  GS2BindingChanged,
  AuthzIdChanged,
  NonceChanged,
  InvalidProof,
  NoTlsData,
  InvalidTlsData,
  ParseChannelBinding,
  ParseClientProof,
};
using ProcessClientFinalError = base::Error<ProcessClientFinalErrorKind>;

class ScramServerPhase2;

class ScramServer {
 public:
  // `tls_server_end_point` is present exactly when the client connection uses
  // TLS (and then SCRAM-SHA-256-PLUS was offered).
  ScramServer(const common::AugmentedSaltedPassword& user, TlsServerEndPoint tls_server_end_point);

  // Reads the client-first message and appends the server-first message to
  // `out`. `nonce_part` is the server's fresh random part of the nonce. On
  // some failures a server-error attribute is appended instead.
  std::expected<ScramServerPhase2, ProcessClientFirstError> process_client_first(std::string_view message,
                                                                                 std::string& out,
                                                                                 std::string_view nonce_part) const;

 private:
  common::Salt salt_;
  common::StoredKey stored_key_;
  common::ServerKey server_key_;
  TlsServerEndPoint tls_server_end_point_;
  std::uint32_t iterations_;
};

class ScramServerPhase2 {
 public:
  // Verifies the client-final message; on success appends "v=" and the
  // server signature to `out`. Consumes the exchange either way.
  std::expected<void, ProcessClientFinalError> process_client_final_message(std::string_view message,
                                                                            std::string& out) &&;

 private:
  friend class ScramServer;
  ScramServerPhase2(std::string nonce, const common::StoredKey& stored_key, TlsServerEndPoint tls_server_end_point,
                    std::optional<std::string> authorization_identity, common::SignatureBuilderPhase3 client_builder,
                    common::SignatureBuilderPhase3 server_builder, common::GS2BindingFlag flag)
      : nonce_(std::move(nonce)),
        stored_key_(stored_key),
        tls_server_end_point_(std::move(tls_server_end_point)),
        authorization_identity_(std::move(authorization_identity)),
        client_builder_(client_builder),
        server_builder_(server_builder),
        flag_(flag) {}

  std::string nonce_;
  common::StoredKey stored_key_;
  TlsServerEndPoint tls_server_end_point_;
  std::optional<std::string> authorization_identity_;
  common::SignatureBuilderPhase3 client_builder_;
  common::SignatureBuilderPhase3 server_builder_;
  common::GS2BindingFlag flag_;
};

}  // namespace scram_sha_256::server
