#pragma once
// The one waiting mechanism under every rt primitive.
//
// A primitive (channel, watch, notify, task) keeps its state under its own
// small mutex together with a `WaitList` of `WaitNode`s. A wait is an
// operation object (`WaitOp`) that the waiting task awaits directly: no
// coroutine of its own, nothing on the heap. It lives in the awaiting
// frame for the length of the `co_await`; once the task has suspended, the
// operation polls its sources, and when none is ready it links one node per
// source (several for `rt::select`), all pointing at its `Waiter`.
//
// A source that becomes ready pops a node under its mutex and claims the
// node's waiter (`wake_node`); the claim is collected in a `Wakes` that
// posts the waiter's resumption to the waiter's own executor once the
// source's mutex has been released (declare the `Wakes` before the lock).
// Nothing is resumed inside a source's operation, and no lock is held while
// a worker is woken. Only a completion handler that ends with its wakes (a
// socket readiness report) may resume a waiter of its own thread at once:
// posting would cost the worker a turn of its scheduler, and with it a poll
// of the reactor, per wake.
//
// A wake only says "look again": the waiter takes from the source itself,
// under the source's mutex, on its own thread, and resumes the task with
// what it took (or links its nodes again when a wake was spurious, without
// resuming the task). Nothing is ever handed to a waiter that might be
// cancelled before it runs, so a cancelled or losing waiter loses nothing.
// Where a wake carries a token that only one waiter may use (a Notify
// permit, a free slot in a bounded channel), a waiter that leaves without
// using it passes it on to the next waiter (see `WaitNode::woken`).
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/error.hpp>

namespace rt {

using Clock = std::chrono::steady_clock;
template <typename T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

// A value slot for a result type, `void` included.
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class Waiter;
class DeadlineTimer;
class WorkerWaits;

// One waiter's link into one source. `prev`, `next`, `linked` and `woken` are
// guarded by the source's mutex; `armed` belongs to the waiting task.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waiter* waiter = nullptr;
  bool linked = false;
  // Set by the source when it woke this node: 0 not woken, else a
  // source-specific kind (e.g. "a permit was handed over").
  std::uint8_t woken = 0;
  // The node may be linked or hold an unused wake: disarm it before leaving.
  bool armed = false;
};

// The waiters a source claimed under its mutex; their resumptions are posted
// when this goes, which must be after the mutex is released:
//   Wakes wakes;                 // first: destroyed after the lock
//   std::lock_guard lock(mu);
//   list.wake_one(wakes);
class Wakes {
 public:
  enum class Mode {
    Post,
    // For a completion handler that does nothing after its wakes: a waiter
    // whose io_context this thread is running resumes here and now.
    RunHere,
  };
  explicit Wakes(Mode mode = Mode::Post) noexcept : mode_(mode) {}
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { post(); }

  void add(Waiter& w) noexcept;
  // Posts what was collected so far (the caller holds no source lock).
  void post() noexcept;

 private:
  Waiter* head_ = nullptr;
  Mode mode_;
};

// Wakes the waiter of a node that its source has just unlinked (under the
// source's mutex); marks the node `woken = kind`. Returns false when the
// waiter has been cancelled and will not look at the source again: the
// caller then offers the wake to another waiter.
bool wake_node(WaitNode& n, Wakes& wakes, std::uint8_t kind = 1) noexcept;

// Intrusive FIFO of waiting nodes, guarded by its owner's mutex.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(WaitNode& n) noexcept;
  void remove(WaitNode& n) noexcept;  // no-op when not linked
  // Wakes the first node whose waiter still waits; marks it `woken = kind`.
  // Returns false when no waiter took the wake.
  bool wake_one(Wakes& wakes, std::uint8_t kind = 1) noexcept;
  // Wakes every node; returns how many waiters took the wake.
  std::size_t wake_all(Wakes& wakes, std::uint8_t kind = 1) noexcept;

 private:
  WaitNode* pop_front() noexcept;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The suspension of one wait: the part of a `WaitOp` that does not depend
// on its sources. Used by the waiting task's thread only, except `claim`
// (any thread, under the mutex of a source the waiter is linked into) and
// the posting of a claimed wake (any thread, after that mutex).
class Waiter : private boost::asio::detail::scheduler_operation {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  enum State : int {
    kIdle,       // the waiter is running: polling, or about to
    kArming,     // the waiter is linking its nodes
    kWaiting,    // suspended; the first claim posts its resumption
    kWoken,      // claimed; a resumption is posted (or the waiter will look again)
    kCancelled,  // leaving without looking at its sources again
  };

  // Under a source's mutex: takes a wake for this waiter. False when the
  // waiter is cancelled. `post` is set when the caller must post the
  // resumption (after releasing the mutex; see Wakes).
  bool claim(bool& post) noexcept;

  // Runtime shutdown: claims a suspended wait so that nothing resumes it,
  // then destroys its handler (which unwinds the waiting frame).
  bool abandon() noexcept;
  void drop_handler() noexcept;

  // In the shared registry of suspended waits (a waiter not on a worker's
  // own thread, see wait.cpp): links guarded by the registry shard.
  Waiter* reg_prev = nullptr;
  Waiter* reg_next = nullptr;
  bool registered = false;
  void* context = nullptr;  // the execution context the waiter runs on

 protected:
  Waiter() noexcept;
  ~Waiter();

  // What the typed operation provides.
  struct Ops {
    void (*resume)(Waiter&);  // on the owner thread after a wake: poll again
    void (*cancel)(Waiter&);  // disarm and complete with operation_aborted
    void (*drop)(Waiter&);    // destroy the stored handler without calling it
  };

  // At the start of the wait, on the owner thread.
  void begin(const Ops* ops, boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot);
  // True when the task's cancellation was already requested.
  bool cancel_requested() const noexcept { return cancel_requested_; }
  // After the nodes were linked (state kArming): suspends. False when a
  // wake came meanwhile (state back to kIdle): poll again.
  bool suspend(std::optional<Clock::time_point> deadline);
  // Before the handler is called: the wait is over.
  void end() noexcept;
  void set_state(State s) noexcept { state_.store(s, std::memory_order_release); }
  // Posts a wake to itself (state kWoken): a wait that is ready at once
  // when the stack is already deep from such waits.
  void post_self() noexcept;

  static constexpr std::size_t kHandlerSize = 32;
  alignas(std::max_align_t) unsigned char handler_buf_[kHandlerSize];
  bool has_handler_ = false;

 private:
  friend class Wakes;
  friend class DeadlineTimer;
  friend class WorkerWaits;
  static void on_scheduled(void* owner, boost::asio::detail::scheduler_operation* base,
                           const boost::system::error_code&, std::size_t);
  void on_wake() noexcept;
  void on_cancel() noexcept;
  void on_timer() noexcept;
  void post_wake() noexcept;
  // Resumes a claimed waiter on this thread when this thread runs its
  // io_context and the stack is not already deep; false otherwise.
  bool run_here() noexcept;

  std::atomic<int> state_{kIdle};
  const Ops* ops_ = nullptr;
  bool cancel_requested_ = false;
  Waiter* next_wake_ = nullptr;  // in a Wakes chain
  void* scheduler_ = nullptr;    // the io_context's scheduler, or null: post through executor_
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_slot slot_;
  // The waits of the worker whose thread runs this waiter, looked up when
  // it first suspends; null when it runs elsewhere (a strand, a context of
  // several threads): it is then in the shared registry, and its deadline on
  // a timer of its own. Everything below is touched by that thread only.
  WorkerWaits* worker_ = nullptr;
  bool worker_known_ = false;
  std::uint8_t deadline_in_ = 0xFF;  // where the deadline is kept (see WorkerWaits)
  std::size_t book_index_ = static_cast<std::size_t>(-1);  // in the worker's set of suspended waits
  std::size_t deadline_index_ = 0;  // in the worker's heap of deadlines
  Waiter* deadline_prev_ = nullptr;  // in a run of deadlines
  Waiter* deadline_next_ = nullptr;
  Clock::time_point deadline_{};
  DeadlineTimer* timer_ = nullptr;
};

// Destroys the handlers of all waits suspended on `context` (called by the
// runtime after its threads have stopped and before the context is destroyed,
// so that coroutine frames blocked on rt primitives are freed).
void abandon_waits(void* context) noexcept;

// A wait that is ready at once completes inline (no queue hop) until this
// many such completions are nested on the thread; then it goes through the
// queue, so that a loop over ready waits does not deepen the stack.
bool enter_inline() noexcept;
void leave_inline() noexcept;

// Uniform in [0, n), from a per-thread generator.
std::size_t random_below(std::size_t n) noexcept;

// Throws the system_error that Asio uses for a cancelled operation.
[[noreturn]] void throw_cancelled();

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

// A value of `R` for the completion of a cancelled wait, which throws
// before anyone looks at it. A poller or source whose result has no cheap
// value of its own provides `cancelled_result()`.
template <typename R>
struct Placeholder {
  static R make() { return R(); }
};
template <typename T, typename E>
struct Placeholder<std::expected<T, E>> {
  static std::expected<T, E> make() { return std::expected<T, E>(std::unexpect, Placeholder<E>::make()); }
};
template <typename A, typename... Rest>
struct Placeholder<std::variant<A, Rest...>> {
  static std::variant<A, Rest...> make() {
    return std::variant<A, Rest...>(std::in_place_index<0>, Placeholder<A>::make());
  }
};

template <typename P>
typename P::result_type cancelled_result_of(P& p) {
  if constexpr (requires { p.cancelled_result(); }) {
    return p.cancelled_result();
  } else {
    return Placeholder<typename P::result_type>::make();
  }
}

// A wait on whatever a poller polls. A poller has `result_type`,
// `bind(Waiter&)` (points its nodes at the waiter), `poll()` (takes if
// ready), `arm()` (links its nodes; true when ready now), `disarm()` and
// `deadline()`.
//
// An Asio asynchronous operation: `co_await` starts it in the awaiting
// frame, with the task suspended. Awaited once. Cancellation (abort,
// timeout) throws operation_aborted and takes nothing.
template <typename Poller>
class WaitOp : public Waiter {
  struct Initiate {
    WaitOp* self;
    template <typename Handler>
    void operator()(Handler&& handler) const {
      self->start(std::forward<Handler>(handler));
    }
  };

 public:
  using result_type = typename Poller::result_type;
  using Signature = void(boost::system::error_code, result_type);

  explicit WaitOp(Poller poller) : poller_(std::move(poller)) {}
  // Only before it starts (a wait handed to rt::timeout).
  WaitOp(WaitOp&& o) : Waiter(), poller_(std::move(o.poller_)) {}
  WaitOp& operator=(WaitOp&&) = delete;
  ~WaitOp() {
    // The frame went while the wait was suspended (a runtime shutdown).
    poller_.disarm();
  }

  // Constrained, so that Asio's probes for other kinds of awaitables fail
  // quietly.
  template <typename Token>
  auto operator()(Token&& token)
      -> decltype(boost::asio::async_initiate<Token, Signature>(std::declval<Initiate>(), token)) {
    return boost::asio::async_initiate<Token, Signature>(Initiate{this}, token);
  }

  // For code that keeps the wait as a task (costs a coroutine frame).
  operator Task<result_type>() && { return as_task(std::move(poller_)); }

  Poller& poller() noexcept { return poller_; }

 private:
  static Task<result_type> as_task(Poller poller) { co_return co_await WaitOp(std::move(poller)); }

  template <typename Handler>
  void start(Handler&& h) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= kHandlerSize && alignof(H) <= alignof(std::max_align_t));
    bool cancelled = false;
    if constexpr (requires { h.get_cancellation_state(); }) {
      cancelled = h.get_cancellation_state().cancelled() != boost::asio::cancellation_type::none;
    }
    poller_.bind(*this);
    const bool inline_ok = !cancelled && enter_inline();
    if (inline_ok) {
      // Ready at once: the task goes on without anything being set up.
      if (auto r = poller_.poll()) {
        poller_.disarm();
        H handler(std::forward<Handler>(h));
        std::move(handler)(boost::system::error_code(), std::move(*r));  // *this may be gone after this
        leave_inline();
        return;
      }
    }
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h);
    ::new (static_cast<void*>(handler_buf_)) H(std::forward<Handler>(h));
    has_handler_ = true;
    static constexpr Ops ops{&resume_fn, &cancel_fn, &drop_fn<H>};
    invoke_ = &invoke_fn<H>;
    begin(&ops, std::move(ex), slot);
    if (cancelled) {
      cancel_fn(*this);
    } else if (!inline_ok) {
      post_self();
    } else {
      arm_and_run();  // may complete, which may end the frame holding *this
      leave_inline();
    }
  }

  // On the owner thread, after a poll found nothing.
  void arm_and_run() {
    set_state(kArming);
    if (!poller_.arm()) {
      if (suspend(poller_.deadline())) return;
    } else {
      set_state(kIdle);
    }
    run();
  }

  // On the owner thread: take if ready, else link and suspend.
  void run() {
    for (;;) {
      if (auto r = poller_.poll()) {
        complete(boost::system::error_code(), &*r);
        return;
      }
      set_state(kArming);
      if (poller_.arm()) {
        set_state(kIdle);
        continue;
      }
      if (suspend(poller_.deadline())) return;
    }
  }

  void complete(boost::system::error_code ec, result_type* r) {
    poller_.disarm();
    end();
    invoke_(*this, ec, r);  // *this may be gone after this
  }

  static void resume_fn(Waiter& w) { static_cast<WaitOp&>(w).run(); }
  static void cancel_fn(Waiter& w) {
    auto& self = static_cast<WaitOp&>(w);
    result_type placeholder = cancelled_result_of(self.poller_);
    self.complete(boost::asio::error::operation_aborted, &placeholder);
  }
  template <typename H>
  static void drop_fn(Waiter& w) {
    auto& self = static_cast<WaitOp&>(w);
    if (!self.has_handler_) return;
    self.has_handler_ = false;
    std::launder(reinterpret_cast<H*>(self.handler_buf_))->~H();
  }
  template <typename H>
  static void invoke_fn(WaitOp& self, boost::system::error_code ec, result_type* r) {
    H* p = std::launder(reinterpret_cast<H*>(self.handler_buf_));
    H handler(std::move(*p));
    p->~H();
    self.has_handler_ = false;
    std::move(handler)(ec, std::move(*r));
  }

  Poller poller_;
  void (*invoke_)(WaitOp&, boost::system::error_code, result_type*) = nullptr;
};

// The poller of a wait on one source.
template <typename Source>
struct SourcePoller {
  using result_type = typename Source::result_type;
  Source source;
  WaitNode node{};

  void bind(Waiter& w) noexcept { node.waiter = &w; }
  std::optional<result_type> poll() { return source.poll(node); }
  bool arm() { return source.arm(node); }
  void disarm() noexcept {
    if (node.armed) source.disarm(node);
  }
  std::optional<Clock::time_point> deadline() const { return deadline_of(source); }
  result_type cancelled_result() { return cancelled_result_of(source); }
};

template <typename Source>
using SourceWait = WaitOp<SourcePoller<Source>>;

// Waits on a single source (see select.hpp for the source interface).
template <typename Source>
SourceWait<Source> wait_for(Source source) {
  return SourceWait<Source>(SourcePoller<Source>{std::move(source)});
}

}  // namespace detail
}  // namespace rt
