#include "servers_pool/handler/pool_handler.hpp"

#include <mutex>
#include <optional>
#include <variant>

#include "base/log.hpp"
#include "rt/detail/wait.hpp"
#include "rt/time.hpp"

namespace servers_pool::handler {

namespace {

using Answer = pool::TakeAnswer;

// The pool manager's own target: a take served here writes the line the
// manager would have written.
constexpr std::string_view kPoolTarget = "servers_pool::pool";

// Ready once the answer has arrived or the manager dropped the take; takes
// nothing. Waiting on this instead of on the answer itself keeps the
// waiting coroutine's frame small: a frame holding the answer (a backend
// by value) is larger than the runtime's per-thread frame cache takes, so
// each take would cost heap allocations, and evict the small frames the
// cache holds besides.
struct AnswerReady {
  using result_type = std::monostate;
  rt::oneshot::detail::RecvSource<Answer> answer;

  // Links nothing: only `arm` does.
  std::optional<result_type> poll(rt::detail::WaitNode&) {
    auto* cell = answer.cell;
    if (!cell) return std::monostate{};
    std::lock_guard lock(cell->mu);
    if (cell->value || cell->sender_gone || cell->taken) return std::monostate{};
    return std::nullopt;
  }
  bool arm(rt::detail::WaitNode& n) { return !answer.cell || answer.arm(n); }
  void disarm(rt::detail::WaitNode& n) noexcept {
    if (answer.cell) answer.disarm(n);
  }
};

// The steps of a take that do not wait live outside the coroutine, so that
// their temporaries (a backend by value among them) stay off its frame.

// Waits for room in the take channel. On a copy of the sender, so that the
// handle may be moved or dropped while this wait is abandoned.
rt::Task<bool> send_when_room(PoolHandler::TakeSender sender, pool::Take request) {
  co_return (co_await sender.send(std::move(request))).has_value();
}

struct Queued {
  rt::oneshot::Receiver<Answer> reply;
  // Set when the channel was full: the send that waits for room.
  std::optional<rt::Task<bool>> wait_for_room;
  bool closed = false;
};

// A reply channel for one take: the handle's slot `spare` (under
// `spare_mu`) when its last exchange is over, a new one otherwise.
std::pair<rt::oneshot::Sender<Answer>, rt::oneshot::Receiver<Answer>> reply_channel(
    std::mutex& spare_mu, rt::oneshot::Receiver<Answer>& spare) {
  {
    std::lock_guard lock(spare_mu);
    if (auto renewed = spare.renew()) return {std::move(*renewed), std::move(spare)};
  }
  return rt::oneshot::channel<Answer>();
}

Queued queue_take(PoolHandler::TakeSender& take_tx, std::mutex& spare_mu, rt::oneshot::Receiver<Answer>& spare,
                  StatementKind kind, server::backend::SharedCString username, server::backend::SharedCString database,
                  rt::AbortHandle client) {
  Queued out;
  auto [reply_tx, reply_rx] = reply_channel(spare_mu, spare);
  out.reply = std::move(reply_rx);
  pool::Take request{kind, std::move(username), std::move(database), std::move(client), std::move(reply_tx)};
  auto queued = take_tx.try_send(std::move(request));
  if (!queued) {
    if (queued.error().is(rt::ChannelErrorKind::Closed)) {
      out.closed = true;
    } else {
      out.wait_for_room.emplace(send_when_room(take_tx, std::move(queued.error().value)));
    }
  }
  return out;
}

// The answer; the reply slot goes back to the handle for the next take.
std::expected<BackendSocketHandler, TakeError> finish_take(std::mutex& spare_mu, rt::oneshot::Receiver<Answer>& spare,
                                                           rt::oneshot::Receiver<Answer>& reply) {
  auto answer = reply.try_recv();
  {
    std::lock_guard lock(spare_mu);
    spare = std::move(reply);
  }
  if (!answer) return std::unexpected(TakeError(PoolUnavailable{}));
  if (!*answer) return std::unexpected(TakeError(std::move(answer->error())));
  return std::move(**answer);
}

}  // namespace

SharedReportedParameters PoolHandler::reported_parameters(std::string_view username,
                                                         std::string_view database) const {
  // Once per login: the index's own lock, not the handle's route cache,
  // which the client's takes use.
  if (!fast_) return nullptr;
  const auto routes = fast_->load().first;
  if (!routes) return nullptr;
  const auto found = routes->routes.find(pool::fast_path::UserDbView{username, database});
  if (found == routes->routes.end()) return nullptr;
  return found->second->state->reported.load(std::memory_order_acquire);
}

namespace {

// Ready once the server's clients have values to be told, or none are
// coming. Linked to the notification before it looks, so that a change in
// between rings it.
struct ValuesTold {
  using result_type = std::monostate;
  pool::fast_path::ServerState* state;

  bool known() const {
    return state->reported.load(std::memory_order_acquire) != nullptr ||
           !state->values_coming.load(std::memory_order_acquire);
  }
  std::optional<result_type> poll(rt::detail::WaitNode& n) {
    if (known()) return std::monostate{};
    return state->told.notified_source().poll(n);
  }
  bool arm(rt::detail::WaitNode& n) { return state->told.notified_source().arm(n) || known(); }
  void disarm(rt::detail::WaitNode& n) noexcept { state->told.notified_source().disarm(n); }
};

}  // namespace

rt::Task<SharedReportedParameters> PoolHandler::wait_reported_parameters(std::string_view username,
                                                                         std::string_view database,
                                                                         std::chrono::steady_clock::time_point until)
    const {
  if (!fast_) co_return nullptr;
  std::shared_ptr<pool::fast_path::ServerState> state;
  {
    const auto routes = fast_->load().first;
    if (!routes) co_return nullptr;
    const auto found = routes->routes.find(pool::fast_path::UserDbView{username, database});
    if (found == routes->routes.end()) co_return nullptr;
    state = found->second->state;
  }
  for (;;) {
    if (auto values = state->reported.load(std::memory_order_acquire)) co_return values;
    if (!state->values_coming.load(std::memory_order_acquire) || rt::Clock::now() >= until) co_return nullptr;
    (void)co_await rt::timeout_at(until, rt::detail::wait_for(ValuesTold{state.get()}));
  }
}

std::optional<BackendSocketHandler> PoolHandler::take_idle(StatementKind kind,
                                                           const server::backend::SharedCString& username,
                                                           const server::backend::SharedCString& database,
                                                           const rt::AbortHandle& client) {
  // Every way out returns `out`, which is the caller's object: the backend
  // moves once, from the idle queue into the guard.
  std::optional<BackendSocketHandler> out;
  if (!fast_ || kind.is_readonly() || !username || !database) return out;
  std::shared_ptr<const pool::fast_path::Route> route;
  {
    SpareReply& cache = *spare_.slot;
    std::lock_guard lock(cache.mu);
    if (fast_->version() != cache.routes_version) {
      std::tie(cache.routes, cache.routes_version) = fast_->load();
      cache.held.reset();
    }
    if (!cache.routes) return out;
    if (kind.kind() == StatementKind::Kind::Statement && !cache.routes->statements_to_master) return out;
    if (!cache.held || cache.held_user != username || cache.held_database != database) {
      auto found = cache.routes->routes.find(pool::fast_path::UserDbView{username->view(), database->view()});
      if (found == cache.routes->routes.end()) return out;
      if (!cache.held || cache.held->route != found->second) {
        cache.held = std::make_shared<const RouteHold>(RouteHold{found->second});
      }
      cache.held_user = username;
      cache.held_database = database;
    }
    route = std::shared_ptr<const pool::fast_path::Route>(cache.held, cache.held->route.get());
  }
  const pool::fast_path::Route& found = *route;
  if (!found.current() || found.state->master_down.load(std::memory_order_acquire)) return out;
  // Takes waiting in the manager come first; this one queues behind them.
  if (found.state->waiting.load(std::memory_order_seq_cst) != 0) return out;
  out.emplace(FastTakeKey{}, std::move(route));
  const auto given_away = found.shared->give_away_into(client, out->backend_);
  if (!given_away) {
    out.reset();
    return out;
  }
  found.in_use.update(*given_away);
  LOG_DEBUG(kPoolTarget, "Backend sent to the requester");
  return out;
}

namespace {

rt::Task<std::expected<BackendSocketHandler, TakeError>> ready(BackendSocketHandler taken) {
  co_return std::move(taken);
}

}  // namespace

rt::Task<std::expected<BackendSocketHandler, TakeError>> PoolHandler::take(StatementKind kind,
                                                                           server::backend::SharedCString username,
                                                                           server::backend::SharedCString database,
                                                                           rt::AbortHandle client) {
  // Not a coroutine itself: the fast path's backend stays off the frame of
  // the wait for the manager's answer.
  if (auto idle = take_idle(kind, username, database, client)) return ready(std::move(*idle));
  return take_from_manager(kind, std::move(username), std::move(database), std::move(client));
}

rt::Task<std::expected<BackendSocketHandler, TakeError>> PoolHandler::take_from_manager(
    StatementKind kind, server::backend::SharedCString username, server::backend::SharedCString database,
    rt::AbortHandle client) {
  const std::shared_ptr<SpareReply> spare = spare_.slot;
  Queued queued =
      queue_take(take_tx_, spare->mu, spare->reply, kind, std::move(username), std::move(database), std::move(client));
  if (queued.closed) co_return std::unexpected(TakeError(PoolUnavailable{}));
  if (queued.wait_for_room && !co_await std::move(*queued.wait_for_room)) {
    co_return std::unexpected(TakeError(PoolUnavailable{}));
  }
  co_await rt::detail::wait_for(AnswerReady{queued.reply.recv_source()});
  co_return finish_take(spare->mu, spare->reply, queued.reply);
}

std::expected<PoolHandler::SentTake, PoolUnavailable> PoolHandler::send_take(StatementKind kind,
                                                                             server::backend::SharedCString username,
                                                                             server::backend::SharedCString database,
                                                                             rt::AbortHandle client) {
  SpareReply& spare = *spare_.slot;
  auto [reply_tx, reply_rx] = reply_channel(spare.mu, spare.reply);
  SentTake out{std::move(reply_rx), std::nullopt};
  pool::Take request{kind, std::move(username), std::move(database), std::move(client), std::move(reply_tx)};
  auto queued = take_tx_.try_send(std::move(request));
  if (!queued) {
    if (queued.error().is(rt::ChannelErrorKind::Closed)) return std::unexpected(PoolUnavailable{});
    out.unsent.emplace(take_tx_.send_source(std::move(queued.error().value)));
  }
  return out;
}

void PoolHandler::reuse_reply(TakeReceiver reply) {
  SpareReply& spare = *spare_.slot;
  std::lock_guard lock(spare.mu);
  spare.reply = std::move(reply);
}

}  // namespace servers_pool::handler
