// The client side of an exchange: one batch of client messages read and
// written to the backend, and the judgement of a failure on the way.
#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "exchange.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "relay/relay.hpp"

namespace relay {

namespace {

using protocol::packet_kind::frontend::FrontendPacket;

}  // namespace

rt::Task<Relay::Step> Relay::client_to_backend(bool saved_reset_needed, bool saved_request_running) {
  connection::Connection& client = client_.stream();
  std::optional<StatementKind> kind;
  bool saved_retire = backend_ ? backend_->retire : false;
  const bool saved_unsynced = backend_ ? backend_->unsynced : false;
  const auto saved_copy_in = backend_ ? backend_->copy_in : servers_pool::pool::CopyIn::None;
  if (backend_) {
    backend_->reset_needed = true;
    backend_->request_running = true;
  }

  // Without a backend the batch's chunk comes from beyond the reserve: the
  // chunk stays with it through the pool's queue, and the sessions that hold
  // a backend, which this one waits for, must still find chunks.
  std::optional<async_fixed_arena::Chunk> chunk =
      backend_ ? arena_->try_acquire() : arena_->try_acquire_unreserved();
  if (!chunk) {
    chunk = co_await batch_chunk_waited();
    if (!chunk) {
      // Nothing of the batch has been read: the backend stays as it was.
      if (backend_) {
        backend_->reset_needed = saved_reset_needed;
        backend_->request_running = saved_request_running;
      }
      co_return std::unexpected(chunk_wait_expired_error());
    }
  }
  msg_relay::Relay window(chunk->bytes());
  auto& in = window.inner();
  in.set_read_limit(message_wait_limit_);
  Batch& batch = batch_;
  batch = Batch{};
  // What the idle wait read comes first (never together with a replay: an
  // idle relay holds no copy to send again).
  if (first_read_len_ != 0) {
    (void)window.init(std::span<const std::uint8_t>(first_read_.data(), first_read_len_));
    first_read_len_ = 0;
  } else if (!ahead_.empty()) {
    // The first batch only: what the client sent behind its login, read by
    // the handshake. Shorter than the handshake's buffer (10,004 bytes); a
    // chunk smaller still ends the session with the window's error.
    auto seeded = window.init(ahead_);
    ahead_ = std::vector<std::uint8_t>();
    if (!seeded) co_return std::unexpected(error::relay(msg_relay::unexpected_io2(std::move(seeded.error()))));
  }
  const boost::system::error_code first_read_error = std::exchange(first_read_error_, {});
  if (replay_) {
    // The batch is read again from its copy instead of from the client; the
    // copy's storage collects what goes out this time.
    if (auto seeded = window.init(replay_->bytes); !seeded) {
      co_return std::unexpected(error::relay(msg_relay::unexpected_io2(std::move(seeded.error()))));
    }
    batch.copy.emplace(std::move(replay_->bytes));
    batch.copy->clear();
    batch.repeats = replay_->repeats;
    batch.to_primary = replay_->to_primary;
    replay_.reset();
  } else if (mode_ != RelayMode::Session && !saved_reset_needed) {
    // A backend inside a transaction, or one that has seen a Parse, is not
    // left for another: no batch of it could go elsewhere.
    batch.copy.emplace(std::move(spare_copy_));
    batch.copy->clear();
  }

  // A batch that reached nothing of the backend leaves it as it was
  // (nothing to cancel or roll back because of it).
  const auto restore = [&] {
    if (backend_ && in.sent() == 0) {
      backend_->reset_needed = saved_reset_needed;
      backend_->request_running = saved_request_running;
      backend_->retire = saved_retire;
      backend_->unsynced = saved_unsynced;
      backend_->copy_in = saved_copy_in;
    }
  };
  const auto failed = [&](msg_relay::Error e) {
    if (!e.is_write_failure()) restore();
    return check_relay_result(std::move(e), window);
  };
  const auto client_error = [&](transfer::Error e) {
    restore();
    return std::unexpected(error::prepare_client_message(std::move(e)));
  };

  // Where the batch would wait with a backend held (the rest of a message,
  // a write the backend does not take), the exchange goes on with both
  // directions at once: the backend may need its answers read meanwhile.
  const auto go_duplex = [&](bool client_ready) -> rt::Task<Outcome> {
    if (kind && kind->kind() == StatementKind::Kind::Statement) batch.query_id = kind->query_id();
    return duplex_after_request(window, client_ready);
  };
  const auto after_duplex = [&](Outcome outcome) -> Step {
    if (outcome.kind == Outcome::Kind::Finished || outcome.clean) {
      backend_->retire = saved_retire || outcome.named_statement;
    } else if (outcome.kind != Outcome::Kind::Repeat && in.sent() == 0) {
      restore();
    }
    return exchange_end(std::move(outcome));
  };

  // Messages after the backend's last Sync may still run (an Execute ended
  // by Flush): the session kept looking at its cancel requests since, and
  // one that came meanwhile is for them. Otherwise those from before the
  // batch had nothing to stop and are dropped.
  const auto begin_cancels = [&] {
    if (!saved_unsynced) cancel_rx_.watch();
  };
  bool batch_begun = false;
  for (;;) {
    std::optional<msg_relay::Header> header = window.header_ready(detail::kHeaderLen);
    if (!header && first_read_error) {
      // The idle wait's read found the end or a failure of the stream.
      const auto io = first_read_error == boost::asio::error::eof ? base::early_eof()
                                                                  : base::io_error_from(first_read_error);
      co_return client_error(
          transfer::get_header(msg_relay::header_error(msg_relay::inner::reading(detail::kHeaderLen, io))));
    }
    if (!header && backend_ && (in.readable_len() > 0 || in.sent() > 0)) {
      // The batch has begun with these bytes: a cancel request from before
      // them had nothing to stop, and the duplex looks at its signals.
      if (!batch_begun) {
        begin_cancels();
        batch_begun = true;
      }
      co_return after_duplex(co_await go_duplex(true));
    }
    if (!header) {
      auto fetched = co_await window.header(client, detail::kHeaderLen);
      if (!fetched) {
        // A client that leaves in the middle of a copy leaves between whole
        // messages: once those are out, the reset can end the copy with
        // CopyFail, where closing the backend in the middle of it would
        // break the protocol.
        if (backend_ && backend_->copy_in != servers_pool::pool::CopyIn::None && in.sent() != 0) {
          auto& target = backend_->backend().connection;
          if (window.flush_now(target, false, nullptr) || co_await window.flush(target, false)) {
            backend_->retire = saved_retire;
          }
        }
        co_return client_error(transfer::get_header(std::move(fetched.error())));
      }
      header = *fetched;
    }
    if (!batch_begun) {
      // A cancel request that came before the batch had nothing to stop
      // (a held backend waits for this header idle, in a transaction, say);
      // from here on they are this batch's.
      begin_cancels();
      batch_begun = true;
    }
    const auto view = header->view();
    auto packet = FrontendPacket::try_from(view[0]);
    if (!packet) co_return client_error(transfer::invalid_packet(packet.error()));
    const std::int32_t length = detail::length_field(view);
    if (length < 4) co_return client_error(transfer::invalid_length(length));
    const std::size_t body_len = static_cast<std::size_t>(length) - 4;

    if (!backend_) {
      // A client that stalls inside its message holds no backend: the
      // message is read whole first when it fits the window (a longer one
      // until the window is full).
      const std::size_t want = std::min(detail::kHeaderLen + body_len, in.capacity());
      if (in.readable_len() < want) {
        auto pulled = co_await in.pull(client, want, want);
        if (!pulled) co_return std::unexpected(error::relay(msg_relay::body_error(std::move(pulled.error()))));
      }
      // A client that only says goodbye needs no backend: with every one
      // busy, a take would keep it waiting in the queue for nothing.
      if (*packet == FrontendPacket::Terminate) {
        msg_relay::Message message(window, body_len, detail::kHeaderLen);
        if (auto dropped = co_await message.discard(client); !dropped) {
          co_return std::unexpected(error::relay(std::move(dropped.error())));
        }
        LOG_DEBUG(detail::kTarget, "Transferred data from {}", client_);
        co_return state::Terminated{};
      }
      // In LoadBalancer mode the batch's first message decides where it
      // goes, unless a replica refused it already.
      if (mode_ == RelayMode::LoadBalancer && !batch.to_primary) {
        kind = co_await classify(window, body_len, *packet);
      } else {
        kind = StatementKind::master();
      }
      const auto start = rt::Clock::now();
      if (!obtain_idle(*kind, start)) {
        if (auto taken = co_await obtain_queued(*kind, start); !taken) {
          if (taken.error().kind != error::ErrorKind::CancelWhileObtain) {
            co_return std::unexpected(std::move(taken.error()));
          }
          if (auto answered = co_await cancel_before_take(window, *packet, body_len); !answered) {
            co_return std::unexpected(std::move(answered.error()));
          }
          // The client's next batch may be here already.
          if (in.readable_len() != 0) continue;
          if (batch.copy) keep_spare_copy(spare_copy_, std::move(*batch.copy));
          co_return state::WaitForClient{};
        }
      }
      // The client's statements run under the values it was told, not
      // under those a session before it left on this backend.
      if (const auto names = values_to_sync(); names != 0) {
        if (auto failed = co_await sync_values(names)) {
          // The batch never reached the failed backend: it may go to another.
          if (failed->kind == error::ErrorKind::ValuesNotInForce && repeat_elsewhere(window)) {
            LOG_WARN(detail::kTarget, "Repeating message on another backend: {}", base::chain_form(*failed));
            co_return state::WaitForClient{};
          }
          co_return std::unexpected(std::move(*failed));
        }
      }
      backend_->reset_needed = true;
      backend_->request_running = true;
      saved_retire = false;
    }
    // Until the batch is out whole, a failure may leave the backend with
    // half a message: it is then closed, not reset.
    backend_->retire = true;
    auto& target = backend_->backend();
    if (base::log::enabled(base::log::Level::Debug, detail::kTarget)) {
      LOG_DEBUG(detail::kTarget, "Backend type {}, address {}, {}", backend_->replica() ? "Replica" : "Master",
                target.address, target.display().pid);
    }

    const std::size_t total = detail::kHeaderLen + body_len;
    if (in.readable_len() < total || (body_len > 0 && in.short_of_room_after(total))) {
      co_return after_duplex(co_await go_duplex(in.readable_len() < total));
    }

    if (*packet == FrontendPacket::Terminate) {
      // Not passed on, nor anything behind it. What came before it goes
      // out and is answered first (`terminating_`); a batch that reached
      // nothing of the backend leaves it as it was.
      in.drop_unprocessed();
      terminating_ = true;
      if (in.to_flush_len() == 0 && in.sent() == 0) {
        restore();
        co_return exchange_end(Outcome::terminated());
      }
      break;
    }

    msg_relay::Message message(window, body_len, detail::kHeaderLen);

    if (*packet == FrontendPacket::CopyData) {
      // Copy data is never kept: a batch that carries some cannot be sent
      // again.
      batch.copy.reset();
      batch.carries_copy = true;
      if (auto passed = co_await message.relay_with_copy(client, target.connection, nullptr); !passed) {
        co_return failed(std::move(passed.error()));
      }
      continue;
    }

    // A named statement stays on the backend after the session: the next
    // client's Parse of the same name would fail there. The statement name
    // is the body's first string.
    if (*packet == FrontendPacket::Parse && body_len > 0 && in.readable()[detail::kHeaderLen] != 0) {
      saved_retire = true;
    }
    exchange::count_request(*packet, *backend_, batch);
    if (!message.relay_now()) {
      if (auto passed = co_await message.relay_with_copy(client, target.connection, &batch.copy); !passed) {
        co_return failed(std::move(passed.error()));
      }
    }
    if (in.readable_len() == 0) break;
  }

  auto& target = backend_->backend();
  if (!window.flush_now(target.connection, false, &batch.copy)) co_return after_duplex(co_await go_duplex(false));
  backend_->retire = saved_retire;
  LOG_DEBUG(detail::kTarget, "Transferred data from {}", client_);
  if (kind && kind->kind() == StatementKind::Kind::Statement) batch.query_id = kind->query_id();
  co_return state::WaitForBackend{};
}

Relay::Step Relay::check_relay_result(msg_relay::Error failure, msg_relay::Relay& window) {
  Batch& batch = batch_;
  if (failure.is_write_failure()) {
    // The backend's side of this direction broke.
    backend_->backend().down();
    // Sent again only what the backend cannot have run: a replica's, or a
    // batch of which its socket took nothing.
    const bool untouched = window.inner().sent() == 0 || backend_->replica();
    if (batch.copy && batch.repeats < kMaxRepeats && untouched) {
      LOG_WARN(detail::kTarget, "client to backend relay error {}", failure.debug(true));
      // Marked down, the backend is closed as it goes back.
      if (repeat_elsewhere(window)) return state::WaitForClient{};
    }
  }
  return std::unexpected(error::relay(std::move(failure)));
}

bool Relay::repeat_elsewhere(msg_relay::Relay& window) {
  Batch& batch = batch_;
  if (!batch.copy || batch.repeats >= kMaxRepeats) return false;
  const auto unprocessed = window.inner().readable();
  batch.copy->insert(batch.copy->end(), unprocessed.begin(), unprocessed.end());
  if (batch.copy->size() > window.inner().capacity()) return false;
  replay_.emplace(std::move(*batch.copy), static_cast<std::uint8_t>(batch.repeats + 1), batch.to_primary);
  backend_.reset();
  return true;
}

rt::Task<StatementKind> Relay::classify(msg_relay::Relay& window, std::size_t body_len, FrontendPacket kind) {
  if (kind != FrontendPacket::Query && kind != FrontendPacket::Parse) co_return StatementKind::master();
  msg_relay::Message message(window, body_len, detail::kHeaderLen);
  auto marked = co_await message.query_starts_with(client_.stream(), kind, kReadonlyMarker);
  if (marked && *marked) co_return StatementKind::readonly();
  // A statement that cannot be looked at whole (longer than the window, no
  // terminator, not UTF-8) goes to the primary like any other it cannot
  // judge; the message itself is passed on unchanged.
  static constexpr std::string_view kTransactionStart[] = {"BEGIN", "START TRANSACTION"};
  auto starts = co_await message.query_starts_with_any(client_.stream(), kind, kTransactionStart);
  if (!starts || *starts) co_return StatementKind::master();
  auto id = co_await message.query_id(client_.stream(), kind);
  if (!id) co_return StatementKind::master();
  co_return StatementKind::statement(*id);
}

}  // namespace relay
