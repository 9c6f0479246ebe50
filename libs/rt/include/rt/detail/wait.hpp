#pragma once
// The one waiting mechanism under every rt primitive.
//
// A primitive (channel, watch, notify, task) keeps its state under its own
// small mutex together with a `WaitList` of `WaitNode`s. A coroutine that must
// wait links one node per source it waits on (several for `rt::select`), all
// pointing at one `Waker`, and suspends in `Waker::wait()`. A source that
// becomes ready pops nodes under its mutex and calls `Waker::wake()`, which
// never resumes the waiter inline: the resumption is posted to the waiter's own
// executor.
//
// A wake only says "look again": the waiter takes from the source itself,
// under the source's mutex, after it has resumed. Nothing is ever handed to a
// waiter that might be cancelled before it runs, so a cancelled or losing
// waiter loses nothing. Where a wake carries a token that only one waiter may
// use (a Notify permit, a free slot in a bounded channel), a waiter that leaves
// without using it passes it on to the next waiter (see `WaitNode::woken`).
#include <atomic>
#include <concepts>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace rt {

using Clock = std::chrono::steady_clock;
template <typename T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

// A value slot for a result type, `void` included.
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class Waker;
class DeadlineTimer;

// One waiter's link into one source. `prev`, `next`, `linked` and `woken` are
// guarded by the source's mutex; `armed` belongs to the waiting coroutine.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waker* waker = nullptr;
  bool linked = false;
  // Set by the source when it woke this node: 0 not woken, else a
  // source-specific kind (e.g. "a permit was handed over").
  std::uint8_t woken = 0;
  // The node may be linked or hold an unused wake: disarm it before leaving.
  bool armed = false;
};

// Intrusive FIFO of waiting nodes, guarded by its owner's mutex.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(WaitNode& n) noexcept;
  void remove(WaitNode& n) noexcept;  // no-op when not linked
  // Wakes the first node whose waiter still waits; marks it `woken = kind`.
  // Returns false when no waiter took the wake.
  bool wake_one(std::uint8_t kind = 1) noexcept;
  // Wakes every node; returns how many waiters took the wake.
  std::size_t wake_all(std::uint8_t kind = 1) noexcept;

 private:
  WaitNode* pop_front() noexcept;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The suspension of one waiting coroutine. Lives in the coroutine's frame and
// is used by that coroutine only, except `wake()`, which any thread may call
// while holding the mutex of a source the waker's node is linked into.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  // Returns false when the waiter is being cancelled and will not look at the
  // source again; the caller then offers the wake to the next waiter.
  bool wake() noexcept;

  // Suspends until `wake()` (or a wake that arrived since the last `wait()`),
  // or until `deadline` passes. Throws boost::system::system_error with
  // asio::error::operation_aborted when the task is cancelled; a wake that
  // raced with the cancellation is left untaken in its source.
  Task<void> wait(std::optional<Clock::time_point> deadline = std::nullopt);

  // Internals for the initiation and the shutdown registry.
  enum State : int { kIdle, kWaiting, kNotified, kCancelled };
  void begin_wait(boost::asio::cancellation_slot slot, boost::asio::any_io_executor ex);
  void cancel() noexcept;
  // Runtime shutdown: claims a suspended wait so that nothing resumes it;
  // the caller then destroys its handler with `drop_handler()`.
  bool abandon() noexcept;
  void drop_handler() noexcept;

  // The completion handler of the suspended wait, stored in place (it is the
  // awaiting coroutine's handler, a few pointers in size).
  static constexpr std::size_t kHandlerSize = 64;
  alignas(std::max_align_t) unsigned char handler_buf[kHandlerSize];
  void (*post_handler)(Waker&, boost::system::error_code) = nullptr;  // moves it out, posts it
  void (*destroy_handler)(Waker&) = nullptr;

  Waker* reg_prev = nullptr;
  Waker* reg_next = nullptr;
  bool registered = false;  // guarded by the registry shard
  void* context = nullptr;  // the execution context the waiter runs on

 private:
  void complete(boost::system::error_code ec) noexcept;
 public:
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
 private:
  std::atomic<int> state_{kIdle};
  bool has_handler_ = false;
  boost::asio::any_io_executor executor_;  // the waiting task's executor
  boost::asio::cancellation_slot slot_;
  DeadlineTimer* timer_ = nullptr;
};

// Destroys the handlers of all waits suspended on `context` (called by the
// runtime after its threads have stopped and before the context is destroyed,
// so that coroutine frames blocked on rt primitives are freed).
void abandon_waits(void* context) noexcept;

// Uniform in [0, n), from a per-thread generator.
std::size_t random_below(std::size_t n) noexcept;

// Throws the system_error that Asio uses for a cancelled operation.
[[noreturn]] void throw_cancelled();

// Disarms a source's node when the waiting coroutine leaves, normally or by
// exception.
template <typename Source>
struct DisarmGuard {
  Source& source;
  WaitNode& node;
  ~DisarmGuard() {
    if (node.armed) source.disarm(node);
  }
};

// What rt::select and the single-source waits accept (see select.hpp).
template <typename S>
concept WaitSource = requires(S s, WaitNode& n) {
  typename S::result_type;
  { s.poll(n) } -> std::same_as<std::optional<typename S::result_type>>;
  { s.arm(n) } -> std::same_as<bool>;
  s.disarm(n);
};

// The time at which a time-based source becomes ready, if it is one.
template <typename Source>
std::optional<Clock::time_point> deadline_of(const Source& s) {
  if constexpr (requires { s.deadline(); }) {
    return s.deadline();
  } else {
    return std::nullopt;
  }
}

// Waits on a single source (see select.hpp for the source interface).
template <typename Source>
Task<typename Source::result_type> wait_for(Source source) {
  WaitNode node;
  if (auto r = source.poll(node)) co_return std::move(*r);
  Waker waker;
  node.waker = &waker;
  DisarmGuard<Source> guard{source, node};
  for (;;) {
    if (!source.arm(node)) co_await waker.wait(deadline_of(source));
    if (auto r = source.poll(node)) co_return std::move(*r);
  }
}

}  // namespace detail
}  // namespace rt
