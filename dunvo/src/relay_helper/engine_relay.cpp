#include "dunvo/relay_helper/engine_relay.hpp"

#include <memory>
#include <type_traits>

#include "relay/relay.hpp"

namespace dunvo::relay_helper {

namespace {

static_assert(std::is_same_v<CancelReceiver, relay::Relay::CancelReceiver>,
              "the session's cancel channel is handed to the engine as it is");

// The session's user and database, shared by the engine as two names that
// live and go together: one allocation for both.
struct LoginNames {
  const c_strings::CString user;
  const c_strings::CString database;
};

rt::Task<std::expected<void, RelayError>> run_engine(RelayStart start) {
  const auto names = std::make_shared<const LoginNames>(std::move(start.user), std::move(start.database));
  relay::Relay engine(relay::ClientConnection{std::move(start.application_name), &start.client,
                                              std::shared_ptr<const c_strings::CString>(names, &names->user),
                                              std::shared_ptr<const c_strings::CString>(names, &names->database)},
                      std::move(start.pool), start.arena, start.mode, start.client_wait_limit, std::move(start.cancel),
                      start.task);
  engine.start_with(std::move(start.ahead));
  auto done = co_await engine.run();
  if (!done) co_return std::unexpected(RelayError{done.error().message, done.error().source});
  co_return std::expected<void, RelayError>{};
}

}  // namespace

RunRelay engine_relay() { return RunRelay(&run_engine); }

}  // namespace dunvo::relay_helper
