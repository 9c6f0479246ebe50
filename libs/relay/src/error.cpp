/*
 * Builds the errors a relay session reports and renders them as text, in two layers: transfer
 * errors concern one message's header, and relay errors concern the exchange and can wrap a
 * transfer error. A factory such as relay() or get_header() hands the generic form of its cause to
 * the constructor and also keeps the typed cause behind a shared pointer to const. The kind tells
 * which of the extra fields holds a value. debug() switches on it and follows the typed pointers,
 * so nested causes are printed from the outermost error inwards.
 */
#include "relay/error.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/escape.hpp"
#include "protocol/packet_kind.hpp"

namespace relay::transfer {

// The views point at string literals, so a result stays valid after the error is gone.
std::string_view Error::description() const noexcept {
  switch (kind) {
    case ErrorKind::GetHeader:
      return "Error :: GetHeader";
    case ErrorKind::InvalidPacket:
      return "Error :: InvalidPacket";
    case ErrorKind::InvalidLength:
      return "Error :: InvalidLength";
  }
  return "Error";
}

// The doubled braces are fmt's escape for literal ones: a length of 3 gives "InvalidLength {
// length: 3 }". GetHeader prints an empty source when no typed cause is set, rather than following
// a null pointer.
std::string Error::debug() const {
  switch (kind) {
    case ErrorKind::GetHeader:
      return fmt::format("GetHeader {{ source: {} }}", framing ? framing->debug() : std::string());
    case ErrorKind::InvalidPacket:
      return fmt::format("InvalidPacket {{ source: UnknownKind({}) }}", kind_byte);
    case ErrorKind::InvalidLength:
      return fmt::format("InvalidLength {{ length: {} }}", length);
  }
  return "Error";
}

// The order matters: as_source() reads the cause before the next statement moves it into shared
// storage.
Error get_header(msg_relay::Error source) {
  Error e(ErrorKind::GetHeader, "Unable to fetch a message header", source.as_source());
  e.framing = std::make_shared<const msg_relay::Error>(std::move(source));
  return e;
}

// The raw byte is kept beside the text because debug() prints the byte, not the message.
Error invalid_packet(protocol::packet_kind::UnknownKind source) {
  Error e(ErrorKind::InvalidPacket, "Invalid packet kind", base::make_source(source.to_string()));
  e.kind_byte = source.byte;
  return e;
}

// Takes the length field as it was read, signed. The duplex path calls this for values below 4,
// since the field counts its own four bytes: 3 or -1 ends up here, while 4 is a message without a
// body.
Error invalid_length(std::int32_t length) {
  Error e(ErrorKind::InvalidLength, fmt::format("Invalid packet length ({})", length));
  e.length = length;
  return e;
}

}  // namespace relay::transfer

namespace relay::error {

// The switch has no default label, so a compiler that checks enum switches can point out a new
// kind missing here. The final return covers a value outside the listed kinds.
std::string_view Error::description() const noexcept {
  switch (kind) {
    case ErrorKind::Relay:
      return "Error :: Relay";
    case ErrorKind::Wait:
      return "Error :: Wait";
    case ErrorKind::EmptyReadyForQuery:
      return "Error :: EmptyReadyForQuery";
    case ErrorKind::UnknownReadyForQuery:
      return "Error :: UnknownReadyForQuery";
    case ErrorKind::BackendObtain:
      return "Error :: BackendObtain";
    case ErrorKind::PrepareClientMessage:
      return "Error :: PrepareClientMessage";
    case ErrorKind::PrepareServerMessage:
      return "Error :: PrepareServerMessage";
    case ErrorKind::CancelWhileObtain:
      return "Error :: CancelWhileObtain";
    case ErrorKind::StartupRefused:
      return "Error :: StartupRefused";
    case ErrorKind::CancelUnsettled:
      return "Error :: CancelUnsettled";
    case ErrorKind::ValuesRefused:
      return "Error :: ValuesRefused";
    case ErrorKind::ValuesNotInForce:
      return "Error :: ValuesNotInForce";
  }
  return "Error";
}

// Recurses through the typed causes: a client message with length 3 prints as
// "PrepareClientMessage { source: InvalidLength { length: 3 } }".
std::string Error::debug() const {
  switch (kind) {
    case ErrorKind::Relay:
      return fmt::format("Relay {{ source: {} }}", framing ? framing->debug() : std::string());
    case ErrorKind::Wait:
      // The I/O text is free-form, so it goes through str_debug, unlike the nested causes, which
      // are already in debug form.
      return fmt::format("Wait {{ source: {} }}", base::escape::str_debug(io ? io->message : std::string()));
    case ErrorKind::EmptyReadyForQuery:
      return "EmptyReadyForQuery";
    case ErrorKind::UnknownReadyForQuery:
      return fmt::format("UnknownReadyForQuery {{ status: {} }}", protocol::packet_kind::byte_as_char(status));
    case ErrorKind::BackendObtain:
      return fmt::format("BackendObtain {{ source: {} }}", obtain ? obtain->debug() : std::string());
    case ErrorKind::PrepareClientMessage:
      return fmt::format("PrepareClientMessage {{ source: {} }}", transfer ? transfer->debug() : std::string());
    case ErrorKind::PrepareServerMessage:
      return fmt::format("PrepareServerMessage {{ source: {} }}", transfer ? transfer->debug() : std::string());
    case ErrorKind::CancelWhileObtain:
      return "CancelWhileObtain";
    case ErrorKind::StartupRefused:
      return fmt::format("StartupRefused {{ message: {} }}", base::escape::str_debug(message));
    case ErrorKind::CancelUnsettled:
      return "CancelUnsettled";
    case ErrorKind::ValuesRefused:
      return fmt::format("ValuesRefused {{ message: {} }}", base::escape::str_debug(message));
    case ErrorKind::ValuesNotInForce:
      return fmt::format("ValuesNotInForce {{ message: {} }}", base::escape::str_debug(message));
  }
  return "Error";
}

Error relay(msg_relay::Error source) {
  Error e(ErrorKind::Relay, "Error while relaying data", source.as_source());
  e.framing = std::make_shared<const msg_relay::Error>(std::move(source));
  return e;
}

// Keeps the I/O error itself, so that debug() can still reach its message after the move.
Error wait(base::IoError source) {
  Error e(ErrorKind::Wait, "Error while waiting for input", source.as_source());
  e.io = std::make_shared<const base::IoError>(std::move(source));
  return e;
}

// Raised when the header announces no body, that is a length field of exactly 4, so there is no
// status byte to report.
Error empty_ready_for_query() {
  return Error(ErrorKind::EmptyReadyForQuery, "Received a ready-for-query message without a body");
}

Error unknown_ready_for_query(std::uint8_t status) {
  Error e(ErrorKind::UnknownReadyForQuery,
          fmt::format("Received a ready-for-query message with unknown status: {}", static_cast<char>(status)));
  e.status = status;
  return e;
}

Error backend_obtain(obtain::ObtainError source) {
  Error e(ErrorKind::BackendObtain, "No backend is available", source.as_source());
  e.obtain = std::make_shared<const obtain::ObtainError>(std::move(source));
  return e;
}

// Can be the outer of three layers: a failed header read goes through get_header() first, then
// here. The direction is recorded only by the kind and the text, as prepare_server_message() wraps
// the same transfer type.
Error prepare_client_message(transfer::Error source) {
  Error e(ErrorKind::PrepareClientMessage, "Unable to prepare a client message to transfer", source.as_source());
  e.transfer = std::make_shared<const transfer::Error>(std::move(source));
  return e;
}

Error prepare_server_message(transfer::Error source) {
  Error e(ErrorKind::PrepareServerMessage, "Unable to prepare a server message to transfer", source.as_source());
  e.transfer = std::make_shared<const transfer::Error>(std::move(source));
  return e;
}

Error cancel_while_obtain() {
  return Error(ErrorKind::CancelWhileObtain, "Received a cancel request while looking for a backend");
}

Error startup_refused(std::string_view message) {
  // The text may quote what the client sent: escaped, it stays on one line.
  return Error(ErrorKind::StartupRefused,
               fmt::format("The client's start-up parameters were refused: {}", base::escape::c_quoted(message)));
}

// The limit serves the text only and no field keeps it; the duplex path passes its own ten-second
// limit.
Error cancel_unsettled(std::chrono::nanoseconds limit) {
  return Error(ErrorKind::CancelUnsettled,
               fmt::format("A cancel request forwarded to the backend was not seen through within {}",
                           base::duration::format(limit)));
}

// The server's text is escaped as in startup_refused(), so a line break in it cannot split the
// message.
Error values_refused(std::string_view message) {
  return Error(ErrorKind::ValuesRefused,
               fmt::format("The server refused the values the client was told: {}", base::escape::c_quoted(message)));
}

// Takes a cause already in generic form, so no typed pointer is set and debug() shows the message
// alone; the cause is reachable only through the source given to the constructor.
Error values_not_in_force(std::string_view backend, base::Source source) {
  return Error(ErrorKind::ValuesNotInForce,
               fmt::format("The values the client was told could not be put in force on {}", backend),
               std::move(source));
}

}  // namespace relay::error
