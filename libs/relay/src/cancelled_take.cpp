// A cancel request while the session waits for a backend: the client asked
// to cancel one statement, which no backend has seen yet. It gets what
// PostgreSQL answers a cancelled statement, and the session goes on where
// the batch's end is known; elsewhere the same error ends it.
#include <array>

#include <boost/asio/awaitable.hpp>

#include "base/cursor.hpp"
#include "base/log.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "postgre_sql_errors/error.hpp"
#include "protocol/common.hpp"
#include "relay/relay.hpp"

namespace relay {

namespace {

using protocol::packet_kind::frontend::FrontendPacket;
namespace pse = postgre_sql_errors;

// ErrorResponse 57014 and ReadyForQuery fit with room to spare.
constexpr std::size_t kAnswerRoom = 128;

// The bytes of the extended batch at the front of `readable`, Sync
// included, when they are all there; the messages are walked by their
// lengths (the first one is whole, others may not be).
std::optional<std::size_t> through_sync(std::span<const std::uint8_t> readable) {
  std::size_t at = 0;
  while (readable.size() - at >= detail::kHeaderLen) {
    const std::int32_t length = detail::length_field(readable.subspan(at));
    if (length < 4) return std::nullopt;
    const std::size_t total = 1 + static_cast<std::size_t>(length);
    if (readable.size() - at < total) return std::nullopt;
    const bool sync = readable[at] == 'S';
    at += total;
    if (sync) return at;
  }
  return std::nullopt;
}

}  // namespace

rt::Task<std::expected<void, error::Error>> Relay::cancel_before_take(msg_relay::Relay& window, FrontendPacket first,
                                                                      std::size_t body_len) {
  connection::Connection& client = client_.stream();
  auto& in = window.inner();
  bool ended = false;
  if (first == FrontendPacket::Query || first == FrontendPacket::FunctionCall) {
    // A message of its own answered by its own ReadyForQuery; one longer
    // than the window is read to its end (bounded as any wait inside it).
    msg_relay::Message message(window, body_len, detail::kHeaderLen);
    if (auto dropped = co_await message.discard(client); !dropped) {
      co_return std::unexpected(error::relay(std::move(dropped.error())));
    }
    ended = true;
  } else {
    // An extended batch ends with its Sync. What the client has sent of it
    // is taken without a wait: a batch ended by Flush has no Sync to wait
    // for. A failure met here is the next read's to report.
    if (auto room = in.begin_read(1, std::nullopt)) {
      boost::system::error_code ec;
      const std::size_t n = client.read_now(*room, ec);
      if (n != 0) (void)in.end_read({}, n, 1, 1);
    }
    if (const auto end = through_sync(in.readable())) {
      in.remove_readable_front(*end);
      ended = true;
    }
  }

  // No backend is held, so no transaction is open: the session is idle.
  const pse::PostgreErrorBorrowed cancelled{ended ? pse::ErrorSeverity::ERROR : pse::ErrorSeverity::FATAL,
                                            postgre_sql_errors_generated::OperatorIntervention::QueryCanceled,
                                            c_strings::CStr::literal("canceling statement due to user request"),
                                            {}};
  std::array<std::uint8_t, kAnswerRoom> answer;
  base::Cursor out(answer);
  auto written = cancelled.write_to(out);
  if (written && ended) written = protocol::common::ReadyForQuery(protocol::common::ReadyForQuery::Idle).write_to(out);
  if (written) {
    if (auto sent = co_await client.write_all(out.written()); !sent) {
      LOG_WARN("relay::response_error", "Unable to send an error to a client: {}", base::chain_form(sent.error()));
      co_return std::unexpected(error::cancel_while_obtain());
    }
  }
  LOG_DEBUG(detail::kTarget, "Cancelled the batch of {} before it reached a backend; keeping session: {}", client_,
            ended);
  if (!ended) co_return std::unexpected(error::cancel_while_obtain());
  co_return std::expected<void, error::Error>{};
}

}  // namespace relay
