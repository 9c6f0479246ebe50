#include "dunvo/relay_helper/relay_wrapper.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>

#include "base/escape.hpp"
#include "base/log.hpp"
#include "connection/readable.hpp"
#include "dunvo/handshake/handshake.hpp"
#include "dunvo/relay_helper/display_client.hpp"
#include "dunvo/relay_helper/shutdown_notice.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace dunvo::relay_helper {

namespace {

constexpr std::string_view kTarget = "dunvo::relay_helper";

// Removes the task's token on every way out, aborts included.
class TokenGuard {
 public:
  TokenGuard(CancellationTokens& tokens, SecretToken token) : tokens_(tokens), token_(token) {}
  TokenGuard(const TokenGuard&) = delete;
  TokenGuard& operator=(const TokenGuard&) = delete;
  ~TokenGuard() { tokens_.remove(token_); }
  SecretToken token() const noexcept { return token_; }

 private:
  CancellationTokens& tokens_;
  SecretToken token_;
};

// The text of a fault that escaped the relay.
std::string describe(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_startup_failure(const connection::addr::SocketAddr& peer, std::string_view message,
                         const base::Source& source) {
  LOG_WARN(kTarget, "Client {} startup sequence failed: {}", peer, base::chain_form(message, source));
}

// The values of the client's own user and database, from the pool.
class PoolPairValues final : public handshake::PairValues {
 public:
  PoolPairValues(servers_pool::handler::PoolHandler& pool, const rt::AbortHandle& client,
                 std::chrono::nanoseconds wait_limit) noexcept
      : pool_(pool), client_(client), wait_limit_(wait_limit) {}

  rt::Task<handshake::ServerParameters> of(c_strings::CStr user, c_strings::CStr database,
                                           const handshake::Deadline& deadline) override {
    auto values = pool_.reported_parameters(user.view(), database.view());
    if (!values) {
      // No backend of this pair has told its values yet (its first client,
      // or the first after a switch-over). A take makes the pool log in
      // when it has no backend; one it already had may predate the values
      // (a standby's, after a switch-over), and then the login the pool
      // makes on its own tells them a moment later. Waits no longer than
      // the session would wait for a backend; with no values by then the
      // client is told what the pooler knows without them.
      const auto until = std::min(deadline.at, rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(
                                                                      wait_limit_));
      auto u = std::make_shared<const c_strings::CString>(user);
      auto d = std::make_shared<const c_strings::CString>(database);
      auto taken = co_await rt::timeout_at(
          until, pool_.take(servers_pool::StatementKind::master(), std::move(u), std::move(d), client_));
      if (taken && *taken) (*taken)->release();
      values = co_await pool_.wait_reported_parameters(user.view(), database.view(), until);
      if (!values) {
        LOG_WARN(kTarget, "No backend of user {} database {} told its settings in time; the client is not told them",
                 base::escape::c_quoted(user.view()), base::escape::c_quoted(database.view()));
      }
    }
    co_return handshake::ServerParameters{.server_version = pool_.server_version(), .reported = std::move(values)};
  }

 private:
  servers_pool::handler::PoolHandler& pool_;
  const rt::AbortHandle& client_;
  std::chrono::nanoseconds wait_limit_;
};

rt::Task<void> deliver_cancel(CancellationTokens& tokens, SecretToken token, rt::Clock::time_point deadline) {
  std::optional<CancelSender> sender;
  switch (tokens.find(token, sender)) {
    // The process id alone: a key in the log would let its reader cancel
    // the session's statements once it relays.
    case CancellationTokens::Lookup::Unknown:
      LOG_WARN(kTarget, "Cancel request for pid {} received, but we don't have such a transmission",
               token.process_id);
      co_return;
    case CancellationTokens::Lookup::NotRelaying:
      LOG_WARN(kTarget, "Cancel request for pid {} received, but we haven't registered it yet", token.process_id);
      co_return;
    case CancellationTokens::Lookup::Relaying: break;
  }
  // The connection closes once the session has dealt with the request (the
  // server has closed the CancelRequest it was forwarded on, so that its
  // signal has been sent), at once when there is nothing to wait for: the
  // session runs nothing, a request of the client waits already, or the
  // session is gone. The session forwards within a limit of its own; the
  // handshake's limit bounds this wait all the same.
  auto done = sender->send();
  sender.reset();
  if (!done) co_return;
  (void)co_await rt::timeout_at(deadline, done->recv());
}

// The start-up of a session: the wait for the client's first bytes, the
// token and the handshake, or the delivery of a cancel request.
// Returns who logged in, or nothing when the task has nothing more to do.
// Kept apart from `activate`, whose frame stays alive for the whole session:
// what only the start-up needs goes away with this frame.
rt::Task<std::optional<handshake::ClientStartup::Started>> start_up(RelayWrapper& self,
                                                                    const connection::addr::SocketAddr& peer,
                                                                    std::optional<TokenGuard>& token_guard,
                                                                    const rt::AbortHandle& own) {
  using Started = std::optional<handshake::ClientStartup::Started>;
  const auto deadline = rt::Clock::now() + self.handshake_limit;
  const auto expired = [&] {
    const auto e = handshake::elapsed(self.handshake_limit);
    log_startup_failure(peer, e.message, e.source);
  };

  // The handshake reads into this frame's own buffer, not an arena chunk:
  // clients that stall in their start-up then hold nothing the relaying
  // sessions need, and a new client's login never waits for a chunk. The
  // relay takes its chunks itself. The buffer is part of this frame, which
  // is made for every client anyway, and goes with it.
  // Most clients send their first message at once: one read finds it, and
  // the handshake starts on those bytes. When nothing is there yet the task
  // waits for bytes; whatever ends that wait (bytes, the end of the stream,
  // an error), or an error of the first read, the handshake reads next and
  // reports it. The wait is a plain source under the deadline: no child
  // task. The handshake bounds its own waits by the same deadline.
  std::array<std::uint8_t, handshake::kBufferLen> buffer;
  boost::system::error_code failed;
  const std::size_t received = self.client.connection.read_now(buffer, failed);
  if (received == 0 && !failed &&
      !co_await rt::timeout_at(deadline, connection::readable(self.client.connection))) {
    expired();
    co_return Started{};
  }

  const SecretToken token = generate_cancellation_token(*self.cancellation_tokens);
  token_guard.emplace(*self.cancellation_tokens, token);

  PoolPairValues pair_values(self.pool, own, self.client_wait_limit);
  const handshake::ServerParameters server{.server_version = self.pool.server_version(), .pair_values = &pair_values};
  const handshake::HandshakeSettings settings{self.tls,
                                              *self.users,
                                              *self.known_pairs,
                                              server,
                                              handshake::Deadline{.at = deadline, .limit = self.handshake_limit},
                                              self.mode == relay::relay_mode::RelayMode::Session};
  auto startup = co_await handshake::initialize_client(self.client.connection, buffer, token, settings, received);
  if (!startup) {
    log_startup_failure(peer, startup.error().message, startup.error().source);
    co_return Started{};
  }

  if (const auto* cancel = std::get_if<handshake::ClientStartup::Cancel>(&startup->value)) {
    co_await deliver_cancel(*self.cancellation_tokens, cancel->token, deadline);
    co_return Started{};
  }
  co_return Started{std::move(std::get<handshake::ClientStartup::Started>(startup->value))};
}

// The relay's run over what the start-up left. A plain function: the start
// values pass through its stack into the relay's frame instead of staying in
// the frame of `activate`, which lives as long as the session.
rt::Task<std::expected<void, RelayError>> start_relay(RelayWrapper& self, handshake::ClientStartup::Started& started,
                                                      CancelReceiver cancel, rt::AbortHandle task) {
  return self.run_relay(RelayStart{
      .client = std::move(self.client),
      .application_name = std::move(started.application_name),
      .user = std::move(started.user),
      .database = std::move(started.database),
      .startup_parameters = std::move(started.startup_parameters),
      .pool = std::move(self.pool),
      .arena = std::move(self.arena),
      .mode = self.mode,
      .client_wait_limit = self.client_wait_limit,
      .message_wait_limit = self.handshake_limit,
      .cancel = std::move(cancel),
      .task = std::move(task),
      .ahead = std::move(started.ahead),
      .login_report = std::move(started.login_report),
      .told = std::move(started.told),
      .shutdown = std::move(self.shutdown),
  });
}

}  // namespace

rt::Task<void> RelayWrapper::activate(RelayWrapper self) {
  auto own = co_await self.own_handle.recv();
  if (!own) {
    LOG_ERROR(kTarget, "The task handle sender has somehow disappeared");
    co_return;
  }
  const connection::addr::SocketAddr peer = self.client.connection.peer_address();
  LOG_DEBUG(kTarget, "Initializing handshake with client {}", peer);

  std::optional<TokenGuard> token_guard;
  auto started = co_await start_up(self, peer, token_guard, *own);
  if (!started) co_return;

  const display_client::Info info{.peer = peer,
                                  .user = std::string(started->user.view()),
                                  .database = std::string(started->database.view()),
                                  .application_name = started->application_name};
  LOG_DEBUG(kTarget, "Ready to read data from {}", info);

  auto [cancel_tx, cancel_rx] = relay::cancel_channel();
  self.cancellation_tokens->set_sender(token_guard->token(), std::move(cancel_tx), *own);
  // From here on a shutdown aborts this task (`interrupt_relaying`, called
  // by the accept task once the watch fired). A watch that fired before the
  // sender was in place found no sender to stop: it is seen here instead.
  if (self.shutdown.has_changed().value_or(true)) {
    log_relay_interrupted();
    send_shutdown_notice(self.client.connection);
    co_return;
  }

  // The relay runs in this task: a child task of its own, joined here, would
  // cost a spawn and two hand-overs between threads per client.
  auto relay = start_relay(self, *started, std::move(cancel_rx), std::move(*own));
  std::expected<void, RelayError> ended;
  try {
    ended = co_await std::move(relay);
  } catch (...) {
    // A cancellation (shutdown, switch-over) unwinds the task; a fault of
    // the relay ends only this client, and says so.
    const std::exception_ptr fault = std::current_exception();
    if (rt::is_cancellation(fault)) throw;
    ended = std::unexpected(RelayError{"the relay failed", base::make_source(describe(fault))});
  }
  if (!ended) {
    LOG_WARN(kTarget, "Relaying data from {} terminated with error: {}", info,
             base::chain_form(ended.error().message, ended.error().source));
  } else {
    LOG_DEBUG(kTarget, "Relaying data from {} terminated successfully", info);
  }
}

}  // namespace dunvo::relay_helper
