// Waker, wait lists and the registry of suspended waits.
#include "rt/detail/wait.hpp"

#include <array>
#include <new>
#include <type_traits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace rt::detail {

// ---- WaitList -------------------------------------------------------------

void WaitList::push_back(WaitNode& n) noexcept {
  n.prev = tail_;
  n.next = nullptr;
  if (tail_) {
    tail_->next = &n;
  } else {
    head_ = &n;
  }
  tail_ = &n;
  n.linked = true;
}

void WaitList::remove(WaitNode& n) noexcept {
  if (!n.linked) return;
  if (n.prev) {
    n.prev->next = n.next;
  } else {
    head_ = n.next;
  }
  if (n.next) {
    n.next->prev = n.prev;
  } else {
    tail_ = n.prev;
  }
  n.prev = n.next = nullptr;
  n.linked = false;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* n = head_;
  if (n) remove(*n);
  return n;
}

bool WaitList::wake_one(std::uint8_t kind) noexcept {
  while (WaitNode* n = pop_front()) {
    if (n->waker->wake()) {
      n->woken = kind;
      return true;
    }
  }
  return false;
}

std::size_t WaitList::wake_all(std::uint8_t kind) noexcept {
  std::size_t taken = 0;
  while (WaitNode* n = pop_front()) {
    if (n->waker->wake()) {
      n->woken = kind;
      ++taken;
    }
  }
  return taken;
}

// ---- Registry of suspended waits ------------------------------------------
//
// A suspended wait owns its completion handler, and the handler owns the
// coroutine frame that holds the wait: a cycle nothing else refers to. When a
// runtime stops with tasks still waiting on rt primitives, the runtime breaks
// those cycles by destroying the handlers (which unwinds the frames), the same
// way Asio's own services destroy pending operations at shutdown.

namespace {

struct Shard {
  std::mutex mu;
  Waker* head = nullptr;
};

constexpr std::size_t kShards = 32;
std::array<Shard, kShards>& shards() {
  static std::array<Shard, kShards> s;
  return s;
}

Shard& shard_of(const Waker* w) {
  auto v = reinterpret_cast<std::uintptr_t>(w);
  return shards()[(v >> 6) % kShards];
}

void registry_add(Waker* w) {
  Shard& s = shard_of(w);
  std::lock_guard lock(s.mu);
  w->reg_prev = nullptr;
  w->reg_next = s.head;
  if (s.head) s.head->reg_prev = w;
  s.head = w;
  w->registered = true;
}

void unlink_locked(Shard& s, Waker* w) {
  if (!w->registered) return;
  if (w->reg_prev) {
    w->reg_prev->reg_next = w->reg_next;
  } else {
    s.head = w->reg_next;
  }
  if (w->reg_next) w->reg_next->reg_prev = w->reg_prev;
  w->reg_prev = w->reg_next = nullptr;
  w->registered = false;
}

void registry_remove(Waker* w) {
  Shard& s = shard_of(w);
  std::lock_guard lock(s.mu);
  unlink_locked(s, w);
}

}  // namespace

void abandon_waits(void* context) noexcept {
  std::vector<Waker*> claimed;
  for (Shard& s : shards()) {
    std::lock_guard lock(s.mu);
    for (Waker* w = s.head; w;) {
      Waker* next = w->reg_next;
      if (w->context == context) {
        unlink_locked(s, w);
        if (w->abandon()) claimed.push_back(w);
      }
      w = next;
    }
  }
  // A claimed waker stays alive until its handler goes: the handler owns the
  // frame that holds it. Destroying the handler schedules the unwinding of
  // its coroutine on the (stopped) context; done outside the shard locks.
  for (Waker* w : claimed) w->drop_handler();
}

// ---- DeadlineTimer --------------------------------------------------------

// Wakes a waker at a deadline. Created on the waiting task's executor and only
// touched there; the timer's handler may outlive the waker, so it reaches it
// through a shared block the waker clears when it goes.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(const asio::any_io_executor& ex) : timer_(ex), ctl_(std::make_shared<Ctl>()) {}
  ~DeadlineTimer() { ctl_->waker = nullptr; }

  // Left running after the wait ends: the next wait usually has the same
  // deadline (an interval's next tick), and a stray expiry is only a spurious
  // wake-up.
  void arm(Clock::time_point deadline, Waker* w) {
    ctl_->waker = w;
    if (pending_ && deadline == armed_for_) return;
    timer_.expires_at(deadline);
    armed_for_ = deadline;
    pending_ = true;
    std::uint64_t gen = ++generation_;
    timer_.async_wait([ctl = ctl_, self = this, gen](const error_code& ec) {
      if (!ctl->waker) return;  // the waker and this timer are gone
      if (self->generation_ == gen) self->pending_ = false;
      if (!ec) ctl->waker->wake();
    });
  }

 private:
  struct Ctl {
    Waker* waker = nullptr;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Ctl> ctl_;
  Clock::time_point armed_for_{};
  std::uint64_t generation_ = 0;
  bool pending_ = false;
};

// ---- Waker ----------------------------------------------------------------

Waker::~Waker() {
  delete timer_;
  if (context) registry_remove(this);
}

bool Waker::wake() noexcept {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    switch (s) {
      case kIdle:
        if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return true;
        break;
      case kWaiting:
        if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) {
          complete(error_code{});
          return true;
        }
        break;
      case kNotified:
        return true;
      default:  // kCancelled
        return false;
    }
  }
}

void Waker::cancel() noexcept {
  int s = kWaiting;
  if (state_.compare_exchange_strong(s, kCancelled, std::memory_order_acq_rel)) {
    complete(asio::error::operation_aborted);
  }
}

bool Waker::abandon() noexcept {
  int s = kWaiting;
  return state_.compare_exchange_strong(s, kCancelled, std::memory_order_acq_rel);
}

void Waker::drop_handler() noexcept {
  if (has_handler_) {
    has_handler_ = false;
    destroy_handler(*this);
  }
}

void Waker::complete(error_code ec) noexcept {
  // Never inline: the waker is often woken from another task's frame.
  has_handler_ = false;
  post_handler(*this, ec);
}

void Waker::begin_wait(asio::cancellation_slot slot, asio::any_io_executor ex) {
  has_handler_ = true;
  executor_ = std::move(ex);
  void* ctx = &asio::query(executor_, asio::execution::context_as<asio::execution_context&>);
  slot_ = slot;
  context = ctx;
  registry_add(this);
  // The slot is set before the wait is published: once it is, a wake on
  // another thread may resume the waiter, which clears the slot and may end
  // the frame that holds this waker. Cancellation is emitted on the waiter's
  // own executor, never during this call.
  if (slot_.is_connected()) {
    slot_.assign([this](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) cancel();
    });
  }
  int s = kIdle;
  if (!state_.compare_exchange_strong(s, kWaiting, std::memory_order_acq_rel)) {
    // A wake arrived after wait() looked; complete at once (state stays kNotified).
    complete(error_code{});
  }
}

Task<void> Waker::wait(std::optional<Clock::time_point> deadline) {
  {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      state_.store(kCancelled, std::memory_order_release);
      throw_cancelled();
    }
  }
  int s = kNotified;
  if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) co_return;
  if (deadline) {
    if (Clock::now() >= *deadline) co_return;
    if (!timer_) timer_ = new DeadlineTimer(co_await asio::this_coro::executor);
    timer_->arm(*deadline, this);
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        static_assert(sizeof(H) <= kHandlerSize && alignof(H) <= alignof(std::max_align_t));
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        ::new (static_cast<void*>(handler_buf)) H(std::move(handler));
        post_handler = [](Waker& w, error_code ec) {
          H* p = std::launder(reinterpret_cast<H*>(w.handler_buf));
          H h(std::move(*p));
          p->~H();
          // defer, not post: when the waker runs on a worker thread, the woken
          // task is queued on that thread (which usually goes idle next)
          // instead of waking another one; other threads still pick up the
          // queue when there is more to do. Never inline either way.
          asio::defer(w.executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        destroy_handler = [](Waker& w) { std::launder(reinterpret_cast<H*>(w.handler_buf))->~H(); };
        begin_wait(slot, std::move(ex));
      },
      token);
  if (slot_.is_connected()) slot_.clear();
  registry_remove(this);
  context = nullptr;
  if (ec) throw_cancelled();  // state stays kCancelled: later wakes go to other waiters
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    state_.store(kCancelled, std::memory_order_release);
    throw_cancelled();
  }
  state_.store(kIdle, std::memory_order_release);
}

// ---- misc -----------------------------------------------------------------

std::size_t random_below(std::size_t n) noexcept {
  thread_local std::uint64_t x = [] {
    std::random_device rd;
    std::uint64_t seed = (std::uint64_t{rd()} << 32) ^ rd() ^
                         std::hash<std::thread::id>{}(std::this_thread::get_id());
    return seed ? seed : 0x9E3779B97F4A7C15ull;
  }();
  // xorshift64*
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  std::uint64_t r = x * 0x2545F4914F6CDD1Dull;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(r) * n) >> 64);
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace rt::detail
