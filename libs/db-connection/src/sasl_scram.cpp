/*
 * Drives the client side of one SCRAM exchange as a small state machine held in phase_.
 * server_first consumes phase 1 and stores phase 2, then server_final consumes phase 2, so the
 * calls work only in that order and once each. Every call empties phase_ first, and a failure
 * leaves it empty, so a broken exchange cannot be resumed.
 */
#include "db_connection/sasl_scram.hpp"

#include <fmt/format.h>

namespace db_connection::establish::sasl_scram {

// Keeps both texts as fields besides the message, so callers can tell the cases apart without
// parsing it.
ProcessingError invalid_state(std::string_view current_state, std::string_view action) {
  ProcessingError e(ProcessingErrorKind::InvalidState,
                    fmt::format("Requested action \"{}\" doesn't match current state \"{}\"", action, current_state));
  e.current_state = current_state;
  e.action = action;
  return e;
}

// Callers cast the variant's index to State, so the enumerators must stay in the same order as the
// alternatives of phase_.
std::string_view ScramClientProcessor::state_name(State state) noexcept {
  switch (state) {
    case State::Uninitialized: return "uninitialized";
    case State::FirstClientMessageSent: return "first client message sent";
    case State::FinalClientMessageSent: return "final client message sent";
  }
  return "uninitialized";
}

std::expected<std::string, ProcessingError> ScramClientProcessor::server_first(std::string_view message) {
  // Whatever happens, this exchange cannot take the same step twice.
  auto taken = std::exchange(phase_, std::monostate{});
  auto* first = std::get_if<scram_sha_256::client::ClientPhase1>(&taken);
  // The index is read from taken, since phase_ is already empty and would always give the
  // uninitialized state.
  if (first == nullptr) return std::unexpected(invalid_state(state_name(static_cast<State>(taken.index())), "server first"));

  std::string client_final;
  auto second = std::move(*first).process_server_first_message(message, client_final);
  if (!second) {
    return std::unexpected(ProcessingError(ProcessingErrorKind::HandleResponse,
                                           "SCRAM handshake terminated with an error", second.error().as_source()));
  }
  phase_.emplace<scram_sha_256::client::ClientPhase2>(std::move(*second));
  return client_final;
}

std::expected<void, ProcessingError> ScramClientProcessor::server_final(std::string_view message) {
  auto taken = std::exchange(phase_, std::monostate{});
  auto* second = std::get_if<scram_sha_256::client::ClientPhase2>(&taken);
  // A final message that arrives right after the client's first one ends here, with the state
  // named as "first client message sent".
  if (second == nullptr) return std::unexpected(invalid_state(state_name(static_cast<State>(taken.index())), "server final"));

  auto verified = second->process_server_final_message(message);
  if (!verified) {
    return std::unexpected(ProcessingError(ProcessingErrorKind::HandleFinalResponse, "Authentication attempt failed",
                                           verified.error().as_source()));
  }
  return {};
}

}  // namespace db_connection::establish::sasl_scram
