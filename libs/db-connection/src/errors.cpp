/*
 * Builds the Error value for each way a backend login can fail. Each factory pairs an ErrorKind
 * with its message and, where there is a lower-level failure, hands over that failure's source, so
 * the text stays fixed and the detail is found by following the causes. Some also store the
 * offending byte, length, packet kind or server error in a field, so callers can read it without
 * parsing the text. The functions share no state and can be called in any order.
 */
#include "errors.hpp"

#include <fmt/format.h>

#include "base/escape.hpp"

namespace db_connection::establish {

namespace {

// Shared by the two factories that report a server's own ErrorResponse. The prefix says which
// phase was waiting, and the server's error is both printed after it and kept whole in
// server_error.
Error with_server_error(ErrorKind kind, const char* prefix, postgre_sql_errors::PostgreError e) {
  Error out(kind, fmt::format("{}{}", prefix, e));
  // The move has to come after the formatting above, which still reads e.
  out.server_error = std::move(e);
  return out;
}

// A byte as the character of that code.
std::string as_char(std::uint8_t b) {
  std::string out;
  // Codes from 0x80 up need two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9. Appending the raw byte
  // instead would leave the message invalid UTF-8.
  base::escape::append_utf8(out, static_cast<char32_t>(b));
  return out;
}

}  // namespace

// Takes the length and not the password, so the secret cannot end up in the message.
Error password_too_long(std::size_t password_length) {
  return Error(ErrorKind::PasswordTooLong, fmt::format("Provided password is too long: {}", password_length));
}
Error prepare_ssl_request(const base::IoError& e) {
  return Error(ErrorKind::PrepareSslRequest, "Unable to prepare an SSL request", e.as_source());
}
Error send_ssl_request(const base::IoError& e) {
  return Error(ErrorKind::SendSslRequest, "Unable to send an SSL request", e.as_source());
}
Error read_ssl_response(const base::IoError& e) {
  return Error(ErrorKind::ReadSslResponse, "Unable to read a response to the SSL request", e.as_source());
}
Error unknown_ssl_response(std::uint8_t response) {
  // The byte appears twice, first as the bare character and then in its debug form, because a
  // control character would be hard to see in the first.
  Error out(ErrorKind::UnknownSslResponse, fmt::format("Unknown SSL response '{}' ({})", as_char(response),
                                                       base::escape::char_debug(static_cast<char32_t>(response))));
  out.byte = response;
  return out;
}

namespace errors {

Error startup(const base::IoError& e) {
  return Error(ErrorKind::Startup, "Sending startup message error", e.as_source());
}
Error auth(const protocol::auth::Error& e) { return Error(ErrorKind::Auth, "Auth parse error", e.as_source()); }
// The name is copied into the message, so the view need not outlive the call.
Error unsupported_auth(std::string_view request_name) {
  return Error(ErrorKind::UnsupportedAuth, fmt::format("Unsupported auth kind requested: {}", request_name));
}
Error unsupported_sasl() {
  return Error(ErrorKind::UnsupportedSASL, "No supported SASL authentication mechanisms provided");
}
Error no_password() { return Error(ErrorKind::NoPassword, "Password requested, but no password provided"); }
Error auth_sending(const base::IoError& e) {
  return Error(ErrorKind::AuthSending, "Unable to send auth response", e.as_source());
}
// The server did send an ErrorResponse, but its fields could not be read, so there is no
// server_error to store. Both login and wait_for_ready use this factory, so the kind can also turn
// up after authentication has succeeded.
Error auth_error_parse(const postgre_sql_errors::ParseError& e) {
  return Error(ErrorKind::AuthErrorParse, "Received an error message, but unable to parse it", e.as_source());
}
Error auth_error_response(postgre_sql_errors::PostgreError e) {
  return with_server_error(ErrorKind::AuthErrorResponse,
                           "Received an error response while waiting for an authentication message: ", std::move(e));
}
// Means that the message did not get built in the buffer and nothing was sent; a failed write of
// the finished message is reported by startup instead.
Error startup_building(const base::IoError& e) {
  return Error(ErrorKind::StartupBuilding, "I/O error during building a startup message", e.as_source());
}
Error unexpected_packet_kind(protocol::packet_kind::backend::BackendPacket kind) {
  Error out(ErrorKind::UnexpectedPacketKind, fmt::format("Expected Authentication message, got {}", kind));
  out.packet_kind = kind;
  return out;
}
// Expects the length as it stood in the packet header, which counts its own four bytes: a correct
// ReadyForQuery has 5 here for a body of 1.
Error invalid_length(std::int32_t length) {
  Error out(ErrorKind::InvalidLength, fmt::format("Invalid length in header: {}", length));
  out.length = length;
  return out;
}
Error ready_for_query_unknown(std::uint8_t status) {
  Error out(ErrorKind::ReadyForQueryUnknown,
            fmt::format("Unknown ready-for-query ID: {}", base::escape::char_debug(static_cast<char32_t>(status))));
  out.byte = status;
  return out;
}
Error ready_for_query_error_response(postgre_sql_errors::PostgreError e) {
  return with_server_error(ErrorKind::ReadyForQueryErrorResponse,
                           "Received an error response while waiting for an ready-for-query message: ", std::move(e));
}
Error plaintext_error(const base::IoError& e) {
  return Error(ErrorKind::PlaintextError, "Buffer is too short for a plaintext password", e.as_source());
}
Error md5_error(const base::IoError& e) {
  return Error(ErrorKind::MD5Error, "Buffer is too short for an md5 password", e.as_source());
}
// Takes the same LoadError as wait_ready_packet_load; the separate kinds tell a caller whether the
// connection failed before or after authentication finished.
Error login_packet_load(const protocol::async_load::LoadError& e) {
  return Error(ErrorKind::LoginPacketLoad, "Login packet loading error", e.as_source());
}
Error wait_ready_packet_load(const protocol::async_load::LoadError& e) {
  return Error(ErrorKind::WaitReadyPacketLoad, "Packet loading error while waiting for ready-for-query",
               e.as_source());
}
// Has no parameter for a cause, so wait_for_ready drops the parser's error and only the kind and
// text remain.
Error backend_key_data_parsing() {
  return Error(ErrorKind::BackendKeyDataParsing, "Failed to parse a BackendKeyData packet");
}
Error parameter_status_parsing(const protocol::parameter_status::ParseError& e) {
  return Error(ErrorKind::ParameterStatusParsing, "Failed to parse a ParameterStatus packet", e.as_source());
}
Error scram_already_init() { return Error(ErrorKind::ScramAlreadyInit, "SASL SCRAM has been already initialized"); }
// Takes a ready-made source instead of one error type, so the caller converts its own error first,
// as sasl does with a failed nonce.
Error scram_initialization(const base::Source& cause) {
  return Error(ErrorKind::ScramInitialization, "SASL SCRAM initialization error", cause);
}
Error scram_not_init() { return Error(ErrorKind::ScramNotInit, "SASL SCRAM hasn't been initialized"); }
Error scram_processing(sasl_scram::ProcessingError e) {
  // The source is taken from e before e is moved into the processing field below; the two steps
  // cannot be swapped.
  Error out(ErrorKind::ScramProcessing, "SASL SCRAM processing error", e.as_source());
  out.processing = std::move(e);
  return out;
}
Error scram_write_first_message(const base::IoError& e) {
  return Error(ErrorKind::ScramWriteFirstMessage, "Unable to write the first SCRAM message", e.as_source());
}
Error scram_write_final_message(const base::IoError& e) {
  return Error(ErrorKind::ScramWriteFinalMessage, "Unable to write the final SCRAM message", e.as_source());
}
// Raised when AuthenticationOk arrives while a SCRAM exchange is still open, that is, before
// sasl_final has verified the server.
Error scram_incomplete() {
  return Error(ErrorKind::ScramIncomplete,
               "Server reported authentication success before completing SASL SCRAM authentication");
}

}  // namespace errors

}  // namespace db_connection::establish
