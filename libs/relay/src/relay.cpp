// The main loop and the client side of the relay: reading a batch of client
// messages, taking a backend for it and writing it out.
#include "relay/relay.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "connection/readable.hpp"
#include "exchange.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace relay {

using protocol::packet_kind::frontend::FrontendPacket;

namespace {
constexpr auto kReadToken = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr auto kUnsyncedCancelLimit = std::chrono::seconds(10);
}  // namespace

Relay::Relay(ClientConnection client, PoolHandler pool, const async_fixed_arena::ArenaRef& arena, RelayMode mode,
             std::chrono::nanoseconds client_wait_limit, std::chrono::nanoseconds message_wait_limit,
             CancelReceiver cancel_rx, rt::AbortHandle task)
    : client_(std::move(client)),
      pool_(std::move(pool)),
      arena_(&arena),
      client_wait_limit_(client_wait_limit),
      message_wait_limit_(message_wait_limit),
      cancel_rx_(std::move(cancel_rx)),
      task_(std::move(task)),
      obtain_timer_(detail::obtain_timer()),
      obtain_failed_(detail::obtain_failed()),
      mode_(mode),
      state_(state::WaitForClient{}) {}

bool Relay::idle() const noexcept {
  const auto* waiting = std::get_if<state::WaitForClient>(&state_);
  return waiting != nullptr && !backend_ && !replay_;
}

void keep_spare_copy(std::vector<std::uint8_t>& spare, std::vector<std::uint8_t>&& used) noexcept {
  if (used.capacity() > kSpareCopyLimit) {
    spare = std::vector<std::uint8_t>();
    used = std::vector<std::uint8_t>();
    return;
  }
  spare = std::move(used);
}

rt::Task<std::expected<void, error::Error>> Relay::run() {
  // An idle session waits here, in this small frame; the larger frames of
  // the steps exist only while an exchange runs. Thousands of sessions sit
  // in this wait, so what it holds is paid once per client.
  executor_ = co_await boost::asio::this_coro::executor;
  if (mode_ == RelayMode::Session && !client_.startup_parameters.empty()) {
    if (auto failed = co_await log_in(); failed) co_return std::unexpected(std::move(*failed));
  }
  for (;;) {
    // Bytes the client sent ahead stand for the idle wait's read.
    if (idle() && ahead_.empty()) {
      LOG_DEBUG(detail::kTarget, "Waiting for {}", client_);
      // The wait is a read of the batch's first bytes: they go to its window
      // (`client_to_backend`). What a readiness wait reported as its own
      // failure ends the relay here as before: a cancelled or unconnected
      // stream, and on TLS any failure; the end or failure of a plain stream
      // is what the batch's header fetch reports, as when it read it itself.
      connection::Connection& client = client_.stream();
      const std::span<std::uint8_t> room = first_read_room();
      auto [ec, n] = co_await client.async_read_some(boost::asio::buffer(room.data(), room.size()), kReadToken);
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::not_connected ||
          (ec && client.is_tls())) {
        co_await rt::unwind_if_cancelled();
        co_return std::unexpected(error::wait(base::io_error_from(ec)));
      }
      first_read_len_ = static_cast<std::uint8_t>(n);
      first_read_error_ = ec;
    }
    if (auto failed = co_await run_exchange(); failed) co_return std::unexpected(std::move(*failed));
    if (std::holds_alternative<state::Terminated>(state_)) co_return std::expected<void, error::Error>{};
  }
}

rt::Task<std::unique_ptr<error::Error>> Relay::run_exchange() {
  for (;;) {
    const State current = std::exchange(state_, state::Busy{});
    Step next;
    if (const auto* waiting = std::get_if<state::WaitForClient>(&current)) {
      next = co_await process_wait_for_client(waiting->backend_may_speak);
    } else if (std::holds_alternative<state::WaitForBackend>(current)) {
      next = co_await process_wait_for_backend();
    } else if (std::holds_alternative<state::Terminated>(current)) {
      state_ = state::Terminated{};
      co_return nullptr;
    } else {
      // Every step leaves a real state behind; Busy at the top is a bug.
      std::abort();
    }
    if (!next) {
      // A step that fails gives its backend back at once, as the relay ends.
      backend_.reset();
      replay_.reset();
      co_return std::make_unique<error::Error>(std::move(next.error()));
    }
    state_ = *next;
    // The exchange is over: a cancel request has nothing to stop until the
    // next batch (and one that was not forwarded is answered now). Messages
    // after the last Sync may still run: their requests go on being
    // forwarded while the client is waited for.
    if (std::holds_alternative<state::WaitForClient>(state_) && !(backend_ && backend_->unsynced)) {
      cancel_rx_.unwatch();
    }
    if (idle()) co_return nullptr;
  }
}

rt::Task<Relay::Step> Relay::process_wait_for_client(bool backend_may_speak) {
  // With nothing held, `run` has already waited for the client to be
  // readable.
  if (backend_ && backend_may_speak) return either_side_first();
  return client_step();
}

namespace {

// Whether a readiness report is borne out by the stream. A report can speak
// of bytes that a read took after the reactor learned of them; the socket
// then holds nothing (the end of the stream and errors count as input: the
// read that follows reports them). A TLS stream's report already asked the
// socket.
bool has_input(const connection::Connection& stream) noexcept {
  return stream.is_tls() || stream.input_pending();
}

}  // namespace

std::span<std::uint8_t> Relay::first_read_room() noexcept {
  return std::span<std::uint8_t>(first_read_).first(std::min(kFirstReadLen, arena_->chunk_size()));
}

rt::Task<Relay::Step> Relay::either_side_first() {
  // A held backend may speak first: notifications, or the answers to a
  // batch that asked for no ReadyForQuery. Whichever side has data goes.
  // Going by a report of bytes already taken would leave this relay reading
  // the silent side while the other speaks; such a report is passed over.
  // Messages after the last Sync may run meanwhile (an Execute ended by
  // Flush): every cancel signal goes to the backend, as while an answer is
  // awaited.
  bool watch_cancel = backend_->unsynced;
  for (;;) {
    auto ev = co_await rt::select(connection::readable(client_.stream()),
                                  connection::readable(backend_->backend().connection),
                                  rt::when(watch_cancel, rt::recv(cancel_rx_.signals())));
    if (ev.index() == 2) {
      // The signal in `ev` goes (telling its requester) after the forward.
      if (!std::get<2>(ev)) {
        watch_cancel = false;
        continue;
      }
      if (co_await forward_cancel_signal(kUnsyncedCancelLimit)) continue;
      co_return exchange_end(cancel_unsettled(kUnsyncedCancelLimit));
    }
    if (ev.index() == 1) {
      if (!has_input(backend_->backend().connection)) continue;
      co_return co_await pass_backend_output();
    }
    if (auto& ready = std::get<0>(ev); !ready) co_return std::unexpected(error::wait(ready.error()));
    connection::Connection& client = client_.stream();
    if (!client.is_tls()) {
      // The batch's first read decides, as the idle wait's does: what it
      // takes goes to the batch's window; nothing means a stale report.
      boost::system::error_code ec;
      const std::size_t n = client.read_now(first_read_room(), ec);
      if (n == 0 && !ec) continue;
      first_read_len_ = static_cast<std::uint8_t>(n);
      first_read_error_ = ec;
    }
    co_return co_await client_step();
  }
}

rt::Task<Relay::Step> Relay::client_step() {
  if (backend_) return client_to_backend(backend_->reset_needed, backend_->request_running);
  return client_to_backend(false, false);
}

}  // namespace relay
