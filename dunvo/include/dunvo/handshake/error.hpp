#pragma once
// Why a client's start-up handshake ended without a session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace dunvo::handshake {

enum class ErrorKind {
  ReadHeader,                // "I/O error while reading header"
  ParseHeader,               // "Parsing error while reading header"
  ReadBody,                  // "I/O error while reading body"
  ShortBuffer,               // "Provided buffer is too short: {} bytes required"
  InvalidRawLength,          // "Invalid raw length: {}"
  ParseParameters,           // "Parameters parsing error"
  MissingUser,               // "Missing 'user' connection parameter"
  SendResponse,              // "I/O error while sending response"
  WriteResponse,             // "Error while writing response to a buffer"
  WriteBackendKeyData,       // "Error while writing BackendKeyData to a buffer"
  AuthenticationFailed,      // "Authentication failed ({})"
  ReadCancelProcessId,       // "Unable to read a process ID of the target backend ..."
  ReadCancelSecretKey,       // "Unable to read a secret key of the target backend ..."
  LoadAuthResponse,          // "Unable to load an authentication response from a client"
  UnknownUserDbPair,         // "Unknown user-database pair: user {}, db {}"
  NestedTlsRequest,          // "TLS session requested inside the TLS session"
  TlsAccept,                 // "Unable to accept a TLS connection"
  TlsRequired,               // "Only TLS connections are supported, ..."
  UnexpectedSaslResponse,    // "Unexpected response to a SASL auth request: {}"
  ParseSaslInitialResponse,  // "Unable to parse a SASLInitialResponse packet"
  SaslClientFirst,           // "Can't handle the SASL client first message"
  SaslClientFinal,           // "Can't handle the SASL client final message"
  Elapsed,                   // "the start-up handshake did not finish within {}"
  UnsupportedProtocol,       // "unsupported frontend protocol {}.{}: server supports 3.0 to 3.0"
  UnencryptedData,           // "received unencrypted data after SSL request" (or GSSAPI encryption request)
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  std::size_t required = 0;      // ShortBuffer
  std::int32_t raw_length = 0;   // InvalidRawLength
};

Error error(ErrorKind kind, base::Source cause = nullptr);  // the variants with a fixed text
Error short_buffer(std::size_t required);
Error invalid_raw_length(std::int32_t length);
Error authentication_failed(std::string_view reason);
Error unknown_user_db_pair(std::string_view user, std::string_view database);
Error unexpected_sasl_response(std::string_view kind_description);
Error elapsed(std::chrono::nanoseconds limit);
Error unsupported_protocol(std::uint32_t major, std::uint32_t minor);
// Bytes that came behind an SSLRequest (`after_ssl`) or a GSSENCRequest,
// before its answer; the text is also the refusal's message.
Error unencrypted_data(bool after_ssl);

}  // namespace dunvo::handshake
