#pragma once
// Errors that end a relay, and the failure to read a message header.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "msg_relay/error.hpp"
#include "protocol/packet_kind.hpp"
#include "relay/obtain.hpp"

namespace relay::transfer {

enum class ErrorKind : std::uint8_t {
  GetHeader,      // "Unable to fetch a message header"
  InvalidPacket,  // "Invalid packet kind"
  InvalidLength,  // "Invalid packet length ({})"
};

// The lower errors of both error types are held by pointer, filled only on
// failure: a relay's result waits in coroutine frames that live as long as
// the session, so the error stays a few words instead of the sum of every
// alternative.
struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  std::shared_ptr<const msg_relay::Error> framing;  // GetHeader
  std::uint8_t kind_byte = 0;               // InvalidPacket
  std::int32_t length = 0;                  // InvalidLength

  std::string_view description() const noexcept;
  std::string debug() const;
};

Error get_header(msg_relay::Error source);
Error invalid_packet(protocol::packet_kind::UnknownKind source);
Error invalid_length(std::int32_t length);

}  // namespace relay::transfer

namespace relay::error {

enum class ErrorKind : std::uint8_t {
  Relay,                 // "Error while relaying data"
  Wait,                  // "Error while waiting for input"
  EmptyReadyForQuery,    // "Received a ready-for-query message without a body"
  UnknownReadyForQuery,  // "Received a ready-for-query message with unknown status: {}"
  BackendObtain,         // "No backend is available"
  PrepareClientMessage,  // "Unable to prepare a client message to transfer"
  PrepareServerMessage,  // "Unable to prepare a server message to transfer"
  CancelWhileObtain,     // "Received a cancel request while looking for a backend"
  StartupRefused,        // "The client's start-up parameters were refused: {}"
  CancelUnsettled,       // "A cancel request forwarded to the backend was not seen through within {}"
  ValuesRefused,         // "The server refused the values the client was told: {}"
  ValuesNotInForce,      // "The values the client was told could not be put in force on {}"
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  std::shared_ptr<const msg_relay::Error> framing;     // Relay
  std::shared_ptr<const base::IoError> io;             // Wait
  std::uint8_t status = 0;                             // UnknownReadyForQuery
  std::shared_ptr<const obtain::ObtainError> obtain;   // BackendObtain
  std::shared_ptr<const transfer::Error> transfer;     // PrepareClientMessage, PrepareServerMessage

  std::string_view description() const noexcept;
  std::string debug() const;
};

Error relay(msg_relay::Error source);
Error wait(base::IoError source);
Error empty_ready_for_query();
Error unknown_ready_for_query(std::uint8_t status);
Error backend_obtain(obtain::ObtainError source);
Error prepare_client_message(transfer::Error source);
Error prepare_server_message(transfer::Error source);
Error cancel_while_obtain();
// `message` is the refusal the client was sent (escaped in the text).
Error startup_refused(std::string_view message);
Error cancel_unsettled(std::chrono::nanoseconds limit);
// `message` is the server's refusal, which the client was sent.
Error values_refused(std::string_view message);
// The backend (`backend`, its display) failed, or did not answer within the
// limit, while the values were put in force; `source` says which.
Error values_not_in_force(std::string_view backend, base::Source source);

}  // namespace relay::error
