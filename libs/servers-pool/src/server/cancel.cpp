/*
 * Asks a PostgreSQL server to cancel what a backend is running. The exchange goes over a
 * connection of its own to the backend's peer address: it writes the stored cancel request and, if
 * wanted, reads until the server closes or answers. The entry points share that one coroutine and
 * differ in time limit, logging and result. A flag passed by reference records that the request
 * went out whole, so that a caller can still tell after a timeout whether the backend may yet be
 * signalled.
 */
#include "servers_pool/server/cancel.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/cursor.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "postgre_sql_errors_generated/error_code.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/packet_kind.hpp"
#include "rt/time.hpp"

namespace servers_pool::server::cancel {

namespace {

constexpr std::string_view kTarget = "servers_pool::server::cancel";
// Big enough for the notices and errors a server may send before it closes a
// cancel connection.
constexpr std::size_t kReceiveBuffer = 1024;

using protocol::packet_kind::backend::BackendPacket;

// The address goes into its own field besides the text; the source stays null where no lower layer
// failed, as for a missing token.
Error make(ErrorKind kind, std::string text, const connection::addr::SocketAddr& address,
           base::Source source = nullptr) {
  Error e(kind, std::move(text), std::move(source));
  e.address = address;
  return e;
}

// The server closed the connection where a new message would start: how a
// server that honoured the request answers.
bool clean_end(const protocol::async_load::LoadError& e) {
  // Both tests are needed: an end of stream reported for a later part of a packet means a message
  // was cut short, and that stays a LoadPacket failure.
  return e.is(protocol::async_load::LoadErrorKind::MessageID) && e.io && e.io->is(base::IoKind::UnexpectedEof);
}

}  // namespace

std::string ErrorChain::to_string() const {
  std::string out = error.message;
  out += '\n';
  for (const auto& cause : base::cause_texts(error.source)) {
    out += "caused by ";
    out += cause;
    out += '\n';
  }
  return out;
}

namespace {

// `request_out` is set once the request is out whole: from then on the
// server may signal the backend.
rt::Task<std::expected<void, Error>> cancel_exchange(const backend::Backend& backend, bool wait_for_answer,
                                                     bool& request_out) {
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "Going to send a cancel request to {}", backend.display());
  }
  const connection::addr::SocketAddr address = backend.connection.peer_address();
  // Checked before connecting, so request_out stays false and cancel_and_settle answers NotSent.
  if (!backend.cancel_request) {
    co_return std::unexpected(
        make(ErrorKind::NoCancelToken, fmt::format("No cancellation token for {} at {}", backend.id, address), address));
  }

  // The backend's own connection is busy with the query, so PostgreSQL takes cancel requests on a
  // fresh one.
  auto opened = co_await connection::Connection::establish(address);
  if (!opened) {
    co_return std::unexpected(
        make(ErrorKind::Connect, fmt::format("Connection to {} failed", address), address, opened.error().as_source()));
  }
  connection::Connection& conn = *opened;

  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  base::Cursor cursor(std::span<std::uint8_t>(buffer.data(), buffer.size()));
  auto written = backend.cancel_request->write_to(cursor);
  if (!written) {
    co_return std::unexpected(make(ErrorKind::Send,
                                   fmt::format("Unable to send a cancellation request to {}", address), address,
                                   written.error().as_source()));
  }
  // Only the bytes written to the cursor go out, not the zeros that fill the rest of the buffer.
  auto sent = co_await conn.write_all(std::span<const std::uint8_t>(buffer.data(), *written));
  if (!sent) {
    co_return std::unexpected(make(ErrorKind::Send,
                                   fmt::format("Unable to send a cancellation request to {}", address), address,
                                   sent.error().as_source()));
  }
  // Set before the first read: if the limit expires while the answer is awaited, the caller must
  // learn Unsettled, not NotSent.
  request_out = true;
  if (base::log::enabled(base::log::Level::Info, kTarget)) {
    LOG_INFO(kTarget, "An ongoing request to {} has been cancelled", backend.display());
  }
  // Success here means no more than that the request was written.
  if (!wait_for_answer) co_return std::expected<void, Error>{};

  for (;;) {
    auto loaded = co_await protocol::async_load::load_packet<BackendPacket>(conn, std::span<std::uint8_t>(buffer));
    if (!loaded) {
      if (clean_end(loaded.error())) co_return std::expected<void, Error>{};
      co_return std::unexpected(
          make(ErrorKind::LoadPacket,
               fmt::format("Unable to load a packet after sending a cancel request from {}", address), address,
               loaded.error().as_source()));
    }
    const auto body = std::span<const std::uint8_t>(buffer.data(), loaded->body_length);
    if (loaded->kind == BackendPacket::ReadyForQuery) co_return std::expected<void, Error>{};
    if (loaded->kind != BackendPacket::ErrorResponse) continue;

    auto parsed = postgre_sql_errors::PostgreErrorBorrowed::parse(body);
    if (!parsed) {
      LOG_WARN(kTarget, "Received an error response, but unable to parse it: {}", base::chain_form(parsed.error()));
      continue;
    }
    // The cancellation itself, reported as an error, is the result wished for; reading goes on
    // until the server closes or reports ready.
    if (parsed->sqlstate_code == postgre_sql_errors_generated::OperatorIntervention::QueryCanceled) continue;
    // The parsed error borrows from the local buffer, which ends with this coroutine, so the
    // returned error needs its own copy.
    auto owned = parsed->into_owned();
    Error e = make(ErrorKind::UnexpectedError, fmt::format("Received unexpected error from {}: {}", address, owned),
                   address);
    e.server_error = std::move(owned);
    co_return std::unexpected(std::move(e));
  }
}

// The exchange within `time_limit`: true when it succeeded; every failure
// is logged at WARN.
rt::Task<bool> cancel_within(const backend::Backend& backend, std::chrono::nanoseconds time_limit,
                             bool wait_for_answer, bool& request_out) {
  // An exchange cut off by the limit may end with its own (cancelled) error
  // rather than none: the clock decides which it was.
  const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(time_limit);
  auto outcome = co_await rt::timeout_at(deadline, cancel_exchange(backend, wait_for_answer, request_out));
  // With a limit of 5 s, an error at 2 s falls through to the log below, one at 5 s or later
  // counts as a timeout, and a success is kept even if the clock has passed the deadline.
  if (!outcome || (!*outcome && rt::Clock::now() >= deadline)) {
    LOG_WARN(kTarget, "Unable to cancel a request to backend {} within {}", backend.display(),
             base::duration::format(time_limit));
    co_return false;
  }
  if (!*outcome) {
    LOG_WARN(kTarget, "Unable to cancel a request: {}", ErrorChain{outcome->error()});
    co_return false;
  }
  co_return true;
}

}  // namespace

rt::Task<std::expected<void, Error>> try_cancel_request(const backend::Backend& backend, bool wait_for_answer) {
  bool request_out = false;
  co_return co_await cancel_exchange(backend, wait_for_answer, request_out);
}

rt::Task<Settled> cancel_and_settle(const backend::Backend& backend, std::chrono::nanoseconds time_limit) {
  bool request_out = false;
  const bool done = co_await cancel_within(backend, time_limit, true, request_out);
  // Anything but Done leaves two cases: once the request is out, its signal may still reach the
  // backend and hit a later query; before that nothing can.
  if (done) co_return Settled::Done;
  co_return request_out ? Settled::Unsettled : Settled::NotSent;
}

rt::Task<bool> cancel_request(const backend::Backend& backend, std::chrono::nanoseconds time_limit,
                              bool wait_for_answer) {
  bool request_out = false;
  co_return co_await cancel_within(backend, time_limit, wait_for_answer, request_out);
}

}  // namespace servers_pool::server::cancel
