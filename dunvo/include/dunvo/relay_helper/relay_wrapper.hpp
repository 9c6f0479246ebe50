#pragma once
// One task per accepted client: the start-up handshake, then either the
// delivery of a cancel request to the session that owns its token, or the
// relay until the client leaves, the relay fails or the pooler shuts down.
//
// The handshake takes no arena chunk: it reads into a buffer of the task's
// own, so clients that are silent or stall in their start-up cannot starve
// the arena that the sessions relay with. The whole handshake has a time
// limit; the end of the client's stream ends it at once.
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "async_fixed_arena/arena.hpp"
#include "dunvo/auth_users.hpp"
#include "dunvo/config/tls_server_options.hpp"
#include "dunvo/known_user_db_pairs.hpp"
#include "dunvo/relay_helper/relay_runner.hpp"
#include "dunvo/relay_helper/secret_token.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "servers_pool/handler/pool_handler.hpp"
#include "stats/statistics.hpp"

namespace dunvo::relay_helper {

// Fires once (or closes) when the pooler stops.
using ShutdownReceiver = rt::watch::Receiver<std::monostate>;

struct RelayWrapper {
  stats::ClientConnection client;
  servers_pool::handler::PoolHandler pool;
  async_fixed_arena::ArenaRef arena;
  relay::relay_mode::RelayMode mode;
  auth_users::SharedUsersAuthentication users;
  ShutdownReceiver shutdown;
  std::chrono::nanoseconds client_wait_limit;
  SharedCancellationTokens cancellation_tokens;
  known_user_db_pairs::SharedKnownUserDbPairs known_pairs;
  rt::oneshot::Receiver<rt::AbortHandle> own_handle;
  std::optional<config::tls_server::TlsServerOptions> tls;
  // The whole start-up's limit; once relaying, the longest the client may
  // pause inside one of its messages.
  std::chrono::nanoseconds handshake_limit;
  RunRelay run_relay;

  // The task body; everything it has to say goes to the log.
  static rt::Task<void> activate(RelayWrapper self);
};

}  // namespace dunvo::relay_helper
