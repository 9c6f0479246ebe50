// An exchange that carries both directions at once.
//
// The ordinary exchange is half-duplex: the batch is read and written out,
// then the answer is read and passed on, and each step waits on one side
// only. That deadlocks a pipelining client (libpq's pipeline mode, psycopg 3's
// executemany): PostgreSQL sends its output in pieces of its own buffer's size
// and keeps the rest until the next Flush or Sync, so a relay that waits for
// the rest of a cut answer from the backend alone never passes on the Flush
// the client has already sent. So wherever an exchange would wait on one side
// with a backend held (the rest of a client message, a write to the backend
// that the backend does not take, the answer's first byte while the client
// sends more, the rest of a cut answer), the exchange goes on here instead:
//
//   - Each direction has its own window. A step function passes on whole and
//     cut messages as far as the window's bytes go, counting what it passes
//     as the half-duplex path does; reads take what a socket holds now.
//   - When neither side can go on, one select waits for either side's data
//     and, while a request may run, the client's cancel signal (each signal
//     is forwarded to the backend).
//   - A write to the backend that has to wait runs beside the answer
//     (`flush_request && answer_while_flushing`): a backend blocked on its own
//     output takes nothing until that output is read. A write to the client
//     that has to wait is awaited alone: a client that reads nothing while it
//     writes deadlocks against PostgreSQL itself.
//   - The exchange ends when the answer is complete (no ReadyForQuery
//     pending, at a message boundary, nothing left in the window) and the
//     client's side stands at a message boundary with everything written:
//     a backend goes back only at a message boundary in both directions.
//   - A batch of which the backend took something and whose answer began is
//     not repeated: what the client sends after that point drops the copy.
#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "connection/readable.hpp"
#include "exchange.hpp"
#include "internal.hpp"
#include "rt/select.hpp"
#include "servers_pool/server/cancel.hpp"

namespace relay {

namespace {

using protocol::packet_kind::backend::BackendPacket;
using protocol::packet_kind::frontend::FrontendPacket;
using namespace std::chrono_literals;

constexpr auto kDuplexCancelLimit = 10s;

struct ReadNow {
  std::size_t count = 0;
};

// One read of what `from` holds now into the tail of `window`: nothing when
// a read would wait. Callers read until then, never stopping at a short
// read: the end of the stream may wait behind the bytes a short read took,
// and no new readiness would report it.
std::expected<ReadNow, msg_relay::inner::Error> read_now_into(msg_relay::Relay& window, connection::Connection& from) {
  auto& in = window.inner();
  auto room = in.begin_read(1, std::nullopt);
  if (!room) return std::unexpected(std::move(room.error()));
  boost::system::error_code ec;
  const std::size_t n = from.read_now(*room, ec);
  if (n == 0 && !ec) return ReadNow{};
  if (auto failed = in.end_read(ec, n, 1, 1)) return std::unexpected(std::move(*failed));
  return ReadNow{n};
}

// The tail is too short for a worthwhile read while processed bytes wait to
// go out: they go first, so that compaction frees the room.
bool must_write_out(const msg_relay::inner::Inner& in) noexcept {
  const std::size_t min_read = std::min(msg_relay::MIN_READ_SIZE, in.capacity());
  return in.to_flush_len() > 0 && in.capacity() - in.write_position() < min_read;
}

bool at_rest(const msg_relay::Relay* window, std::size_t passing) noexcept {
  if (window == nullptr) return true;
  const auto& in = window->inner();
  return passing == 0 && in.readable_len() == 0 && in.to_flush_len() == 0;
}

}  // namespace

bool Relay::answer_complete(const Duplex& d) const noexcept {
  if (d.answer_passing > 0) return false;
  if (d.answer != nullptr && d.answer->inner().readable_len() > 0) return false;
  // A copy from the client under way: its ReadyForQuery needs more from
  // the client, so the answer so far is complete.
  return backend_->ready_for_query_pending == 0 || d.copy_in ||
         backend_->copy_in != servers_pool::pool::CopyIn::None;
}

bool Relay::watch_cancel(const Duplex& d) const noexcept {
  // A request runs (or may: messages after the last Sync) until its last
  // ReadyForQuery; a signal after that is drained with the next batch.
  return !d.cancel_closed && (backend_->ready_for_query_pending > 0 || batch_.open_after_sync);
}

bool Relay::request_rest_fits(const Duplex& d) const noexcept {
  if (d.batch == nullptr || !batch_.copy || d.request == nullptr) return true;
  const auto& in = d.request->inner();
  return batch_.copy->size() + (in.write_position() - in.flushed_position()) <= in.capacity();
}

std::optional<Relay::Outcome> Relay::answer_step(Duplex& d) {
  BackendSocketHandler& handler = *backend_;
  auto& backend = handler.backend();
  auto& in = d.answer->inner();
  for (;;) {
    if (d.answer_passing > 0) {
      const std::size_t n = std::min(d.answer_passing, in.readable_len());
      in.advance_processed(n);
      d.answer_passing -= n;
      if (d.answer_passing > 0) return std::nullopt;
    }
    if (in.readable_len() < detail::kHeaderLen) return std::nullopt;
    const auto view = in.readable().first(detail::kHeaderLen);
    auto kind = BackendPacket::try_from(view[0]);
    if (!kind) return Outcome::fatal(error::prepare_server_message(transfer::invalid_packet(kind.error())));
    const std::int32_t length = detail::length_field(view);
    if (length < 4) return Outcome::fatal(error::prepare_server_message(transfer::invalid_length(length)));
    const std::size_t total = detail::kHeaderLen + (static_cast<std::size_t>(length) - 4);
    const bool whole = in.readable_len() >= total;
    if (*kind == BackendPacket::ReadyForQuery) {
      if (!whole) return std::nullopt;
      if (total == detail::kHeaderLen) return Outcome::fatal(error::empty_ready_for_query());
      if (auto wrong = exchange::count_ready_for_query(handler, in.readable()[detail::kHeaderLen])) {
        return Outcome::fatal(std::move(*wrong));
      }
      d.copy_in = false;
    } else if (*kind == BackendPacket::ErrorResponse && total > in.capacity()) {
      // Too long to look at as a whole; it still reaches the client.
      LOG_WARN(detail::kTarget, "Received an error response, but unable to parse it: {}",
               fmt::format("the message ({} bytes) is longer than the buffer ({} bytes)", total, in.capacity()));
    } else if (*kind == BackendPacket::ErrorResponse) {
      if (!whole) return std::nullopt;
      const auto body = in.readable().subspan(detail::kHeaderLen, total - detail::kHeaderLen);
      Batch* batch = request_rest_fits(d) ? d.batch : nullptr;
      if (refused_as_replica(body, batch, in.sent() > 0)) {
        Replay replay{std::move(*batch->copy), static_cast<std::uint8_t>(batch->repeats + 1), true};
        return Outcome::repeat(std::move(replay));
      }
    } else if (*kind == BackendPacket::ParameterStatus && total > in.capacity()) {
      // No value the pool keeps is that long; still news of a change.
      backend.answer_reported = true;
    } else if (*kind == BackendPacket::ParameterStatus) {
      if (!whole) return std::nullopt;
      note_parameter_status(in.readable().subspan(detail::kHeaderLen, total - detail::kHeaderLen));
    } else if (*kind == BackendPacket::CopyInResponse) {
      backend.up_down_reporter.up(backend.address);
      if (d.batch != nullptr) {
        if (handler.ready_for_query_pending != 1) {
          LOG_WARN(detail::kTarget,
                   "Got copy data message, but the client is waiting for more ({}) ready-for-query responses!",
                   handler.ready_for_query_pending);
        }
        handler.ready_for_query_pending = batch_.last_counted_query ? 1 : 0;
      }
      exchange::note_copy_in(handler, d.batch != nullptr && batch_.last_counted_query);
      d.copy_in = true;
    }
    d.answer_passing = total;
  }
}

std::optional<Relay::Outcome> Relay::request_step(Duplex& d) {
  auto& in = d.request->inner();
  for (;;) {
    if (d.request_passing > 0) {
      const std::size_t n = std::min(d.request_passing, in.readable_len());
      in.advance_processed(n);
      d.request_passing -= n;
      if (d.request_passing > 0) return std::nullopt;
    }
    if (in.readable_len() < detail::kHeaderLen) return std::nullopt;
    const auto view = in.readable().first(detail::kHeaderLen);
    auto packet = FrontendPacket::try_from(view[0]);
    if (!packet) return Outcome::fatal(error::prepare_client_message(transfer::invalid_packet(packet.error())));
    const std::int32_t length = detail::length_field(view);
    if (length < 4) return Outcome::fatal(error::prepare_client_message(transfer::invalid_length(length)));
    const std::size_t total = detail::kHeaderLen + (static_cast<std::size_t>(length) - 4);
    if (*packet == FrontendPacket::Terminate) {
      if (in.readable_len() < total) return std::nullopt;
      // Not passed on; nothing the client sends after it counts. The
      // exchange goes on until what came before it is answered.
      in.drop_unprocessed();
      terminating_ = true;
      return std::nullopt;
    }
    if (*packet == FrontendPacket::Parse && total > detail::kHeaderLen) {
      // The first body byte is the statement name's: a named statement
      // stays on the backend after the session.
      if (in.readable_len() == detail::kHeaderLen) return std::nullopt;
      if (in.readable()[detail::kHeaderLen] != 0) d.named_statement = true;
    }
    // Copy data is never kept: a batch that carries some cannot be sent
    // again.
    if (*packet == FrontendPacket::CopyData) {
      batch_.copy.reset();
      batch_.carries_copy = true;
    }
    exchange::count_request(*packet, *backend_, batch_);
    d.request_passing = total;
  }
}

rt::Task<std::optional<Relay::Outcome>> Relay::answer_progress(Duplex& d, bool backend_ready) {
  connection::Connection& server = backend_->backend().connection;
  connection::Connection& client = client_.stream();
  if (d.answer == nullptr) {
    if (!backend_ready) co_return std::nullopt;
    d.answer_chunk = arena_->try_acquire();
    if (!d.answer_chunk) d.answer_chunk.emplace(co_await arena_->acquire());
    d.answer = &d.answer_window.emplace(d.answer_chunk->bytes());
  }
  msg_relay::Relay& window = *d.answer;
  auto& in = window.inner();
  bool may_read = backend_ready;
  for (;;) {
    if (auto end = answer_step(d)) co_return end;
    if (!may_read) break;
    if (must_write_out(in)) {
      // What goes out may end inside a message (see client_mid_message_).
      client_mid_message_ = true;
      if (!window.flush_now(client, false, nullptr)) {
        if (auto flushed = co_await window.flush(client, false); !flushed) {
          co_return exchange::answer_failure(std::move(flushed.error()), d.batch, *backend_, true);
        }
      }
      client_mid_message_ = d.answer_passing > 0;
    }
    auto got = read_now_into(window, server);
    if (!got) co_return answer_read_failure(d, std::move(got.error()));
    if (got->count == 0) break;
    d.answer_began = true;
    if (d.batch != nullptr) backend_->request_running = false;
  }
  // The client gets what came so far: it may wait for it before it sends
  // more.
  if (in.to_flush_len() > 0) {
    client_mid_message_ = true;
    if (!window.flush_now(client, false, nullptr)) {
      if (auto flushed = co_await window.flush(client, false); !flushed) {
        co_return exchange::answer_failure(std::move(flushed.error()), d.batch, *backend_, true);
      }
    }
    client_mid_message_ = d.answer_passing > 0;
  }
  co_return std::nullopt;
}

Relay::Outcome Relay::answer_read_failure(Duplex& d, msg_relay::inner::Error failure) {
  auto& in = d.answer->inner();
  Batch* batch = request_rest_fits(d) ? d.batch : nullptr;
  if (d.answer_passing == 0 && in.readable_len() < detail::kHeaderLen) {
    return exchange::header_failure(msg_relay::header_error(std::move(failure)), batch, *backend_, in.sent() > 0);
  }
  return exchange::answer_failure(msg_relay::body_error(std::move(failure)), batch, *backend_, in.sent() > 0);
}

rt::Task<std::optional<Relay::Outcome>> Relay::request_progress(Duplex& d, bool client_ready) {
  connection::Connection& client = client_.stream();
  bool may_read = client_ready && !d.client_failure && !terminating_;
  if (d.request == nullptr) {
    if (!may_read) co_return std::nullopt;
    d.request_chunk = arena_->try_acquire();
    if (!d.request_chunk) d.request_chunk.emplace(co_await arena_->acquire());
    d.request = &d.request_window.emplace(d.request_chunk->bytes());
    d.request->inner().set_read_limit(message_wait_limit_);
  }
  msg_relay::Relay& window = *d.request;
  auto& in = window.inner();
  for (;;) {
    if (auto end = request_step(d)) co_return end;
    if (!may_read || terminating_) break;
    if (must_write_out(in)) {
      if (auto failed = co_await write_request(d)) co_return failed;
    }
    auto got = read_now_into(window, client);
    if (!got) {
      const bool at_boundary = d.request_passing == 0 && in.readable_len() < detail::kHeaderLen;
      if (at_boundary && in.readable_len() == 0 && got.error().io &&
          got.error().io->kind == base::IoKind::UnexpectedEof) {
        // The end of the stream between two messages ends the client's
        // requests, not the answers to them: what it sent is answered in
        // full first, as before a Terminate (PostgreSQL, too, answers what
        // it read before it meets the end). A client that has really gone
        // still ends the session at the first write that fails.
        terminating_ = true;
        break;
      }
      // The client's stream failed, or ended inside a message: the session
      // ends with it.
      if (at_boundary) {
        d.client_failure = error::prepare_client_message(
            transfer::get_header(msg_relay::header_error(std::move(got.error()))));
      } else {
        d.client_failure = error::relay(msg_relay::body_error(std::move(got.error())));
      }
      break;
    }
    if (got->count == 0) break;
    d.client_deadline.reset();
  }
  if (auto failed = co_await write_request(d)) co_return failed;
  co_return std::nullopt;
}

rt::Task<std::optional<Relay::Outcome>> Relay::write_request(Duplex& d) {
  msg_relay::Relay& window = *d.request;
  if (window.inner().to_flush_len() == 0) co_return std::nullopt;
  connection::Connection& server = backend_->backend().connection;
  // Once the backend took part of the batch and began to answer, the client
  // may see part of that answer: a repeat would answer it twice.
  if (d.answer_began && (d.backend_took || window.inner().sent() > 0)) batch_.copy.reset();
  msg_relay::CopyBuffer* copy = d.batch != nullptr ? &batch_.copy : nullptr;
  backend_->request_running = true;
  if (window.flush_now(server, false, copy)) co_return std::nullopt;
  using namespace boost::asio::experimental::awaitable_operators;
  LOG_DEBUG(detail::kTarget, "Passing answers to {} while {} takes the rest of a write", client_,
            backend_->display());
  d.flushing = true;
  co_await (flush_request(d, copy) && answer_while_flushing(d));
  if (d.answer_end) co_return std::exchange(d.answer_end, std::nullopt);
  if (d.flush_failure) {
    auto failure = std::move(*d.flush_failure);
    d.flush_failure.reset();
    co_return request_write_failure(d, std::move(failure));
  }
  co_return std::nullopt;
}

rt::Task<void> Relay::flush_request(Duplex& d, msg_relay::CopyBuffer* copy) {
  auto flushed = co_await d.request->flush_with_copy(backend_->backend().connection, false, copy);
  if (!flushed) d.flush_failure = std::move(flushed.error());
  d.flushing = false;
  d.flushed.notify_one();
}

rt::Task<void> Relay::answer_while_flushing(Duplex& d) {
  connection::Connection& server = backend_->backend().connection;
  bool backend_ready = true;
  while (d.flushing) {
    auto end = co_await answer_progress(d, backend_ready);
    if (!end && d.flushing) {
      auto ev = co_await rt::select(connection::readable(server), rt::notified(d.flushed),
                                    rt::when(watch_cancel(d), rt::recv(cancel_rx_.signals())));
      backend_ready = false;
      if (ev.index() == 0) {
        if (auto& ready = std::get<0>(ev); !ready) {
          end = backend_wait_failure(std::move(ready.error()), d.batch, d.answer && d.answer->inner().sent() > 0);
        } else {
          backend_ready = true;
        }
      } else if (ev.index() == 2) {
        // The signal in `ev` goes (telling its requester) after the forward.
        end = co_await forward_cancel(d, std::get<2>(ev).has_value());
      }
    }
    if (end) {
      d.answer_end = std::move(end);
      // The write waits for a backend that is read no more: closing the
      // backend ends it (the backend is not given back as it stands).
      if (d.flushing) server.close();
      co_return;
    }
  }
}

rt::Task<std::optional<Relay::Outcome>> Relay::forward_cancel(Duplex& d, bool signalled) {
  if (!signalled) {
    d.cancel_closed = true;
    co_return std::nullopt;
  }
  const bool settled = co_await forward_cancel_signal(kDuplexCancelLimit);
  if (settled) co_return std::nullopt;
  co_return cancel_unsettled(kDuplexCancelLimit);
}

Relay::Outcome Relay::request_write_failure(Duplex& d, msg_relay::Error failure) {
  if (failure.is_write_failure()) {
    backend_->backend().down();
    // Sent again only what the backend cannot have run (a replica's, or a
    // batch of which its socket took nothing) and what the client has seen
    // nothing of.
    const bool untouched = (!d.backend_took && d.request->inner().sent() == 0) || backend_->replica();
    const bool unseen = d.answer == nullptr || d.answer->inner().sent() == 0;
    if (d.batch != nullptr && batch_.copy && batch_.repeats < kMaxRepeats && untouched && unseen &&
        request_rest_fits(d)) {
      LOG_WARN(detail::kTarget, "client to backend relay error {}", failure.debug(true));
      Replay replay{std::move(*batch_.copy), static_cast<std::uint8_t>(batch_.repeats + 1), batch_.to_primary};
      return Outcome::repeat(std::move(replay));
    }
  }
  return Outcome::fatal(error::relay(std::move(failure)));
}

Relay::Outcome Relay::finish_duplex(Duplex& d, Outcome outcome) {
  if (outcome.kind == Outcome::Kind::Repeat && d.request != nullptr) {
    // What the client sent that has not gone out belongs to the batch: it
    // goes with the copy (which holds every byte a flush began to write;
    // the rest of a message cut there is read from the client, as for any
    // batch).
    const auto unread = d.request->inner().readable();
    outcome.replay->bytes.insert(outcome.replay->bytes.end(), unread.begin(), unread.end());
  }
  outcome.named_statement = d.named_statement;
  return outcome;
}

rt::Task<Relay::Outcome> Relay::duplex_after_request(msg_relay::Relay& window, bool client_ready) {
  Duplex d(&batch_);
  d.request = &window;
  co_return co_await duplex(d, false, client_ready);
}

rt::Task<Relay::Outcome> Relay::duplex(Duplex& d, bool backend_ready, bool client_ready) {
  connection::Connection& server = backend_->backend().connection;
  connection::Connection& client = client_.stream();
  LOG_DEBUG(detail::kTarget, "Passing {} and {} both ways", client_, backend_->display());
  for (;;) {
    if (auto end = co_await answer_progress(d, backend_ready)) co_return finish_duplex(d, std::move(*end));
    if (auto end = co_await request_progress(d, client_ready)) co_return finish_duplex(d, std::move(*end));
    backend_ready = false;
    client_ready = false;
    const bool request_at_rest = at_rest(d.request, d.request_passing);
    if (d.client_failure) {
      // The session ends with the client's stream; the backend may go back
      // as it stands when both directions are at a message boundary.
      Outcome ended = Outcome::fatal(std::move(*d.client_failure));
      ended.clean = request_at_rest && at_rest(d.answer, d.answer_passing);
      co_return finish_duplex(d, std::move(ended));
    }
    if (answer_complete(d) && request_at_rest) {
      const bool keep = d.copy_in || backend_->reset_needed || batch_.open_after_sync;
      co_return finish_duplex(d, Outcome::finished(keep || mode_ == RelayMode::Session));
    }
    // A client that stops inside a message holds the backend: its silence
    // is bounded as any wait for the rest of a client message is.
    const bool client_inside_message =
        d.request != nullptr && !terminating_ && (d.request_passing > 0 || d.request->inner().readable_len() > 0);
    if (!client_inside_message || message_wait_limit_.count() <= 0) {
      d.client_deadline.reset();
    } else if (!d.client_deadline) {
      d.client_deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(message_wait_limit_);
    }
    auto ev = co_await rt::select(connection::readable(server),
                                  rt::when(!d.client_failure && !terminating_, connection::readable(client)),
                                  rt::when(watch_cancel(d), rt::recv(cancel_rx_.signals())),
                                  rt::when(d.client_deadline.has_value(),
                                           rt::until(d.client_deadline.value_or(rt::Clock::time_point::max()))));
    switch (ev.index()) {
      case 0:
        if (auto& ready = std::get<0>(ev); !ready) {
          co_await rt::unwind_if_cancelled();
          const bool client_saw_answer = d.answer != nullptr && d.answer->inner().sent() > 0;
          co_return finish_duplex(d, backend_wait_failure(std::move(ready.error()),
                                                          request_rest_fits(d) ? d.batch : nullptr,
                                                          client_saw_answer));
        }
        backend_ready = true;
        break;
      case 1:
        if (auto& ready = std::get<1>(ev); !ready) {
          co_await rt::unwind_if_cancelled();
          d.client_failure = error::wait(std::move(ready.error()));
        } else {
          client_ready = true;
        }
        break;
      case 2: {
        // The signal in `ev` goes (telling its requester) after the forward.
        std::optional<Outcome> end = co_await forward_cancel(d, std::get<2>(ev).has_value());
        if (end) co_return finish_duplex(d, std::move(*end));
        break;
      }
      default: {
        // Reported as the bounded read of the message's rest reports it.
        auto timed_out = d.request->inner().end_read(boost::asio::error::timed_out, 0, 1, 1);
        d.client_failure = error::relay(msg_relay::body_error(std::move(*timed_out)));
        break;
      }
    }
  }
}

}  // namespace relay
