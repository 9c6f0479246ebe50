/*
 * Builds the Error values with which the handshake reports failure, each pairing an ErrorKind with
 * its finished message text. Kinds whose wording never varies go through error(), which looks the
 * text up in a table and attaches the underlying cause. Kinds whose text depends on a number, a
 * name or a flag have a factory of their own. Nothing here sends or logs: the handshake returns
 * these values to its caller, and for some refusals it first sends the message to the client.
 */
#include "dunvo/handshake/error.hpp"

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/escape.hpp"

namespace dunvo::handshake {

namespace {

// The views point at string literals, so they stay valid for the whole run.
std::string_view fixed_text(ErrorKind kind) noexcept {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added without a text.
  switch (kind) {
    case ErrorKind::ReadHeader: return "I/O error while reading header";
    case ErrorKind::ParseHeader: return "Parsing error while reading header";
    case ErrorKind::ReadBody: return "I/O error while reading body";
    case ErrorKind::ParseParameters: return "Parameters parsing error";
    case ErrorKind::MissingUser: return "Missing 'user' connection parameter";
    case ErrorKind::SendResponse: return "I/O error while sending response";
    case ErrorKind::WriteResponse: return "Error while writing response to a buffer";
    case ErrorKind::WriteBackendKeyData: return "Error while writing BackendKeyData to a buffer";
    case ErrorKind::ReadCancelProcessId:
      return "Unable to read a process ID of the target backend requested to cancel its computation.";
    case ErrorKind::ReadCancelSecretKey:
      return "Unable to read a secret key of the target backend requested to cancel its computation.";
    case ErrorKind::LoadAuthResponse: return "Unable to load an authentication response from a client";
    case ErrorKind::NestedTlsRequest: return "TLS session requested inside the TLS session";
    case ErrorKind::TlsAccept: return "Unable to accept a TLS connection";
    case ErrorKind::TlsRequired:
      return "Only TLS connections are supported, but the client hasn't requested a TLS session";
    case ErrorKind::ParseSaslInitialResponse: return "Unable to parse a SASLInitialResponse packet";
    case ErrorKind::SaslClientFirst: return "Can't handle the SASL client first message";
    case ErrorKind::SaslClientFinal: return "Can't handle the SASL client final message";
    // Variants whose text carries data are made by their own factories.
    case ErrorKind::ShortBuffer:
    case ErrorKind::InvalidRawLength:
    case ErrorKind::AuthenticationFailed:
    case ErrorKind::UnknownUserDbPair:
    case ErrorKind::UnexpectedSaslResponse:
    case ErrorKind::Elapsed:
    case ErrorKind::UnsupportedProtocol:
    case ErrorKind::UnencryptedData: break;
  }
  // Reached by the kinds that break above: passing ShortBuffer to error(), for example, gives an
  // Error with an empty message.
  return "";
}

}  // namespace

Error error(ErrorKind kind, base::Source cause) { return Error(kind, std::string(fixed_text(kind)), std::move(cause)); }

Error short_buffer(std::size_t required) {
  Error e(ErrorKind::ShortBuffer, fmt::format("Provided buffer is too short: {} bytes required", required));
  // Kept as a number too, so that a caller need not parse it out of the text.
  e.required = required;
  return e;
}

Error invalid_raw_length(std::int32_t length) {
  // PostgreSQL's own words for the same refusal, which it only logs.
  Error e(ErrorKind::InvalidRawLength, fmt::format("Invalid raw length: {}", length),
          base::make_source("invalid length of startup packet"));
  // The length stays signed, as read from the wire: a header starting with FF FF FF FF is reported
  // as -1, not as 4294967295.
  e.raw_length = length;
  return e;
}

Error authentication_failed(std::string_view reason) {
  return Error(ErrorKind::AuthenticationFailed, fmt::format("Authentication failed ({})", reason));
}

// The names come from the client's start-up packet and are quoted before they enter the text. The
// client itself is sent a fixed sentence without them.
Error unknown_user_db_pair(std::string_view user, std::string_view database) {
  return Error(ErrorKind::UnknownUserDbPair, fmt::format("Unknown user-database pair: user {}, db {}",
                                                         base::escape::c_quoted(user),
                                                         base::escape::c_quoted(database)));
}

Error unexpected_sasl_response(std::string_view kind_description) {
  return Error(ErrorKind::UnexpectedSaslResponse,
               fmt::format("Unexpected response to a SASL auth request: {}", kind_description));
}

// The text gives the limit that was set, not the time actually spent.
Error elapsed(std::chrono::nanoseconds limit) {
  return Error(ErrorKind::Elapsed,
               fmt::format("the start-up handshake did not finish within {}", base::duration::debug_form(limit)));
}

// The handshake splits the 32-bit protocol code into these halves: 131072 is 2 << 16, so it reads
// as 2.0. The resulting message is also what the client receives, so rewording it changes the
// reply.
Error unsupported_protocol(std::uint32_t major, std::uint32_t minor) {
  return Error(ErrorKind::UnsupportedProtocol,
               fmt::format("unsupported frontend protocol {}.{}: server supports 3.0 to 3.0", major, minor));
}

// True selects the SSLRequest wording, false the GSSENCRequest one. This text too goes to the
// client, as the message of the FATAL reply.
Error unencrypted_data(bool after_ssl) {
  return Error(ErrorKind::UnencryptedData, after_ssl
                                               ? "received unencrypted data after SSL request"
                                               : "received unencrypted data after GSSAPI encryption request");
}

}  // namespace dunvo::handshake
