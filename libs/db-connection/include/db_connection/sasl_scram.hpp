#pragma once
// The client side of one SCRAM exchange inside the backend login: the SCRAM
// client's two phases as a small state machine.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "scram_sha_256/client.hpp"

namespace db_connection::establish::sasl_scram {

enum class ProcessingErrorKind : std::uint8_t {
  NonUtf8Password,
  InvalidState,
  NonUnicodeMessage,
  HandleResponse,
  HandleFinalResponse,
};

struct ProcessingError : base::Error<ProcessingErrorKind> {
  using base::Error<ProcessingErrorKind>::Error;
  // InvalidState: the state found and the action asked for.
  std::string_view current_state;
  std::string_view action;
};

// "Requested action \"{action}\" doesn't match current state \"{state}\"".
ProcessingError invalid_state(std::string_view current_state, std::string_view action);

class ScramClientProcessor {
 public:
  enum class State : std::uint8_t { Uninitialized, FirstClientMessageSent, FinalClientMessageSent };
  // "uninitialized", "first client message sent", "final client message sent".
  static std::string_view state_name(State state) noexcept;

  // The client-first message has been sent.
  explicit ScramClientProcessor(scram_sha_256::client::ClientPhase1 first) : phase_(std::move(first)) {}

  State state() const noexcept { return static_cast<State>(phase_.index()); }

  // Reads the server-first message; returns the client-final message.
  std::expected<std::string, ProcessingError> server_first(std::string_view message);
  // Checks the server-final message: the server knew the password.
  std::expected<void, ProcessingError> server_final(std::string_view message);

 private:
  std::variant<std::monostate, scram_sha_256::client::ClientPhase1, scram_sha_256::client::ClientPhase2> phase_;
};

}  // namespace db_connection::establish::sasl_scram
