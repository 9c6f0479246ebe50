#pragma once
// What a client task hands to the relay engine once the handshake is done,
// and the seam through which it runs it. The program installs the relay
// engine of libs/relay; tests install their own relay (one that answers
// queries itself, or passes bytes to a backend) to drive full logins.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async_fixed_arena/arena.hpp"
#include "base/error.hpp"
#include "c_strings/c_str.hpp"
#include "dunvo/relay_helper/relay_mode.hpp"
#include "dunvo/relay_helper/secret_token.hpp"
#include "relay/startup_parameters.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "servers_pool/handler/pool_handler.hpp"
#include "servers_pool/server/reported_parameters.hpp"
#include "stats/statistics.hpp"

namespace dunvo::relay_helper {

struct RelayStart {
  // The relay owns the client from here on; it closes when the relay ends.
  stats::ClientConnection client;
  std::optional<std::string> application_name;
  c_strings::CString user;
  c_strings::CString database;
  // The StartupMessage's run-time parameters (kept in Session mode only).
  std::vector<relay::startup_parameters::Sent> startup_parameters;
  servers_pool::handler::PoolHandler pool;
  async_fixed_arena::ArenaRef arena;
  relay::relay_mode::RelayMode mode;
  std::chrono::nanoseconds client_wait_limit;
  // The longest the client may pause inside one of its messages.
  std::chrono::nanoseconds message_wait_limit;
  CancelReceiver cancel;
  // The client task, for the pool to abort on a switch-over.
  rt::AbortHandle task;
  // Bytes the client sent behind its login that the handshake read with it:
  // the start of its first batch, before anything read from the client now.
  std::vector<std::uint8_t> ahead;
  // What the client is still to be told of its login once its start-up
  // parameters are in force (`handshake::ClientStartup::Started`); empty
  // when the handshake told it all.
  std::vector<std::uint8_t> login_report;
  // The values the client was told at login
  // (`handshake::ClientStartup::Started::told`).
  servers_pool::server::reported_parameters::SharedReportedParameters told;
  // Fires (or closes) when the pooler stops: an abort of the task after it
  // is the shutdown's, and the client is told so.
  rt::watch::Receiver<std::monostate> shutdown;
};

// The error that ended a relay, with its causes (its display text on top).
struct RelayError {
  std::string message;
  base::Source source;
};

using RunRelay = std::function<rt::Task<std::expected<void, RelayError>>(RelayStart)>;

// Ends every session at once with "The relay engine is not available"; for a
// program built without one.
RunRelay unavailable_relay();

}  // namespace dunvo::relay_helper
