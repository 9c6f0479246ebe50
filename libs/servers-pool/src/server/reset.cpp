#include "servers_pool/server/reset.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/duration.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "protocol/common.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/packet_kind.hpp"
#include "protocol/sql.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/cancel.hpp"

namespace servers_pool::server::reset {

namespace {

constexpr std::string_view kTarget = "servers_pool::server::reset";
constexpr std::string_view kInstanceTarget = "servers_pool::server::instance";
constexpr std::size_t kBufferSize = 1024;

using protocol::packet_kind::backend::BackendPacket;

}  // namespace

rt::Task<bool> rollback(backend::Backend& backend) {
  std::array<std::uint8_t, kBufferSize> buffer{};
  // A Sync first: a backend whose client sent extended-protocol messages,
  // met an error and left before its Sync ignores everything up to the next
  // Sync, our ROLLBACK included. On any other backend it costs one extra
  // ReadyForQuery. Then 'Q', length 13, "ROLLBACK" and its NUL: 19 bytes in
  // all, always fitting.
  constexpr std::array<std::uint8_t, 5> kSync{'S', 0, 0, 0, 4};
  std::copy(kSync.begin(), kSync.end(), buffer.begin());
  const auto query_len = protocol::sql::simple_query(std::span<std::uint8_t>(buffer).subspan(kSync.size()), "ROLLBACK");
  if (!query_len) co_return false;

  if (base::log::enabled(base::log::Level::Info, kTarget)) LOG_INFO(kTarget, "Resetting {}", backend.display());
  auto sent =
      co_await backend.connection.write_all(std::span<const std::uint8_t>(buffer.data(), kSync.size() + *query_len));
  if (!sent) {
    LOG_ERROR(kTarget, "Can't send a `ROLLBACK` command to {}: {}", backend.display(), sent.error().what());
    co_return false;
  }

  // Whatever was still under way when the backend came back answers first
  // (a cancelled request's ErrorResponse and ReadyForQuery, a late result),
  // then our Sync's ReadyForQuery, then our ROLLBACK. Everything up to the
  // completion tagged ROLLBACK is skipped; a completion tagged ROLLBACK
  // before any ReadyForQuery is not ours (ours follows the Sync's answer).
  bool ready_seen = false;
  bool command_complete = false;
  for (;;) {
    auto loaded =
        co_await protocol::async_load::load_packet<BackendPacket>(backend.connection, std::span<std::uint8_t>(buffer));
    if (!loaded) {
      LOG_ERROR(kTarget, "Received invalid packet from {}: {}", backend.display(), loaded.error().what());
      co_return false;
    }
    if (loaded->kind == BackendPacket::CommandComplete) {
      const bool rollback_tag = std::string_view(reinterpret_cast<const char*>(buffer.data()), loaded->body_length) ==
                                std::string_view("ROLLBACK\0", 9);
      if (rollback_tag && ready_seen) {
        LOG_DEBUG(kTarget, "Received 'command complete'");
        command_complete = true;
      } else {
        LOG_DEBUG(kTarget, "Received an earlier request's completion while resetting; ignoring");
      }
      continue;
    }
    if (loaded->kind != BackendPacket::ReadyForQuery) {
      LOG_DEBUG(kTarget, "Received '{}' as a response to ROLLBACK command; ignoring", loaded->kind);
      continue;
    }
    if (!command_complete) {
      ready_seen = true;
      LOG_DEBUG(kTarget, "Received an earlier ready-for-query while resetting; ignoring");
      continue;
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
    if (base::log::enabled(base::log::Level::Debug, kTarget)) {
      LOG_DEBUG(kTarget, "Reset complete for {}", backend.display());
    }
    co_return true;
  }
}

rt::Task<void> reset_task(backend::Backend backend, pool::PutSender put_tx, bool cancel,
                          std::chrono::nanoseconds reset_time_limit) {
  if (cancel) {
    const bool cancelled = co_await cancel::cancel_request(backend, kCancelTimeLimit, true);
    if (!cancelled) {
      LOG_WARN(kInstanceTarget, "Dropping {} since a request it runs can't be cancelled", backend.display());
      co_return;
    }
  }

  // A rollback cut off by the limit may end as a failed read rather than
  // none: the clock decides which it was.
  const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(reset_time_limit);
  auto reset = co_await rt::timeout_at(deadline, rollback(backend));
  if (!reset || (!*reset && rt::Clock::now() >= deadline)) {
    LOG_ERROR(kTarget, "No answer to `ROLLBACK` from {} within {}; dropping it", backend.display(),
              base::duration::format(reset_time_limit));
    backend.down();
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
