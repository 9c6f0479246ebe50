// Taking a backend for a batch: within the client wait limit, given up at
// once on a cancel request, measured, and explained to the client when it
// fails.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "connection/readable.hpp"
#include "internal.hpp"
#include "relay/relay.hpp"
#include "relay/response_error.hpp"
#include "rt/select.hpp"

namespace relay {

namespace detail {

metrics_collector::helper::Timer obtain_timer() {
  static const auto timer = metrics_collector::helper::Timer::register_("dunvo.obtain_backend");
  return timer;
}

metrics_collector::helper::Counter obtain_failed() {
  static const auto counter = metrics_collector::helper::Counter::register_("dunvo.obtain_backend_failed");
  return counter;
}

}  // namespace detail

namespace {

using TakeAnswer = servers_pool::pool::TakeAnswer;

// The answer of a queued take: the backend goes straight to where the relay
// holds it; a failure is returned.
std::optional<obtain::ObtainError> from_answer(std::expected<TakeAnswer, rt::RecvError> answer,
                                               std::optional<BackendSocketHandler>& held) {
  if (!answer) return obtain::unavailable();
  if (!*answer) return obtain::no_such_backend(std::move(answer->error()));
  held.emplace(std::move(**answer));
  return std::nullopt;
}

// The pool's own take from the idle backends, into `held`; outside the
// coroutine, so that its temporary guard takes no room in the frame.
bool take_idle(servers_pool::handler::PoolHandler& pool, StatementKind kind,
               const servers_pool::server::backend::SharedCString& user,
               const servers_pool::server::backend::SharedCString& database, const rt::AbortHandle& task,
               std::optional<BackendSocketHandler>& held) {
  auto idle = pool.take_idle(kind, user, database, task);
  if (!idle) return false;
  held.emplace(std::move(*idle));
  return true;
}

// The deadline of a wait limit; none when now + limit cannot be represented.
std::optional<rt::Clock::time_point> deadline_after(std::chrono::nanoseconds limit) {
  const auto now = rt::Clock::now();
  if (limit > std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<rt::Clock::duration>(limit);
}

// What a client waiting for the end of its login did meanwhile.
enum class ClientNews : std::uint8_t {
  None,    // nothing (a stale report)
  Kept,    // sent bytes, kept as the start of its first batch
  Enough,  // not to be read further: as much as its first batch's window
           // holds, or messages whose end the stream's end follows (they
           // run once the backend comes, as messages before a Terminate do)
  Left,    // its stream ended or failed with nothing sent, or it sent
           // Terminate first
};

// Reads what the client has sent by now onto `ahead`, up to `limit` bytes in
// all, until a read finds nothing (the end of the stream may wait behind a
// short read's bytes).
ClientNews client_news(connection::Connection& client, std::vector<std::uint8_t>& ahead, std::size_t limit) {
  boost::system::error_code ec;
  bool kept = false;
  while (ahead.size() < limit) {
    const std::size_t at = ahead.size();
    const std::size_t room = std::min<std::size_t>(limit - at, 4096);
    ahead.resize(at + room);
    const std::size_t n = client.read_now(std::span<std::uint8_t>(ahead).subspan(at, room), ec);
    ahead.resize(at + n);
    if (n == 0) break;
    kept = true;
  }
  if (ahead.size() >= detail::kHeaderLen && ahead[0] == 'X') return ClientNews::Left;
  if (ec) return ahead.empty() ? ClientNews::Left : ClientNews::Enough;
  if (ahead.size() >= limit) return ClientNews::Enough;
  return kept ? ClientNews::Kept : ClientNews::None;
}

}  // namespace

bool Relay::obtain_idle(StatementKind kind, rt::Clock::time_point start) {
  LOG_DEBUG(detail::kTarget, "Trying to obtain a backend from the pool");
  // An idle backend the pool lets this task take itself: no wait at all.
  if (!take_idle(pool_, kind, client_.user, client_.database, task_, backend_)) return false;
  obtained(start);
  return true;
}

void Relay::obtained(rt::Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now() - start);
  if (base::log::enabled(base::log::Level::Debug, detail::kTarget)) {
    LOG_DEBUG(detail::kTarget, "Backend obtain from the pool in {}: {}", base::duration::debug_form(elapsed),
              backend_.has_value());
  }
  obtain_timer_.custom(static_cast<std::uint64_t>(elapsed.count()));
  // Its completions then arrive on this task's worker, not on the one that
  // opened it (or that the previous holder ran on).
  if (backend_) backend_->backend().connection.move_to(executor_);
  // What a session leaves on its backend (settings, prepared statements,
  // temporary tables, listens, locks) is no business of the next client's.
  if (backend_ && mode_ == RelayMode::Session) backend_->discard_session = true;
}

rt::Task<std::expected<void, error::Error>> Relay::obtain_queued(StatementKind kind, rt::Clock::time_point start,
                                                                  bool* client_left) {
  const auto deadline = deadline_after(client_wait_limit_);
  const rt::Clock::time_point until = deadline.value_or(rt::Clock::time_point::max());

  // The taken backend goes to `backend_` at once; only a failure stays here.
  // The take, the cancel signal and the limit race in one wait: no task and
  // no timer of their own, also when the take channel is full and the take
  // first waits for room in it.
  std::optional<obtain::ObtainError> failure;
  auto sent = pool_.send_take(kind, client_.user, client_.database, task_);
  bool answered = false;
  if (!sent) {
    failure = obtain::unavailable();
  } else if (sent->unsent) {
    auto ev = co_await rt::select(std::move(*sent->unsent), rt::recv(cancel_rx_.signals()),
                                  rt::when(deadline.has_value(), rt::until(until)));
    sent->unsent.reset();
    if (ev.index() == 1) co_return std::unexpected(error::cancel_while_obtain());
    if (ev.index() == 2) {
      failure = obtain::obtain_timeout(client_wait_limit_);
    } else if (!std::get<0>(ev)) {
      failure = obtain::unavailable();
    }
  }
  bool watching = client_left != nullptr;
  while (sent && !failure && !answered) {
    auto ev = co_await rt::select(rt::recv(sent->reply), rt::recv(cancel_rx_.signals()),
                                  rt::when(deadline.has_value(), rt::until(until)),
                                  rt::when(watching, connection::readable(client_.stream())));
    if (ev.index() == 1) co_return std::unexpected(error::cancel_while_obtain());
    if (ev.index() == 3) {
      const ClientNews news = std::get<3>(ev)    ? client_news(client_.stream(), ahead_, arena_->chunk_size())
                              : ahead_.empty() ? ClientNews::Left
                                               : ClientNews::Enough;
      if (news == ClientNews::Left) {
        // The answer, if it still comes, finds no one: the pool takes the
        // backend back.
        *client_left = true;
        co_return std::expected<void, error::Error>{};
      }
      watching = news != ClientNews::Enough;
      continue;
    }
    if (ev.index() == 0) {
      failure = from_answer(std::move(std::get<0>(ev)), backend_);
      answered = true;
    } else {
      failure = obtain::obtain_timeout(client_wait_limit_);
    }
  }
  // The answer has come (or can no longer come): the reply slot serves the
  // next take.
  if (answered) pool_.reuse_reply(std::move(sent->reply));

  // The manager looked at the backend when it took it from the idle queue;
  // it may have ended since, on its way here. Nothing has gone to it yet,
  // so another is taken in its place (the take through the manager is not
  // the common one: this look costs the common take nothing).
  if (!failure && backend_->backend().ended_while_idle(servers_pool::server::backend::Clock::now())) {
    LOG_INFO(detail::kTarget, "Dropping {}: the server closed it while it was idle", backend_->display());
    // Closed as it goes back, without a reset or a down report.
    backend_->retire = true;
    backend_.reset();
    co_return co_await obtain_queued(kind, start, client_left);
  }

  obtained(start);
  if (!failure) co_return std::expected<void, error::Error>{};

  obtain_failed_.increase();
  const auto to_client = failure->to_postgre_error();
  if (auto sent = co_await response_error::write_error(client_.stream(), to_client); !sent) {
    LOG_WARN("relay::response_error", "Unable to send an error to a client: {}", base::chain_form(sent.error()));
  }
  co_return std::unexpected(error::backend_obtain(std::move(*failure)));
}

rt::Task<std::optional<async_fixed_arena::Chunk>> Relay::batch_chunk_waited() {
  // Bounded like the wait for a backend: the chunks beyond the reserve may
  // all be held by clients that stall inside a message, up to their own
  // limit.
  const rt::Clock::time_point until = deadline_after(client_wait_limit_).value_or(rt::Clock::time_point::max());
  std::optional<async_fixed_arena::Chunk> chunk;
  if (backend_) {
    chunk = co_await arena_->acquire_until(until);
  } else {
    chunk = co_await arena_->acquire_unreserved_until(until);
  }
  if (chunk) co_return chunk;
  obtain_failed_.increase();
  LOG_DEBUG(detail::kTarget, "No arena chunk for {} within {}", client_,
            base::duration::debug_form(client_wait_limit_));
  const auto to_client = obtain::obtain_timeout(client_wait_limit_).to_postgre_error();
  if (auto sent = co_await response_error::write_error(client_.stream(), to_client); !sent) {
    LOG_WARN("relay::response_error", "Unable to send an error to a client: {}", base::chain_form(sent.error()));
  }
  co_return std::nullopt;
}

error::Error Relay::chunk_wait_expired_error() {
  return error::backend_obtain(obtain::obtain_timeout(client_wait_limit_));
}

}  // namespace relay
