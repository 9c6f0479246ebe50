// The backend side of the relay: waiting for the answer to a batch (with a
// client's cancel request forwarded), passing it to the client, the end of
// the exchange and the judgement of failures.
#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "connection/readable.hpp"
#include "exchange.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "postgre_sql_errors/error.hpp"
#include "protocol/parameter_status.hpp"
#include "relay/relay.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "servers_pool/server/cancel.hpp"

namespace relay {

namespace {

using protocol::packet_kind::backend::BackendPacket;
using protocol::packet_kind::frontend::FrontendPacket;
using namespace std::chrono_literals;
namespace codes = postgre_sql_errors_generated;

constexpr auto kCancelLimit = 10s;

servers_pool::pid_fmt::PidFmt pid_of(const servers_pool::server::backend::Backend& backend) {
  return {backend.cancel_request ? std::optional<std::int32_t>(backend.cancel_request->process_id) : std::nullopt};
}

}  // namespace

namespace exchange {

void count_request(FrontendPacket kind, BackendSocketHandler& handler, Batch& batch) noexcept {
  switch (kind) {
    case FrontendPacket::Query:
    case FrontendPacket::FunctionCall:
      ++handler.ready_for_query_pending;
      batch.last_counted_query = true;
      batch.open_after_sync = false;
      break;
    case FrontendPacket::Sync:
      ++handler.ready_for_query_pending;
      batch.last_counted_query = false;
      batch.open_after_sync = false;
      handler.unsynced = false;
      break;
    case FrontendPacket::Parse:
      handler.keep = true;
      batch.open_after_sync = true;
      handler.unsynced = true;
      break;
    case FrontendPacket::CopyData:
      break;
    case FrontendPacket::CopyDone:
    case FrontendPacket::CopyFail:
      handler.copy_in = servers_pool::pool::CopyIn::None;
      break;
    default:
      batch.open_after_sync = true;
      // Open until a Sync: a Query cannot close it, since after an error
      // the backend ignores everything but a Sync.
      handler.unsynced = true;
      break;
  }
}

void note_copy_in(BackendSocketHandler& handler, bool started_by_query) noexcept {
  // Once a copy that Execute started is done, its sequence waits for a
  // Sync.
  if (started_by_query) {
    handler.copy_in = servers_pool::pool::CopyIn::Query;
  } else {
    handler.copy_in = servers_pool::pool::CopyIn::Execute;
    handler.unsynced = true;
  }
}

std::optional<error::Error> count_ready_for_query(BackendSocketHandler& handler, std::uint8_t status) {
  if (status != 'I' && status != 'T' && status != 'E') return error::unknown_ready_for_query(status);
  handler.reset_needed = handler.keep || status != 'I';
  if (handler.ready_for_query_pending == 0) {
    LOG_WARN(detail::kTarget, "The client was not waiting for a ready-for-query message, but we've got one!");
  } else {
    --handler.ready_for_query_pending;
  }
  return std::nullopt;
}

namespace {

// A batch goes to another backend only when that cannot run it twice and
// the client has seen nothing of an answer: the backend that failed is a
// replica (which cannot have written anything), nothing of the answer was
// written to the client, a copy of the whole batch exists and it has not
// been repeated too often.
bool repeatable(const Batch* batch, const BackendSocketHandler& backend, bool client_saw_answer) {
  return batch != nullptr && batch->copy && batch->repeats < kMaxRepeats && backend.replica() && !client_saw_answer;
}

}  // namespace

Relay::Outcome backend_failure(error::Error e, Batch* batch, const BackendSocketHandler& backend,
                               bool client_saw_answer) {
  if (repeatable(batch, backend, client_saw_answer)) {
    Replay replay{std::move(*batch->copy), static_cast<std::uint8_t>(batch->repeats + 1), batch->to_primary};
    return Relay::Outcome::repeat(std::move(replay));
  }
  return {Relay::Outcome::Kind::Failure, false, std::nullopt, std::move(e)};
}

// A read failure is the backend's (it broke: reported down, the batch may go
// elsewhere); anything else ends the session.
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

// Likewise; writing to the client included, anything but a read failure
// ends the session.
Relay::Outcome answer_failure(msg_relay::Error failure, Batch* batch, BackendSocketHandler& handler,
                              bool client_saw_answer) {
  auto& backend = handler.backend();
  if (failure.is_read_failure()) {
    LOG_WARN(detail::kTarget, "backend to client  address {}, {} relay error {}", backend.address, pid_of(backend),
             failure.debug(true));
    backend.down();
    return backend_failure(error::relay(std::move(failure)), batch, handler, client_saw_answer);
  }
  return Relay::Outcome::fatal(error::relay(std::move(failure)));
}

}  // namespace exchange

void Relay::note_parameter_status(std::span<const std::uint8_t> body) {
  auto parsed = protocol::parameter_status::ParameterStatus::parse(body);
  auto& backend = backend_->backend();
  if (!parsed) {
    backend.answer_reported = true;
    return;
  }
  // The client is told the value with this message: its statements run
  // under it from now on, whichever backend they reach. A client whose
  // values are the backend's very object goes on sharing it.
  const bool shared = told_ && told_ == backend.reported;
  backend.heard_in_answer(parsed->first, parsed->second);
  if (mode_ == RelayMode::Session) return;
  if (shared) {
    told_ = backend.reported;
  } else {
    tell(parsed->first, parsed->second);
  }
}

namespace {

using exchange::backend_failure;
using exchange::header_failure;

}  // namespace

rt::Task<bool> Relay::forward_cancel_signal(std::chrono::nanoseconds limit) {
  // PostgreSQL acts on a CancelRequest a moment after reading it, and has
  // signalled the backend once it closes the request's connection. Until
  // then the backend runs nothing else: not the next batch of this session,
  // nor, given back, another client's statement, which the signal would stop.
  auto& target = backend_->backend();
  const auto settled = co_await servers_pool::server::cancel::cancel_and_settle(target, limit);
  if (settled != servers_pool::server::cancel::Settled::Unsettled) co_return true;
  // A signal may still come: the backend is closed, never reused.
  LOG_WARN(detail::kTarget, "Closing {}: a cancel request forwarded to it was not seen through", backend_->display());
  backend_->retire = true;
  target.connection.close();
  co_return false;
}

Relay::Outcome Relay::backend_wait_failure(base::IoError failure, Batch* batch, bool client_saw_answer) {
  auto& target = backend_->backend();
  LOG_WARN(detail::kTarget, "Backend address {}, {} waiting error: {}", target.address, pid_of(target),
           failure.message);
  target.up_down_reporter.down(target.address);
  return backend_failure(error::wait(std::move(failure)), batch, *backend_, client_saw_answer);
}

bool Relay::refused_as_replica(std::span<const std::uint8_t> body, Batch* batch, bool client_saw_answer) {
  BackendSocketHandler& handler = *backend_;
  auto& backend = handler.backend();
  auto parsed = postgre_sql_errors::PostgreErrorBorrowed::parse(body);
  if (!parsed) {
    LOG_WARN(detail::kTarget, "Received an error response, but unable to parse it: {}",
             base::chain_form(parsed.error()));
  } else if (parsed->sqlstate_code == codes::InvalidTransactionState::ReadOnlySqlTransaction) {
    if (batch != nullptr && handler.replica() && batch->query_id) pool_.report_writable_statement(*batch->query_id);
    handler.reset_needed = false;
    // A replica refused a write: the batch goes once more, to the primary,
    // and the client never sees this error. The primary's own refusal
    // reaches the client.
    return !(batch != nullptr && batch->to_primary) && exchange::repeatable(batch, handler, client_saw_answer);
  } else if (parsed->sqlstate_code == codes::OperatorIntervention::AdminShutdown ||
             parsed->sqlstate_code == codes::OperatorIntervention::CannotConnectNow) {
    LOG_WARN(detail::kTarget, "A server address {}, {} is stopping {}", backend.address, pid_of(backend),
             postgre_sql_errors::display::display(*parsed));
    backend.up_down_reporter.down(backend.address);
  }
  return false;
}

rt::Task<Relay::Step> Relay::process_wait_for_backend() {
  BackendSocketHandler& backend = *backend_;
  // After a Terminate nothing more comes from the client: with no answer
  // owed, or one that waits for more copy data, the session ends here.
  if (terminating_ &&
      (backend.ready_for_query_pending == 0 || backend.copy_in != servers_pool::pool::CopyIn::None)) {
    co_return exchange_end(Outcome::terminated());
  }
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
  // The wait ends in one of three ways: the backend answers (the common
  // case, read here), the client sends more first (a pipeline: both
  // directions go on together, `duplex`), or the wait failed.
  enum class Next { Answer, Duplex, Failed } next = Next::Answer;
  std::optional<async_fixed_arena::Chunk> chunk;
  // What the answer's first read brought while the cancel was watched.
  std::size_t received = 0;
  boost::system::error_code first_read_failure;
  bool watch_cancel = true;
  // The answer to a batch that ends with its last Query or Sync comes
  // without more from the client: the client is not watched, which would
  // cost a re-arm of its socket per exchange. A batch of copy data may wait
  // for more of it, and a pipelining client (messages after the last Sync)
  // may send the Flush its answer's tail waits for.
  const bool watch_client = (batch_.carries_copy || batch_.open_after_sync) && !terminating_;
  for (;;) {
    // Every cancel signal while the batch runs goes to the backend.
    auto ev = co_await rt::select(connection::readable(stream),
                                  rt::when(watch_cancel, rt::recv(cancel_rx_.signals())),
                                  rt::when(watch_client, connection::readable(client_.stream())));
    if (ev.index() == 1) {
      // The signal in `ev` goes (telling its requester) after the forward.
      if (!std::get<1>(ev)) {
        watch_cancel = false;
        continue;
      }
      const bool settled = co_await forward_cancel_signal(kCancelLimit);
      if (settled) continue;
      outcome = cancel_unsettled(kCancelLimit);
      next = Next::Failed;
      break;
    }
    if (ev.index() == 2) {
      next = Next::Duplex;
      break;
    }
    auto& ready = std::get<0>(ev);
    if (!ready) {
      co_await rt::unwind_if_cancelled();
      outcome = backend_wait_failure(std::move(ready.error()), &batch_, false);
      next = Next::Failed;
      break;
    }
    chunk = arena_->try_acquire();
    if (!chunk) chunk.emplace(co_await arena_->acquire());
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
  if (next != Next::Failed) {
    // Half-way through an answer the backend cannot be reset for another
    // client: if the session ends before the answer does, it is closed.
    const bool retire_before = backend.retire;
    backend.retire = true;
    if (next == Next::Duplex) {
      Duplex d(&batch_);
      d.backend_took = true;
      outcome = co_await duplex(d, false, true);
    } else {
      backend.request_running = false;
      msg_relay::Relay window(chunk->bytes(), received);
      if (first_read_failure) {
        // Reported as the header fetch that met it would have.
        auto failed = window.inner().end_read(first_read_failure, 0, detail::kHeaderLen, detail::kHeaderLen);
        outcome = header_failure(msg_relay::header_error(std::move(*failed)), &batch_, backend, false);
      } else {
        outcome = co_await backend_messages(window, &batch_);
      }
    }
    if (outcome.kind == Outcome::Kind::Finished || outcome.clean) {
      backend.retire = retire_before || outcome.named_statement;
    }
  }
  co_return exchange_end(std::move(outcome));
}

Relay::Step Relay::exchange_end(Outcome outcome) {
  // The answers to what came before the client's Terminate are out.
  if (terminating_ && outcome.kind == Outcome::Kind::Finished) outcome = Outcome::terminated();
  switch (outcome.kind) {
    case Outcome::Kind::Finished: {
      if (base::log::enabled(base::log::Level::Debug, detail::kTarget)) {
        LOG_DEBUG(detail::kTarget, "Transferred data from {} to client {}; keeping session: {}",
                  backend_->display(), client_, outcome.keep);
      }
      if (batch_.copy) keep_spare_copy(spare_copy_, std::move(*batch_.copy));
      // A session's own backend may speak between queries (notifications of
      // a LISTEN, parameter changes, its own shutdown): it is watched while
      // the client is idle.
      if (outcome.keep) return state::WaitForClient{batch_.open_after_sync || mode_ == RelayMode::Session};
      backend_.reset();
      return state::WaitForClient{};
    }
    case Outcome::Kind::Repeat:
      LOG_INFO(detail::kTarget, "Repeating message on another backend");
      backend_.reset();
      replay_ = std::move(outcome.replay);
      return state::WaitForClient{};
    case Outcome::Kind::Terminated:
      // The client said goodbye: the backend goes back as after any client
      // that leaves (reset when a transaction or a copy is open). What it
      // still owes a request (a copy's end) runs to its end, as on a direct
      // connection.
      backend_->finish_requests = true;
      backend_.reset();
      LOG_DEBUG(detail::kTarget, "Transferred data from {}", client_);
      return state::Terminated{};
    case Outcome::Kind::Failure:
      LOG_INFO(detail::kTarget, "A message isn't repeatable on another server");
      return std::unexpected(std::move(*outcome.error));
    case Outcome::Kind::Fatal:
      break;
  }
  return std::unexpected(std::move(*outcome.error));
}

rt::Task<Relay::Step> Relay::pass_backend_output() {
  std::optional<async_fixed_arena::Chunk> chunk = arena_->try_acquire();
  if (!chunk) chunk.emplace(co_await arena_->acquire());
  msg_relay::Relay window(chunk->bytes());
  const bool retire_before = backend_->retire;
  backend_->retire = true;
  Outcome outcome = co_await backend_messages(window, nullptr);
  if (outcome.kind == Outcome::Kind::Finished || outcome.clean) backend_->retire = retire_before || outcome.named_statement;
  if (outcome.kind == Outcome::Kind::Finished) {
    // Output no batch asked for leaves the backend as it was; what the
    // client sent meanwhile (a duplex) is judged as any exchange's end.
    if (outcome.keep && !terminating_) co_return state::WaitForClient{true};
  }
  co_return exchange_end(std::move(outcome));
}

rt::Task<Relay::Outcome> Relay::duplex_after(msg_relay::Relay& window, Batch* batch) {
  // Where the answer needs more than the backend has sent so far, the rest
  // goes on in a duplex: the backend may hold the rest of its output until
  // the client's next Flush or Sync, which the client may have sent already
  // and which must then be passed on meanwhile.
  Duplex d(batch);
  d.answer = &window;
  d.answer_began = true;
  d.backend_took = true;
  co_return co_await duplex(d, false, false);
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
      if (auto flushed = co_await window.flush(client, false); !flushed) {
        co_return exchange::answer_failure(std::move(flushed.error()), batch, handler, true);
      }
    }
    std::optional<msg_relay::Header> header = window.header_now(stream, detail::kHeaderLen);
    if (!header) {
      if (!window.read_failed()) co_return co_await duplex_after(window, batch);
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
    // The rest of a message that has not come whole goes on in the duplex.
    if (in.readable_len() < detail::kHeaderLen + body_len) co_return co_await duplex_after(window, batch);
    msg_relay::Message message(window, body_len, detail::kHeaderLen);

    switch (*kind) {
      case BackendPacket::ReadyForQuery: {
        const auto body = message.load_now();
        if (body->empty()) co_return Outcome::fatal(error::empty_ready_for_query());
        if (auto wrong = exchange::count_ready_for_query(handler, (*body)[0])) co_return Outcome::fatal(std::move(*wrong));
        if (!ending && handler.ready_for_query_pending == 0) {
          ending = true;
          // Messages after the batch's last Sync leave the backend inside
          // an extended-protocol sequence: it stays with the session.
          keep = handler.reset_needed || batch->open_after_sync;
        }
        break;
      }
      case BackendPacket::ErrorResponse: {
        if (refused_as_replica(*message.load_now(), batch, in.sent() > 0)) {
          Replay replay{std::move(*batch->copy), static_cast<std::uint8_t>(batch->repeats + 1), true};
          co_return Outcome::repeat(std::move(replay));
        }
        break;
      }
      case BackendPacket::ParameterStatus:
        note_parameter_status(*message.load_now());
        break;
      case BackendPacket::CopyInResponse: {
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
        exchange::note_copy_in(handler, batch != nullptr && batch->last_counted_query);
        ending = true;
        keep = true;
        break;
      }
      default:
        break;
    }
    // Whole in the window: passed on at once, or with a write-out first.
    if (!message.relay_now()) {
      if (auto passed = co_await relay_to_client(message, stream); !passed) {
        co_return exchange::answer_failure(std::move(passed.error()), batch, handler, in.sent() > 0);
      }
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
