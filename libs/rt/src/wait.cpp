// Waiters, wait lists, wakes and the registry of suspended waits.
#include "rt/detail/wait.hpp"

#include "context_mode.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

bool wake_node(WaitNode& n, Wakes& wakes, std::uint8_t kind) noexcept {
  bool post = false;
  if (!n.waiter->claim(post)) return false;
  n.woken = kind;
  if (post) wakes.add(*n.waiter);
  return true;
}

bool WaitList::wake_one(Wakes& wakes, std::uint8_t kind) noexcept {
  while (WaitNode* n = pop_front()) {
    if (wake_node(*n, wakes, kind)) return true;
  }
  return false;
}

std::size_t WaitList::wake_all(Wakes& wakes, std::uint8_t kind) noexcept {
  std::size_t taken = 0;
  while (WaitNode* n = pop_front()) {
    if (wake_node(*n, wakes, kind)) ++taken;
  }
  return taken;
}

// ---- Wakes ----------------------------------------------------------------

// A claimed waiter cannot resume before its wake is posted: nothing else
// moves it out of kWoken, so it stays in place until then.
void Wakes::add(Waiter& w) noexcept {
  w.next_wake_ = head_;
  head_ = &w;
}

void Wakes::post() noexcept {
  while (Waiter* w = head_) {
    head_ = w->next_wake_;
    w->next_wake_ = nullptr;
    if (mode_ == Mode::RunHere && w->run_here()) continue;
    w->post_wake();
  }
}

// ---- Registry of suspended waits ------------------------------------------
//
// A suspended wait owns its completion handler, and the handler owns the
// coroutine frame that holds the wait: a cycle nothing else refers to. When a
// runtime stops with tasks still waiting on rt primitives, the runtime breaks
// those cycles by destroying the handlers (which unwinds the frames), the same
// way Asio's own services destroy pending operations at shutdown.
//
// A wait on a runtime worker (nearly all of them) is kept in its worker's own
// set (WorkerWaits, below), which only that worker's thread touches: no lock
// and no line shared with other workers. This shared registry, sharded and
// locked, holds the others: waits on a strand, or on a context that several
// threads run, whose resumption may come on any of them.

namespace {

struct Shard {
  std::mutex mu;
  Waiter* head = nullptr;
};

constexpr std::size_t kShards = 32;
std::array<Shard, kShards>& shards() {
  static std::array<Shard, kShards> s;
  return s;
}

Shard& shard_of(const Waiter* w) {
  auto v = reinterpret_cast<std::uintptr_t>(w);
  return shards()[(v >> 6) % kShards];
}

void registry_add(Waiter* w) {
  Shard& s = shard_of(w);
  std::lock_guard lock(s.mu);
  w->reg_prev = nullptr;
  w->reg_next = s.head;
  if (s.head) s.head->reg_prev = w;
  s.head = w;
  w->registered = true;
}

void unlink_locked(Shard& s, Waiter* w) {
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

void registry_remove(Waiter* w) {
  Shard& s = shard_of(w);
  std::lock_guard lock(s.mu);
  unlink_locked(s, w);
}

}  // namespace

// ---- DeadlineTimer --------------------------------------------------------

// Wakes a waiter at a deadline. Created on the waiting task's executor and
// only touched there; the timer's handler may outlive the waiter, so it
// reaches it through a shared block the waiter clears when it goes.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(const asio::any_io_executor& ex) : timer_(ex), ctl_(std::make_shared<Ctl>()) {}
  ~DeadlineTimer() { ctl_->waiter = nullptr; }

  // Left running after the wait ends: the next wait usually has the same
  // deadline (an interval's next tick), and a stray expiry is ignored.
  void arm(Clock::time_point deadline, Waiter* w) {
    ctl_->waiter = w;
    if (pending_ && deadline == armed_for_) return;
    timer_.expires_at(deadline);
    armed_for_ = deadline;
    pending_ = true;
    std::uint64_t gen = ++generation_;
    timer_.async_wait([ctl = ctl_, self = this, gen](const error_code& ec) {
      if (!ctl->waiter) return;  // the waiter and this timer are gone
      if (self->generation_ == gen) self->pending_ = false;
      if (!ec) ctl->waiter->on_timer();
    });
  }

 private:
  struct Ctl {
    Waiter* waiter = nullptr;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Ctl> ctl_;
  Clock::time_point armed_for_{};
  std::uint64_t generation_ = 0;
  bool pending_ = false;
};

// ---- WorkerWaits ----------------------------------------------------------

// The suspended waits of one context that one thread runs (every runtime
// worker), and their deadlines. Touched only by that thread, and at runtime
// shutdown by the runtime once that thread has stopped: no lock.
//
// The set of suspended waits is read only at shutdown; a waiter keeps its
// index in it, and taking one out moves the last one (the latest to suspend,
// most likely still in the cache) into its place.
//
// Deadlines share one Asio timer armed for the earliest; a wait adds its
// deadline and takes it out again without a system call: the timer is set
// again only when a deadline comes before the one it is set for, and when it
// fires for nothing (the wait it was set for is over) it moves on to the
// earliest left. At a few thousand waits most deadlines belong to waits that
// stay long (clients queued with a long limit), and waits with one limit
// length start, and so expire, in order: deadlines are kept in a few runs,
// each a list in deadline order, and a deadline joins the run whose last
// deadline is the latest not after it. Adding one and taking it out then
// touch only its neighbours in the run, not a path of other (cold) waiters
// through a heap. A deadline that fits no run, with every run taken, goes to
// a heap.
class WorkerWaits : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
  static constexpr std::uint8_t kRuns = 8;
  // Waiter::deadline_in_: a run's number, or one of these.
  static constexpr std::uint8_t kInHeap = 0xFE;
  static constexpr std::uint8_t kNowhere = 0xFF;

  explicit WorkerWaits(asio::execution_context& ctx)
      : asio::execution_context::service(ctx) {
    suspended_.reserve(64);
  }

  // The waits of the context the calling thread runs, when `ctx` is that
  // context and one thread runs it; null otherwise.
  static WorkerWaits* of(asio::io_context& ctx);

  void book(Waiter& w) {
    if (closed_ || w.book_index_ != kNoIndex) return;
    suspended_.push_back(&w);
    w.book_index_ = suspended_.size() - 1;
  }

  void unbook(Waiter& w) noexcept {
    const std::size_t i = w.book_index_;
    if (i == kNoIndex) return;
    w.book_index_ = kNoIndex;
    Waiter* last = suspended_.back();
    suspended_.pop_back();
    if (last == &w) return;
    suspended_[i] = last;
    last->book_index_ = i;
  }

  // Runtime shutdown, the worker stopped: takes every suspended wait out
  // and claims those that nothing has woken (see Waiter::abandon).
  void abandon_all(std::vector<Waiter*>& claimed) {
    for (Waiter* w : suspended_) {
      w->book_index_ = kNoIndex;
      if (w->abandon()) claimed.push_back(w);
    }
    suspended_.clear();
  }

  void add_deadline(Waiter& w, Clock::time_point at) {
    if (closed_) return;
    if (w.deadline_in_ != kNowhere) {
      if (w.deadline_ == at) return;
      remove_deadline(w);
    }
    w.deadline_ = at;
    Run* fit = nullptr;
    Run* unused = nullptr;
    for (Run& r : runs_) {
      if (!r.tail) {
        if (!unused) unused = &r;
      } else if (r.last <= at && (!fit || fit->last < r.last)) {
        fit = &r;
      }
    }
    if (!fit) fit = unused;
    if (fit) {
      append(*fit, w);
    } else {
      w.deadline_in_ = kInHeap;
      w.deadline_index_ = heap_.size();
      heap_.push_back(&w);
      sift_up(w.deadline_index_);
    }
    arm(at);
  }

  void remove_deadline(Waiter& w) noexcept {
    const std::uint8_t in = w.deadline_in_;
    if (in == kNowhere) return;
    w.deadline_in_ = kNowhere;
    if (in == kInHeap) {
      remove_from_heap(w);
    } else {
      unlink(runs_[in], w);
    }
  }

 private:
  struct Run {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    Clock::time_point last{};  // the tail's deadline: choosing a run reads no waiter
  };

  void shutdown() override;

  void append(Run& r, Waiter& w) noexcept {
    w.deadline_in_ = static_cast<std::uint8_t>(&r - runs_.data());
    w.deadline_prev_ = r.tail;
    w.deadline_next_ = nullptr;
    if (r.tail) {
      r.tail->deadline_next_ = &w;
    } else {
      r.head = &w;
    }
    r.tail = &w;
    r.last = w.deadline_;
  }

  void unlink(Run& r, Waiter& w) noexcept {
    Waiter* prev = w.deadline_prev_;
    Waiter* next = w.deadline_next_;
    if (prev) {
      prev->deadline_next_ = next;
    } else {
      r.head = next;
    }
    if (next) {
      next->deadline_prev_ = prev;
    } else {
      r.tail = prev;
      if (prev) r.last = prev->deadline_;
    }
    w.deadline_prev_ = w.deadline_next_ = nullptr;
  }

  void remove_from_heap(Waiter& w) noexcept {
    const std::size_t i = w.deadline_index_;
    Waiter* last = heap_.back();
    heap_.pop_back();
    if (last == &w) return;
    heap_[i] = last;
    last->deadline_index_ = i;
    sift_down(i);
    sift_up(last->deadline_index_);
  }

  bool before(std::size_t a, std::size_t b) const noexcept { return heap_[a]->deadline_ < heap_[b]->deadline_; }
  void swap_at(std::size_t a, std::size_t b) noexcept {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->deadline_index_ = a;
    heap_[b]->deadline_index_ = b;
  }
  void sift_up(std::size_t i) noexcept {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(i, parent)) break;
      swap_at(i, parent);
      i = parent;
    }
  }
  void sift_down(std::size_t i) noexcept {
    for (;;) {
      const std::size_t l = 2 * i + 1;
      const std::size_t r = l + 1;
      std::size_t m = i;
      if (l < heap_.size() && before(l, m)) m = l;
      if (r < heap_.size() && before(r, m)) m = r;
      if (m == i) break;
      swap_at(i, m);
      i = m;
    }
  }

  // The waiter with the earliest deadline, or null.
  Waiter* earliest() const noexcept {
    Waiter* first = heap_.empty() ? nullptr : heap_.front();
    for (const Run& r : runs_) {
      if (r.head && (!first || r.head->deadline_ < first->deadline_)) first = r.head;
    }
    return first;
  }

  // While any deadline is kept, the timer is pending for one not after the
  // earliest of them.
  void arm(Clock::time_point at) {
    if (closed_) return;
    if (pending_ && armed_for_ <= at) return;  // it fires in time, and looks again then
    // Made with the first deadline: a timer brings the context a reactor,
    // which its scheduler then polls on every turn.
    if (!timer_) timer_.emplace(static_cast<asio::io_context&>(context()));
    timer_->expires_at(at);  // a wait still pending completes as stale
    armed_for_ = at;
    pending_ = true;
    const std::uint64_t gen = ++generation_;
    timer_->async_wait([this, gen](const error_code&) {
      if (gen != generation_) return;
      pending_ = false;
      expire();
    });
  }

  void expire() {
    const Clock::time_point now = Clock::now();
    // Taken out before it is told: a waiter may complete at once and start
    // another wait, which adds a deadline here.
    Waiter* w = earliest();
    while (w && w->deadline_ <= now) {
      remove_deadline(*w);
      w->on_timer();
      w = earliest();
    }
    if (w) arm(w->deadline_);
  }

  std::vector<Waiter*> suspended_;
  std::array<Run, kRuns> runs_{};
  std::vector<Waiter*> heap_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armed_for_{};
  std::uint64_t generation_ = 0;
  bool pending_ = false;
  bool closed_ = false;
};

asio::execution_context::id WorkerWaits::id;

namespace {

// Bumped when any context's WorkerWaits goes: a thread's cached one is then
// looked up again.
std::atomic<std::uint64_t> g_worker_waits_epoch{1};

struct CachedWorkerWaits {
  asio::io_context* ctx = nullptr;
  std::uint64_t epoch = 0;
  WorkerWaits* waits = nullptr;
};
thread_local CachedWorkerWaits t_worker_waits;

}  // namespace

// Context shutdown, after abandon_waits: what is left (waits woken but not
// yet resumed, whose queued resumptions the scheduler drops next) is only
// forgotten, so that a waiter that goes later touches nothing here.
void WorkerWaits::shutdown() {
  g_worker_waits_epoch.fetch_add(1, std::memory_order_acq_rel);
  closed_ = true;
  for (Waiter* w : suspended_) w->book_index_ = kNoIndex;
  suspended_.clear();
  for (Waiter* w : heap_) w->deadline_in_ = kNowhere;
  heap_.clear();
  for (Run& r : runs_) {
    for (Waiter* w = r.head; w; w = w->deadline_next_) w->deadline_in_ = kNowhere;
    r = Run{};
  }
  // The timer's service came after this one, so it goes first when the
  // context is destroyed: the timer goes now, while its service is still there.
  timer_.reset();
}

WorkerWaits* WorkerWaits::of(asio::io_context& ctx) {
  const std::uint64_t epoch = g_worker_waits_epoch.load(std::memory_order_acquire);
  if (t_worker_waits.ctx == &ctx && t_worker_waits.epoch == epoch) return t_worker_waits.waits;
  WorkerWaits* w = nullptr;
  // Only a context one thread runs, and only from inside its run: then all
  // its waits, their ends and its timer's handler are on this thread.
  if (is_serial(ctx) && ctx.get_executor().running_in_this_thread()) w = &asio::use_service<WorkerWaits>(ctx);
  t_worker_waits = CachedWorkerWaits{&ctx, epoch, w};
  return w;
}

void abandon_waits(void* context) noexcept {
  std::vector<Waiter*> claimed;
  auto& ctx = *static_cast<asio::execution_context*>(context);
  if (asio::has_service<WorkerWaits>(ctx)) asio::use_service<WorkerWaits>(ctx).abandon_all(claimed);
  for (Shard& s : shards()) {
    std::lock_guard lock(s.mu);
    for (Waiter* w = s.head; w;) {
      Waiter* next = w->reg_next;
      if (w->context == context) {
        unlink_locked(s, w);
        if (w->abandon()) claimed.push_back(w);
      }
      w = next;
    }
  }
  // A claimed waiter stays alive until its handler goes: the handler owns
  // the frame that holds it. Destroying the handler schedules the unwinding
  // of its coroutine on the (stopped) context; done outside the shard locks.
  for (Waiter* w : claimed) w->drop_handler();
}

// ---- Waiter ---------------------------------------------------------------

Waiter::Waiter() noexcept : asio::detail::scheduler_operation(&Waiter::on_scheduled) {}

Waiter::~Waiter() {
  if (book_index_ != WorkerWaits::kNoIndex) worker_->unbook(*this);
  if (deadline_in_ != WorkerWaits::kNowhere) worker_->remove_deadline(*this);
  delete timer_;
  if (registered) registry_remove(this);
}

bool Waiter::claim(bool& post) noexcept {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    switch (s) {
      case kIdle:  // running: it polls or arms again before it suspends
      case kWoken:
        return true;
      case kArming:
        if (state_.compare_exchange_weak(s, kWoken, std::memory_order_acq_rel)) return true;
        break;
      case kWaiting:
        if (state_.compare_exchange_weak(s, kWoken, std::memory_order_acq_rel)) {
          post = true;
          return true;
        }
        break;
      default:  // kCancelled
        return false;
    }
  }
}

bool Waiter::abandon() noexcept {
  int s = kWaiting;
  return state_.compare_exchange_strong(s, kCancelled, std::memory_order_acq_rel);
}

void Waiter::drop_handler() noexcept {
  if (has_handler_) ops_->drop(*this);
}

void Waiter::begin(const Ops* ops, asio::any_io_executor executor, asio::cancellation_slot slot) {
  ops_ = ops;
  executor_ = std::move(executor);
  context = &asio::query(executor_, asio::execution::context_as<asio::execution_context&>);
  // A task on an io_context of its own (every runtime worker) is woken
  // through this object itself, queued on the context's scheduler: no
  // allocation, and the same queue as a deferred handler.
  if (auto* io = executor_.target<asio::io_context::executor_type>()) {
    scheduler_ = &asio::use_service<asio::detail::io_context_impl>(io->context());
  }
  slot_ = slot;
  // Cancellation is emitted on the waiter's own executor, never during a
  // claim on another thread.
  if (slot_.is_connected()) {
    slot_.assign([this](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) on_cancel();
    });
  }
}

bool Waiter::suspend(std::optional<Clock::time_point> deadline) {
  if (!worker_known_) {
    worker_known_ = true;
    if (auto* io = executor_.target<asio::io_context::executor_type>()) worker_ = WorkerWaits::of(io->context());
  }
  if (deadline) {
    if (worker_) {
      worker_->add_deadline(*this, *deadline);
    } else {
      if (!timer_) timer_ = new DeadlineTimer(executor_);
      timer_->arm(*deadline, this);
    }
  }
  // Booked before the wait is published: once it is, a wake on another
  // thread may resume the waiter, which takes it out again.
  if (worker_) {
    worker_->book(*this);
  } else if (!registered) {
    registry_add(this);
  }
  int s = kArming;
  if (state_.compare_exchange_strong(s, kWaiting, std::memory_order_acq_rel)) return true;
  state_.store(kIdle, std::memory_order_release);  // woken while arming
  return false;
}

void Waiter::end() noexcept {
  if (book_index_ != WorkerWaits::kNoIndex) worker_->unbook(*this);
  if (deadline_in_ != WorkerWaits::kNowhere) worker_->remove_deadline(*this);
  if (slot_.is_connected()) slot_.clear();
  if (registered) registry_remove(this);
  context = nullptr;
}

void Waiter::post_self() noexcept {
  state_.store(kWoken, std::memory_order_release);
  post_wake();
}

void Waiter::post_wake() noexcept {
  if (scheduler_) {
    static_cast<asio::detail::scheduler*>(scheduler_)->post_immediate_completion(this, true);
    return;
  }
  // Another kind of executor (a strand): through a handler of its own,
  // which drops the wait's handler if it is destroyed unrun.
  struct Resume {
    Waiter* w;
    explicit Resume(Waiter* waiter) : w(waiter) {}
    Resume(Resume&& o) noexcept : w(std::exchange(o.w, nullptr)) {}
    Resume& operator=(Resume&&) = delete;
    ~Resume() {
      if (w) w->drop_handler();
    }
    void operator()() { std::exchange(w, nullptr)->on_wake(); }
  };
  // A copy: once queued, the waiter may run and be gone while defer
  // still uses the executor it was given.
  asio::any_io_executor ex = executor_;
  asio::defer(ex, Resume(this));
}

bool Waiter::run_here() noexcept {
  if (scheduler_ == nullptr || !static_cast<asio::detail::scheduler*>(scheduler_)->can_dispatch()) return false;
  if (!enter_inline()) return false;
  on_wake();  // may end the wait and free this waiter
  leave_inline();
  return true;
}

void Waiter::on_scheduled(void* owner, asio::detail::scheduler_operation* base, const error_code&, std::size_t) {
  auto* w = static_cast<Waiter*>(base);
  if (owner) {
    w->on_wake();
  } else {
    w->drop_handler();  // the context is being destroyed
  }
}

void Waiter::on_wake() noexcept {
  if (cancel_requested_) {
    state_.store(kCancelled, std::memory_order_release);
    ops_->cancel(*this);
    return;
  }
  state_.store(kIdle, std::memory_order_release);
  ops_->resume(*this);
}

void Waiter::on_cancel() noexcept {
  int s = kWaiting;
  if (state_.compare_exchange_strong(s, kCancelled, std::memory_order_acq_rel)) {
    ops_->cancel(*this);
  } else {
    // A wake is on its way; it completes the wait as cancelled.
    cancel_requested_ = true;
  }
}

void Waiter::on_timer() noexcept {
  int s = kWaiting;
  if (state_.compare_exchange_strong(s, kWoken, std::memory_order_acq_rel)) on_wake();
}

namespace {
constexpr int kMaxInline = 16;
thread_local int t_inline_depth = 0;
}  // namespace

bool enter_inline() noexcept {
  if (t_inline_depth >= kMaxInline) return false;
  ++t_inline_depth;
  return true;
}

void leave_inline() noexcept { --t_inline_depth; }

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
