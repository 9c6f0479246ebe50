#pragma once
// The login of the pooler into a database server: StartupMessage, the
// authentication the server asks for (cleartext, MD5, SCRAM-SHA-256 with or
// without channel binding), then the start-up messages up to ReadyForQuery.
//
// One working buffer of the caller's carries every message both ways: each
// message read is loaded into it and parsed in place, each response is
// written into it and sent from there. Nothing here has a time limit; the
// caller bounds the whole login. After any error the caller drops the stream.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "c_strings/c_str.hpp"
#include "connection/connection.hpp"
#include "db_connection/sasl_scram.hpp"
#include "db_connection/server_config.hpp"
#include "postgre_sql_errors/error.hpp"
#include "protocol/async_load.hpp"
#include "protocol/auth.hpp"
#include "protocol/cancellation.hpp"
#include "protocol/common.hpp"
#include "protocol/packet_kind.hpp"
#include "protocol/parameter_status.hpp"

namespace db_connection::establish {

enum class ErrorKind : std::uint8_t {
  Startup,
  Auth,
  UnsupportedAuth,
  UnsupportedSASL,
  NoPassword,
  PasswordTooLong,
  AuthSending,
  AuthErrorParse,
  AuthErrorResponse,
  StartupBuilding,
  UnexpectedPacketKind,
  InvalidLength,
  ReadyForQueryUnknown,
  ReadyForQueryErrorResponse,
  PlaintextError,
  MD5Error,
  LoginPacketLoad,
  WaitReadyPacketLoad,
  BackendKeyDataParsing,
  ParameterStatusParsing,
  ScramAlreadyInit,
  ScramInitialization,
  ScramNotInit,
  ScramProcessing,
  ScramWriteFirstMessage,
  ScramWriteFinalMessage,
  PrepareSslRequest,
  SendSslRequest,
  ReadSslResponse,
  UnknownSslResponse,
  // AuthenticationOk came while a SCRAM exchange was under way, before the
  // server proved that it knows the password (and checked the binding).
  ScramIncomplete,
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  // AuthErrorResponse, ReadyForQueryErrorResponse: the server's error.
  std::optional<postgre_sql_errors::PostgreError> server_error;
  // UnexpectedPacketKind: the kind received.
  std::optional<protocol::packet_kind::backend::BackendPacket> packet_kind;
  // ScramInitialization, ScramProcessing: the SCRAM step's error.
  std::optional<sasl_scram::ProcessingError> processing;
  // InvalidLength: the header's length field.
  std::int32_t length = 0;
  // ReadyForQueryUnknown, UnknownSslResponse: the byte received.
  std::uint8_t byte = 0;
};

// Factories for the variants the SSLRequest step of the connection
// establishment raises, and for PasswordTooLong, which shows the password's
// length only.
Error password_too_long(std::size_t password_length);
Error prepare_ssl_request(const base::IoError& e);
Error send_ssl_request(const base::IoError& e);
Error read_ssl_response(const base::IoError& e);
Error unknown_ssl_response(std::uint8_t response);

// One owned ParameterStatus pair.
struct ParameterStatus {
  c_strings::CString name;
  c_strings::CString value;
};

// What the server said between AuthenticationOk and ReadyForQuery.
struct Ready {
  std::optional<protocol::cancellation::BackendKeyData> key_data;
  std::vector<ParameterStatus> parameters;  // in order of first report, one per name
  protocol::common::ReadyForQuery status;
};

// What one authentication step asks of the login loop.
struct AuthStep {
  enum class Kind : std::uint8_t { SendResponse, ReadNext, Done };
  Kind kind;
  // SendResponse: the response is the first `length` bytes of the buffer.
  std::size_t length = 0;
};

// The authentication state of one login.
class Authorization {
 public:
  // Both views must outlive the login.
  Authorization(c_strings::CStr user, std::optional<c_strings::CStr> password) noexcept
      : user_(user), password_(password) {}

  // Handles the Authentication message whose body is the first `body_length`
  // bytes of `buffer`, writing any response over it. `tls_server_end_point`
  // is present on TLS streams only.
  std::expected<AuthStep, Error> process(std::span<std::uint8_t> buffer, std::size_t body_length,
                                         std::optional<std::span<const std::uint8_t>> tls_server_end_point);

 private:
  std::expected<AuthStep, Error> sasl(const protocol::auth::SASL& request, std::span<std::uint8_t> buffer,
                                      std::optional<std::span<const std::uint8_t>> tls_server_end_point);
  std::expected<AuthStep, Error> sasl_continue(std::span<const std::uint8_t> data, std::span<std::uint8_t> buffer);
  std::expected<AuthStep, Error> sasl_final(std::span<const std::uint8_t> data);

  // Present from the server's SASL request until its final message has been
  // verified.
  std::optional<sasl_scram::ScramClientProcessor> scram_;
  c_strings::CStr user_;
  std::optional<c_strings::CStr> password_;
};

// Sends the StartupMessage and authenticates, up to AuthenticationOk.
connection::Task<std::expected<void, Error>> login(connection::Connection& stream, std::span<std::uint8_t> buffer,
                                                   const ServerConfig& config);

// Reads up to ReadyForQuery, keeping the cancellation key data and (when
// `collect_parameters`) the parameter statuses: every name the pooler or its
// clients' handshakes use, a bounded number of others, one entry per name
// (the last value reported).
connection::Task<std::expected<Ready, Error>> wait_for_ready(connection::Connection& stream,
                                                             std::span<std::uint8_t> buffer,
                                                             bool collect_parameters);

}  // namespace db_connection::establish
