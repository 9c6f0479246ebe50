#include "servers_pool/server/reset.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "postgre_sql_errors/error.hpp"
#include "protocol/common.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/packet_kind.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/sql.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/cancel.hpp"

namespace servers_pool::server::reset {

namespace {

constexpr std::string_view kTarget = "servers_pool::server::reset";
constexpr std::string_view kInstanceTarget = "servers_pool::server::instance";
constexpr std::size_t kBufferSize = 1024;

using protocol::packet_kind::backend::BackendPacket;

// The reason a CopyFail gives for a copy that nobody will finish, with its
// NUL.
constexpr std::string_view kCopyFailReason("client connection closed\0", 25);

// The statements of a reset, each a Query of its own: DISCARD ALL cannot
// run inside a transaction block, which a Query of several statements is,
// and RESET ALL must not run in the transaction it would roll back with.
struct Statement {
  std::string_view text;
  std::string_view tag;  // its CommandComplete body
};
constexpr Statement kRollback{"ROLLBACK", std::string_view("ROLLBACK\0", 9)};
constexpr Statement kDiscardAll{"DISCARD ALL", std::string_view("DISCARD ALL\0", 12)};
constexpr Statement kResetAll{"RESET ALL", std::string_view("RESET\0", 6)};

// What the reset reads whole: the completions and ReadyForQuery it judges,
// and ParameterStatus, which it hears. Anything else may be longer than the
// buffer (a notification's payload of up to 8,000 bytes, a notice, a late
// row or error of the client's own request) and is then passed over: a long
// error only loses its text in the log line of a server's close.
bool passed_over_when_long(BackendPacket kind) {
  return kind != BackendPacket::CommandComplete && kind != BackendPacket::ReadyForQuery &&
         kind != BackendPacket::ParameterStatus;
}

std::string_view body_of(std::span<const std::uint8_t> buffer, std::size_t length) {
  return {reinterpret_cast<const char*>(buffer.data()), length};
}

// The stream ended, or was reset, where a new message would start: the
// server closed the backend (an administrator's pg_terminate_backend, a
// restart), which is no fault of the pooler's.
bool closed_by_server(const protocol::async_load::LoadError& e) {
  return e.is(protocol::async_load::LoadErrorKind::MessageID) && e.io &&
         (e.io->is(base::IoKind::UnexpectedEof) || e.io->is(base::IoKind::ConnectionReset));
}

// What a FATAL (or PANIC) ErrorResponse says about why the server is about
// to close the backend, as the log line adds it: ` (FATAL 57P01 "terminating
// connection due to administrator command")`; empty for any other body.
std::string why_closed(std::span<const std::uint8_t> body) {
  auto parsed = postgre_sql_errors::PostgreErrorBorrowed::parse(body);
  if (!parsed || parsed->severity == postgre_sql_errors::ErrorSeverity::ERROR) return {};
  std::string out = fmt::format(" ({} {}", parsed->severity, parsed->sqlstate_code.code());
  if (parsed->message) {
    out += ' ';
    base::escape::append_str_debug(out, parsed->message->view());
  }
  out += ')';
  return out;
}

}  // namespace

rt::Task<bool> rollback(backend::Backend& backend, const Plan& plan) {
  std::array<std::uint8_t, kBufferSize> buffer{};
  // At most a CopyFail, a Sync and two short Queries: always fitting.
  std::size_t len = 0;
  std::uint64_t owed = plan.ready_pending;
  if (plan.copy_in != pool::CopyIn::None) {
    const auto length = static_cast<std::uint32_t>(4 + kCopyFailReason.size());
    buffer[len++] = 'f';
    for (int shift = 24; shift >= 0; shift -= 8) buffer[len++] = static_cast<std::uint8_t>(length >> shift);
    len = std::copy(kCopyFailReason.begin(), kCopyFailReason.end(), buffer.begin() + len) - buffer.begin();
  }
  if (plan.copy_in == pool::CopyIn::Execute) {
    // The client's Syncs went into the copy, which ignores them: the one
    // that ends the failed sequence is ours, and so is its ReadyForQuery.
    constexpr std::array<std::uint8_t, 5> kSync{'S', 0, 0, 0, 4};
    len = std::copy(kSync.begin(), kSync.end(), buffer.begin() + len) - buffer.begin();
    ++owed;
  }
  std::array<Statement, 2> statements{};
  std::size_t count = 0;
  if (plan.rollback) statements[count++] = kRollback;
  if (plan.discard) {
    statements[count++] = kDiscardAll;
  } else if (plan.restore) {
    statements[count++] = kResetAll;
  }
  if (count == 0) co_return false;
  // Both bring the session's settings back to its login's.
  const bool settings_restored = plan.discard || plan.restore;
  for (std::size_t i = 0; i < count; ++i) {
    const auto written = protocol::sql::simple_query(std::span<std::uint8_t>(buffer).subspan(len), statements[i].text);
    if (!written) co_return false;
    len += *written;
  }

  if (plan.rollback || plan.discard) {
    if (base::log::enabled(base::log::Level::Info, kTarget)) LOG_INFO(kTarget, "Resetting {}", backend.display());
  } else if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    // A client that sets something in every transaction brings its backends
    // here as often: not a line for each.
    LOG_DEBUG(kTarget, "Restoring the settings of {}", backend.display());
  }
  auto sent = co_await backend.connection.write_all(std::span<const std::uint8_t>(buffer.data(), len));
  if (!sent) {
    LOG_ERROR(kTarget, "Can't send a `ROLLBACK` command to {}: {}", backend.display(), sent.error().what());
    co_return false;
  }

  // First the answers the client's own requests still had coming (a
  // cancelled request's error, a late result, the failed copy's error), up
  // to the ReadyForQuery each owes (and our Sync's); then, for each of our statements, its
  // completion and a ReadyForQuery Idle. Notices, parameter changes and
  // notifications may come anywhere in between.
  std::size_t answered = 0;  // our statements completed so far
  bool command_complete = false;
  // The FATAL the server sent before it closes the backend, as the log line
  // tells it; the message buffer is reused, so it is kept as text.
  std::string fatal;
  for (;;) {
    auto loaded = co_await protocol::async_load::load_or_skip_packet<BackendPacket>(
        backend.connection, std::span<std::uint8_t>(buffer), &passed_over_when_long);
    if (!loaded) {
      if (closed_by_server(loaded.error())) {
        LOG_INFO(kTarget, "Dropping {}: the server closed it during its reset{}", backend.display(), fatal);
      } else {
        LOG_ERROR(kTarget, "Received invalid packet from {}: {}", backend.display(), loaded.error().what());
      }
      co_return false;
    }
    if (loaded->kind == BackendPacket::ParameterStatus && settings_restored) {
      // Once DISCARD ALL or RESET ALL has run the session holds the values
      // of a login again, and a value changes only with a report: the last
      // report of a name here, whether a client's request, our ROLLBACK or
      // the DISCARD/RESET ALL brought it, is that name's value now (a
      // reload the backend took in meanwhile included). Without them it
      // may be a value some client SET, which is nobody else's.
      auto parsed = protocol::parameter_status::ParameterStatus::parse(
          std::span<const std::uint8_t>(buffer).first(loaded->body_length));
      if (!parsed) {
        LOG_WARN(kTarget, "Received an invalid parameter status report while resetting {}: {}", backend.display(),
                 parsed.error().what());
        co_return false;
      }
      backend.heard(parsed->first, parsed->second);
      continue;
    }
    if (loaded->kind == BackendPacket::ErrorResponse && !loaded->skipped) {
      auto said = why_closed(std::span<const std::uint8_t>(buffer.data(), loaded->body_length));
      if (!said.empty()) fatal = std::move(said);
    }
    if (owed != 0) {
      if (loaded->kind == BackendPacket::ReadyForQuery) --owed;
      LOG_DEBUG(kTarget, "Received '{}' owed to the client; ignoring", loaded->kind);
      continue;
    }
    if (loaded->kind == BackendPacket::CommandComplete) {
      if (command_complete || body_of(buffer, loaded->body_length) != statements[answered].tag) {
        LOG_WARN(kTarget, "Received an unexpected completion {} while resetting {}",
                 base::escape::lossy_utf8(body_of(buffer, loaded->body_length)), backend.display());
        co_return false;
      }
      LOG_DEBUG(kTarget, "Received 'command complete'");
      command_complete = true;
      continue;
    }
    if (loaded->kind != BackendPacket::ReadyForQuery) {
      LOG_DEBUG(kTarget, "Received '{}' as a response to ROLLBACK command; ignoring", loaded->kind);
      continue;
    }
    if (!command_complete) {
      LOG_WARN(kTarget, "Received ready-for-query before command-complete!");
      co_return false;
    }
    if (loaded->body_length == 0) {
      LOG_ERROR(kTarget, "Invalid length for ready-for-query: {}", loaded->body_length);
      co_return false;
    }
    const std::uint8_t status_byte = buffer[0];
    auto status = protocol::common::ReadyForQuery::parse(status_byte);
    if (!status) {
      LOG_WARN(kTarget, "Received unknown ready status {} from {}", base::escape::lossy_utf8(std::string_view(
                                                                         reinterpret_cast<const char*>(&status_byte), 1)),
               backend.display());
      co_return false;
    }
    if (*status != protocol::common::ReadyForQuery::Idle) {
      LOG_WARN(kTarget, "Received unexpected ready status {} from {}", *status, backend.display());
      co_return false;
    }
    command_complete = false;
    if (++answered < count) continue;
    // The backend owes nothing more, so nothing is left unread on its socket.
    if (settings_restored) backend.restored();
    if (base::log::enabled(base::log::Level::Debug, kTarget)) {
      LOG_DEBUG(kTarget, "Reset complete for {}", backend.display());
    }
    co_return true;
  }
}

rt::Task<void> reset_task(backend::Backend backend, pool::PutSender put_tx, Plan plan,
                          std::chrono::nanoseconds reset_time_limit) {
  // A copy waiting for data runs nothing a cancel could stop: the CopyFail
  // ends it.
  if (plan.cancel && plan.copy_in == pool::CopyIn::None) {
    const bool cancelled = co_await cancel::cancel_request(backend, kCancelTimeLimit, true);
    if (!cancelled) {
      LOG_WARN(kInstanceTarget, "Dropping {} since a request it runs can't be cancelled", backend.display());
      co_return;
    }
  }

  // A rollback cut off by the limit may end as a failed read rather than
  // none: the clock decides which it was. One stuck backend says nothing of
  // its server (the heart-beat judges that): it is closed, no more.
  const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(reset_time_limit);
  auto reset = co_await rt::timeout_at(deadline, rollback(backend, plan));
  if (!reset || (!*reset && rt::Clock::now() >= deadline)) {
    LOG_ERROR(kTarget, "No answer to `ROLLBACK` from {} within {}; dropping it", backend.display(),
              base::duration::format(reset_time_limit));
    co_return;
  }
  if (!*reset) co_return;

  // Back through the pool manager, which tests its expiry once more.
  auto sent = put_tx.send(pool::Put{std::move(backend), false, false});
  (void)sent;  // a closed channel hands the backend back; it is released here
}

rt::Task<void> drop_task(backend::Backend backend, bool cancel) {
  if (cancel) (void)co_await cancel::cancel_request(backend, kCancelTimeLimit, false);
  if (base::log::enabled(base::log::Level::Info, kInstanceTarget)) {
    LOG_INFO(kInstanceTarget, "Dropping too old {}", backend.display());
  }
  co_return;
}

}  // namespace servers_pool::server::reset
