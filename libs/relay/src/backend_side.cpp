// The backend side of the relay: waiting for the answer to a batch (with a
// client's cancel request forwarded), passing it to the client, the end of
// the exchange and the judgement of failures.
#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "connection/readable.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "postgre_sql_errors/error.hpp"
#include "relay/relay.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "servers_pool/server/cancel.hpp"

namespace relay {

namespace {

using protocol::packet_kind::backend::BackendPacket;
using namespace std::chrono_literals;
namespace codes = postgre_sql_errors_generated;

constexpr auto kCancelLimit = 10s;

servers_pool::pid_fmt::PidFmt pid_of(const servers_pool::server::backend::Backend& backend) {
  return {backend.cancel_request ? std::optional<std::int32_t>(backend.cancel_request->process_id) : std::nullopt};
}

}  // namespace

struct Relay::Outcome {
  enum class Kind { Finished, Repeat, Failure, Fatal };
  Kind kind;
  bool keep = false;             // Finished: the backend stays with the session
  std::optional<Replay> replay;  // Repeat
  std::optional<error::Error> error;

  static Outcome finished(bool keep) { return {Kind::Finished, keep, std::nullopt, std::nullopt}; }
  static Outcome fatal(error::Error e) { return {Kind::Fatal, false, std::nullopt, std::move(e)}; }
};

namespace {

// A batch goes to another backend only when that cannot run it twice and
// the client has seen nothing of an answer: the backend that failed is a
// replica (which cannot have written anything), nothing of the answer was
// written to the client, a copy of the whole batch exists and it has not
// been repeated too often.
bool repeatable(const Batch* batch, const BackendSocketHandler& backend, bool client_saw_answer) {
  return batch != nullptr && batch->copy && batch->repeats < kMaxRepeats && backend.replica() && !client_saw_answer;
}

Relay::Outcome backend_failure(error::Error e, Batch* batch, const BackendSocketHandler& backend,
                               bool client_saw_answer) {
  if (repeatable(batch, backend, client_saw_answer)) {
    Replay replay{std::move(*batch->copy), static_cast<std::uint8_t>(batch->repeats + 1), batch->to_primary};
    return {Relay::Outcome::Kind::Repeat, false, std::move(replay), std::nullopt};
  }
  return {Relay::Outcome::Kind::Failure, false, std::nullopt, std::move(e)};
}

// The answer's header could not be read. A read failure is the backend's (it
// broke: reported down, the batch may go elsewhere); anything else ends the
// session.
Relay::Outcome header_failure(msg_relay::Error failure, Batch* batch, BackendSocketHandler& handler,
                              bool client_saw_answer) {
  auto& backend = handler.backend();
  if (failure.is_read_failure()) {
    backend.up_down_reporter.down(backend.address);
    auto transfer_error = transfer::get_header(std::move(failure));
    LOG_WARN(detail::kTarget, "Backend to client address {}, {} prepare packet error: {}", backend.address,
             pid_of(backend), transfer_error.message);
    return backend_failure(error::prepare_server_message(std::move(transfer_error)), batch, handler,
                           client_saw_answer);
  }
  return Relay::Outcome::fatal(error::prepare_server_message(transfer::get_header(std::move(failure))));
}

// Whether the window must write out to the client before a whole message
// of `total` bytes, whose header is readable, fits: written-out bytes are
// reclaimed by the pull itself, processed ones must go to the client first.
bool needs_room(const msg_relay::Relay& window, std::size_t total) noexcept {
  const auto& in = window.inner();
  if (in.readable_len() >= total) return false;
  const std::size_t free_after_compaction = in.capacity() - (in.write_position() - in.flushed_position());
  return free_after_compaction < total - in.readable_len();
}

}  // namespace

rt::Task<Relay::Step> Relay::process_wait_for_backend() {
  BackendSocketHandler& backend = *backend_;
  if (backend.ready_for_query_pending == 0) {
    // No ReadyForQuery will end this exchange (a batch ended by Flush, or
    // without Sync): keep the backend and go back to the client, who may
    // wait for these answers or send more. The client step watches both.
    if (batch_.copy) keep_spare_copy(spare_copy_, std::move(*batch_.copy));
    co_return state::WaitForClient{true};
  }
  const bool debug = base::log::enabled(base::log::Level::Debug, detail::kTarget);
  if (debug) LOG_DEBUG(detail::kTarget, "Waiting for a response from {}", backend.display());

  // The answer is waited for and passed on here, not in a coroutine of its
  // own: one frame less per exchange.
  auto& target = backend.backend();
  connection::Connection& stream = target.connection;
  Outcome outcome = Outcome::finished(false);
  bool answered = true;
  // One cancel per exchange, and only until the backend begins to answer.
  bool watch_cancel = true;
  std::optional<async_fixed_arena::Chunk> chunk;
  // What the answer's first read brought while the cancel was watched.
  std::size_t received = 0;
  boost::system::error_code first_read_failure;
  for (;;) {
    connection::ReadableSource::result_type ready;
    if (watch_cancel) {
      auto ev = co_await rt::select(connection::readable(stream), rt::recv(cancel_rx_));
      if (ev.index() == 1) {
        watch_cancel = false;
        if (std::get<1>(ev)) co_await servers_pool::server::cancel::cancel_request(target, kCancelLimit, false);
        continue;
      }
      ready = std::move(std::get<0>(ev));
    } else {
      ready = co_await stream.wait_readable();
    }
    if (!ready) {
      co_await rt::unwind_if_cancelled();
      LOG_WARN(detail::kTarget, "Backend address {}, {} waiting error: {}", target.address, pid_of(target),
               ready.error().message);
      target.up_down_reporter.down(target.address);
      outcome = backend_failure(error::wait(ready.error()), &batch_, backend, false);
      answered = false;
      break;
    }
    chunk = arena_->try_acquire();
    if (!chunk) chunk.emplace(co_await arena_->acquire());
    if (!watch_cancel) break;
    // The report may speak of bytes a read took after the reactor learned
    // of them (a read of this socket earlier in the same turn, before the
    // report was handled): then nothing is there, and waiting for the answer
    // without the cancel would lose a cancel request that comes meanwhile.
    // The answer's first read decides, so the common case costs no call of
    // its own; finding nothing, the relay goes back to the select.
    received = stream.read_now(chunk->bytes(), first_read_failure);
    if (received != 0 || first_read_failure) break;
    chunk.reset();
  }
  if (answered) {
    backend.request_running = false;
    msg_relay::Relay window(chunk->bytes(), received);
    // Half-way through an answer the backend cannot be reset for another
    // client: if the session ends before the answer does, it is closed.
    const bool retire_before = backend.retire;
    backend.retire = true;
    if (first_read_failure) {
      // Reported as the header fetch that met it would have.
      auto failed = window.inner().end_read(first_read_failure, 0, detail::kHeaderLen, detail::kHeaderLen);
      outcome = header_failure(msg_relay::header_error(std::move(*failed)), &batch_, backend, false);
    } else {
      outcome = co_await backend_messages(window, &batch_);
    }
    if (outcome.kind == Outcome::Kind::Finished) backend.retire = retire_before;
  }

  switch (outcome.kind) {
    case Outcome::Kind::Finished: {
      if (debug) {
        LOG_DEBUG(detail::kTarget, "Transferred data from {} to client {}; keeping session: {}", backend.display(),
                  client_, outcome.keep);
      }
      if (batch_.copy) keep_spare_copy(spare_copy_, std::move(*batch_.copy));
      // A session's own backend may speak between queries (notifications of
      // a LISTEN, parameter changes, its own shutdown): it is watched while
      // the client is idle.
      if (outcome.keep) co_return state::WaitForClient{batch_.open_after_sync || mode_ == RelayMode::Session};
      backend_.reset();
      co_return state::WaitForClient{};
    }
    case Outcome::Kind::Repeat:
      LOG_INFO(detail::kTarget, "Repeating message on another backend");
      backend_.reset();
      replay_ = std::move(outcome.replay);
      co_return state::WaitForClient{};
    case Outcome::Kind::Failure:
      LOG_INFO(detail::kTarget, "A message isn't repeatable on another server");
      co_return std::unexpected(std::move(*outcome.error));
    case Outcome::Kind::Fatal:
      co_return std::unexpected(std::move(*outcome.error));
  }
  co_return std::unexpected(std::move(*outcome.error));
}

rt::Task<Relay::Step> Relay::pass_backend_output() {
  std::optional<async_fixed_arena::Chunk> chunk = arena_->try_acquire();
  if (!chunk) chunk.emplace(co_await arena_->acquire());
  msg_relay::Relay window(chunk->bytes());
  const bool retire_before = backend_->retire;
  backend_->retire = true;
  Outcome outcome = co_await backend_messages(window, nullptr);
  if (outcome.kind != Outcome::Kind::Finished) co_return std::unexpected(std::move(*outcome.error));
  backend_->retire = retire_before;
  co_return state::WaitForClient{true};
}

connection::Task<std::expected<void, msg_relay::Error>> Relay::relay_to_client(msg_relay::Message& message,
                                                                               connection::Connection& backend) {
  // The window may write part of the message out and then wait for the
  // rest: until `backend_messages` reaches its next message, the client's
  // stream may end inside this one.
  client_mid_message_ = true;
  return message.relay(backend, client_.stream());
}

rt::Task<Relay::Outcome> Relay::backend_messages(msg_relay::Relay& window, Batch* batch) {
  BackendSocketHandler& handler = *backend_;
  auto& backend = handler.backend();
  connection::Connection& stream = backend.connection;
  connection::Connection& client = client_.stream();
  auto& in = window.inner();

  // A read failure is the backend's (it broke: reported down, the batch may
  // go elsewhere); anything else, writing to the client included, ends the
  // session.
  const auto judge = [&](msg_relay::Error failure) -> Outcome {
    if (failure.is_read_failure()) {
      LOG_WARN(detail::kTarget, "backend to client  address {}, {} relay error {}", backend.address, pid_of(backend),
               failure.debug(true));
      backend.down();
      return backend_failure(error::relay(std::move(failure)), batch, handler, in.sent() > 0);
    }
    return Outcome::fatal(error::relay(std::move(failure)));
  };

  // With no batch (output the client did not ask for) the exchange ends as
  // soon as nothing more is readable at a message boundary.
  bool ending = batch == nullptr;
  bool keep = true;
  bool read_any = false;
  for (;;) {
    // Every message before this one went whole to the window.
    client_mid_message_ = false;
    if (ending && read_any && in.readable_len() == 0) break;
    // Nothing more to pass on without reading from the backend: the client
    // gets what came so far, in case it waits for it before sending more.
    if (in.readable_len() < detail::kHeaderLen && in.to_flush_len() > 0 &&
        !window.flush_now(client, false, nullptr)) {
      if (auto flushed = co_await window.flush(client, false); !flushed) co_return judge(std::move(flushed.error()));
    }
    std::optional<msg_relay::Header> header = window.header_now(stream, detail::kHeaderLen);
    if (!header) {
      auto fetched = co_await window.header(stream, detail::kHeaderLen);
      if (!fetched) co_return header_failure(std::move(fetched.error()), batch, handler, in.sent() > 0);
      header = *fetched;
    }
    read_any = true;
    const auto view = header->view();
    auto kind = BackendPacket::try_from(view[0]);
    if (!kind) co_return Outcome::fatal(error::prepare_server_message(transfer::invalid_packet(kind.error())));
    const std::int32_t length = detail::length_field(view);
    if (length < 4) co_return Outcome::fatal(error::prepare_server_message(transfer::invalid_length(length)));
    const std::size_t body_len = static_cast<std::size_t>(length) - 4;
    msg_relay::Message message(window, body_len, detail::kHeaderLen);

    switch (*kind) {
      case BackendPacket::ReadyForQuery: {
        std::uint8_t status = 0;
        if (auto body = message.load_now()) {
          if (body->empty()) co_return Outcome::fatal(error::empty_ready_for_query());
          status = (*body)[0];
        } else {
          if (needs_room(window, detail::kHeaderLen + body_len)) {
            if (auto room = co_await window.flush(client, false); !room) co_return judge(std::move(room.error()));
          }
          auto loaded = co_await message.load(stream);
          if (!loaded) co_return judge(std::move(loaded.error()));
          if (loaded->empty()) co_return Outcome::fatal(error::empty_ready_for_query());
          status = (*loaded)[0];
        }
        if (status != 'I' && status != 'T' && status != 'E') {
          co_return Outcome::fatal(error::unknown_ready_for_query(status));
        }
        if (!message.relay_now()) {
          if (auto passed = co_await relay_to_client(message, stream); !passed)
            co_return judge(std::move(passed.error()));
        }
        handler.reset_needed = handler.keep || status != 'I';
        if (handler.ready_for_query_pending == 0) {
          LOG_WARN(detail::kTarget, "The client was not waiting for a ready-for-query message, but we've got one!");
        } else {
          --handler.ready_for_query_pending;
        }
        if (!ending && handler.ready_for_query_pending == 0) {
          ending = true;
          // Messages after the batch's last Sync leave the backend inside
          // an extended-protocol sequence: it stays with the session.
          keep = handler.reset_needed || batch->open_after_sync;
        }
        break;
      }
      case BackendPacket::ErrorResponse: {
        if (detail::kHeaderLen + body_len > in.capacity()) {
          // Too long to look at as a whole; it still reaches the client.
          LOG_WARN(detail::kTarget, "Received an error response, but unable to parse it: {}",
                   fmt::format("the message ({} bytes) is longer than the buffer ({} bytes)",
                               detail::kHeaderLen + body_len, in.capacity()));
          if (auto passed = co_await relay_to_client(message, stream); !passed)
            co_return judge(std::move(passed.error()));
          break;
        }
        if (needs_room(window, detail::kHeaderLen + body_len)) {
          if (auto room = co_await window.flush(client, false); !room) co_return judge(std::move(room.error()));
        }
        auto body = co_await message.load(stream);
        if (!body) co_return judge(std::move(body.error()));
        auto parsed = postgre_sql_errors::PostgreErrorBorrowed::parse(*body);
        if (!parsed) {
          LOG_WARN(detail::kTarget, "Received an error response, but unable to parse it: {}",
                   base::chain_form(parsed.error()));
        } else if (parsed->sqlstate_code == codes::InvalidTransactionState::ReadOnlySqlTransaction) {
          if (batch != nullptr && handler.replica() && batch->query_id) {
            pool_.report_writable_statement(*batch->query_id);
          }
          handler.reset_needed = false;
          // A replica refused a write: the batch goes once more, to the
          // primary, and the client never sees this error. The primary's
          // own refusal reaches the client.
          if (!(batch != nullptr && batch->to_primary) && repeatable(batch, handler, in.sent() > 0)) {
            Replay replay{std::move(*batch->copy), static_cast<std::uint8_t>(batch->repeats + 1), true};
            co_return Outcome{Outcome::Kind::Repeat, false, std::move(replay), std::nullopt};
          }
        } else if (parsed->sqlstate_code == codes::OperatorIntervention::AdminShutdown ||
                   parsed->sqlstate_code == codes::OperatorIntervention::CannotConnectNow) {
          LOG_WARN(detail::kTarget, "A server address {}, {} is stopping {}", backend.address, pid_of(backend),
                   postgre_sql_errors::display::display(*parsed));
          backend.up_down_reporter.down(backend.address);
        }
        if (auto passed = co_await relay_to_client(message, stream); !passed)
          co_return judge(std::move(passed.error()));
        break;
      }
      case BackendPacket::CopyInResponse: {
        if (auto passed = co_await relay_to_client(message, stream); !passed)
          co_return judge(std::move(passed.error()));
        backend.up_down_reporter.up(backend.address);
        if (batch != nullptr) {
          if (handler.ready_for_query_pending != 1) {
            LOG_WARN(detail::kTarget,
                     "Got copy data message, but the client is waiting for more ({}) ready-for-query responses!",
                     handler.ready_for_query_pending);
          }
          // The backend ignores Syncs while it takes copy data: only a copy
          // started by a Query (or FunctionCall) has a ReadyForQuery to come.
          handler.ready_for_query_pending = batch->last_counted_query ? 1 : 0;
        }
        // Once a copy that Execute started is done, its sequence waits for
        // a Sync.
        if (batch != nullptr && batch->last_counted_query) {
          handler.copy_in = servers_pool::pool::CopyIn::Query;
        } else {
          handler.copy_in = servers_pool::pool::CopyIn::Execute;
          handler.unsynced = true;
        }
        ending = true;
        keep = true;
        break;
      }
      default:
        if (message.relay_now()) break;
        if (auto passed = co_await relay_to_client(message, stream); !passed)
          co_return judge(std::move(passed.error()));
        break;
    }
  }
  if (!window.flush_now(client, false, nullptr)) {
    if (auto flushed = co_await window.flush(client, false); !flushed) {
      co_return Outcome::fatal(error::relay(std::move(flushed.error())));
    }
  }
  co_return Outcome::finished(keep || mode_ == RelayMode::Session);
}

}  // namespace relay
