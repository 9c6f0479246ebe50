#include "dunvo/relay_helper/engine_relay.hpp"

#include <memory>
#include <type_traits>

#include "dunvo/relay_helper/shutdown_notice.hpp"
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

// Tells the client why its session ends when the shutdown stops the relay:
// the accept task aborts it (`CancellationTokens::interrupt_relaying`), or
// the runtime's own stop drops it first when the program ends before the
// abort came through. Either way this frame goes with the relay, declared
// before the guard, still standing, so the relay can say whether the
// client's stream is between two messages. A relay that ended by itself, and
// an abort of another kind (a switch-over), leave no notice.
class ShutdownNotice {
 public:
  ShutdownNotice(const relay::Relay& engine, connection::Connection& client,
                 const rt::watch::Receiver<std::monostate>& shutdown) noexcept
      : engine_(engine), client_(client), shutdown_(shutdown) {}
  ShutdownNotice(const ShutdownNotice&) = delete;
  ShutdownNotice& operator=(const ShutdownNotice&) = delete;
  ~ShutdownNotice() {
    if (ended_ || !shutdown_.has_changed().value_or(true) || !engine_.client_at_message_boundary()) return;
    send_shutdown_notice(client_);
  }
  // The relay returned: its end was its own.
  void ended() noexcept { ended_ = true; }

 private:
  const relay::Relay& engine_;
  connection::Connection& client_;
  const rt::watch::Receiver<std::monostate>& shutdown_;
  bool ended_ = false;
};

rt::Task<std::expected<void, RelayError>> run_engine(RelayStart start) {
  const auto names = std::make_shared<const LoginNames>(std::move(start.user), std::move(start.database));
  relay::Relay engine(relay::ClientConnection{std::move(start.application_name), &start.client,
                                              std::shared_ptr<const c_strings::CString>(names, &names->user),
                                              std::shared_ptr<const c_strings::CString>(names, &names->database),
                                              std::move(start.startup_parameters)},
                      std::move(start.pool), start.arena, start.mode, start.client_wait_limit,
                      start.message_wait_limit, std::move(start.cancel), start.task);
  engine.start_with(std::move(start.ahead), std::move(start.login_report), std::move(start.told));
  ShutdownNotice notice(engine, start.client.connection, start.shutdown);
  auto done = co_await engine.run();
  notice.ended();
  if (!done) co_return std::unexpected(RelayError{done.error().message, done.error().source});
  co_return std::expected<void, RelayError>{};
}

}  // namespace

RunRelay engine_relay() { return RunRelay(&run_engine); }

}  // namespace dunvo::relay_helper
