#pragma once
// Tasks: `rt::spawn(coroutine) -> JoinHandle<T>`.
//
// Every task runs on one worker's io_context, run by one thread, so its
// resumptions never overlap, and cancellation is delivered there.
// `abort()` (on a JoinHandle or an AbortHandle) may be called from any thread,
// any number of times, also after the task ended (then it does nothing). It
// delivers terminal cancellation to the task: the wait it is in (or its next
// one) throws operation_aborted, the task unwinds, and its joiner gets
// JoinErrorKind::Cancelled. A task that ends with any other exception reports
// Panicked with the exception's text as the cause. Dropping a JoinHandle
// detaches the task; it keeps running.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

namespace boost::asio {
class io_context;
}

namespace rt {

class Runtime;

namespace detail {

class TaskCore;

// The next task number of the process (1, 2, ...).
std::uint64_t next_task_id() noexcept;

// Set once by a runtime shutdown before it destroys its io_context, under
// `mu`; whoever posts into the context checks it under the same lock.
struct ContextClosing {
  std::mutex mu;
  bool closed = false;
};
// The mark of `ctx` (made on first use).
std::shared_ptr<ContextClosing> closing_of(boost::asio::io_context& ctx);

// Told when a task ends (JoinSet).
class TaskListener {
 public:
  virtual ~TaskListener() = default;
  virtual void task_finished(const std::shared_ptr<TaskCore>& task) = 0;
};

// The state a task shares with its handles.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  virtual ~TaskCore() = default;

  void abort() noexcept;
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // Called once, on the task's executor (or by a runtime shutdown that drops
  // the task: `dropped`).
  void finish(std::exception_ptr e, bool dropped) noexcept;
  // Blocks the calling thread until the task ended (Runtime::block_on).
  void wait_blocking();

  std::mutex mu;
  WaitList joiners;
  std::condition_variable cv;
  bool done = false;          // under mu
  bool result_taken = false;  // under mu
  std::optional<JoinError> error;
  std::exception_ptr exception;
  std::weak_ptr<TaskListener> listener;  // set before launch

  // The task's executor and the signal bound to it. Owned by the task's
  // completion handler, so that they never outlive the io_context; handles
  // reach them through this weak reference while the task lives.
  struct AbortTarget {
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    // The io_context's "being torn down" mark: nothing is posted into a
    // context that a runtime shutdown is destroying.
    std::shared_ptr<ContextClosing> closing;
  };
  std::weak_ptr<AbortTarget> abort_target;  // set by launch, before the task is shared

  // Unique in the process; names the task in messages about its end.
  const std::uint64_t id = next_task_id();

 private:
  std::atomic<bool> finished_{false};
};

template <typename T>
class TaskState : public TaskCore {
 public:
  std::optional<Stored<T>> value;
};

// Starts `body` on `ctx` (on a strand of its own when `ctx` has several
// threads).
void launch(boost::asio::io_context& ctx, std::shared_ptr<TaskCore> core, Task<void> body);
// The io_context a task spawned from this thread goes to, in the runtime
// current on this thread (Runtime::context); throws std::logic_error when
// there is none.
boost::asio::io_context& current_context();
// The next io_context in turn of the runtime current on this thread; throws
// like current_context.
boost::asio::io_context& balanced_context();
// The io_context behind an executor of this program (every executor here is
// one of an io_context or of a strand on one).
boost::asio::io_context& context_of(const boost::asio::any_io_executor& executor);

template <typename T>
Task<void> run_body(std::shared_ptr<TaskState<T>> st, Task<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    st->value.emplace();
  } else {
    st->value.emplace(co_await std::move(body));
  }
}

// Moves the result out; under core.mu, with done == true.
template <typename T>
std::expected<T, JoinError> take_result(TaskState<T>& st) {
  if (st.result_taken) return std::unexpected(join_cancelled());
  st.result_taken = true;
  if (st.value) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*st.value);
    }
  }
  return std::unexpected(st.error ? *st.error : join_cancelled());
}

// An empty handle (no task) is ready at once with Closed.
template <typename T>
struct JoinSource {
  using result_type = std::expected<T, JoinError>;
  TaskState<T>* st;

  std::optional<result_type> poll(WaitNode& n) {
    if (!st) return result_type(std::unexpect, join_closed());
    std::lock_guard lock(st->mu);
    if (!st->done) return std::nullopt;
    st->joiners.remove(n);
    n.woken = 0;
    n.armed = false;
    return take_result(*st);
  }
  bool arm(WaitNode& n) {
    if (!st) return true;
    std::lock_guard lock(st->mu);
    if (st->done) return true;
    if (!n.linked) st->joiners.push_back(n);
    n.woken = 0;
    n.armed = true;
    return false;
  }
  void disarm(WaitNode& n) noexcept {
    if (!st) return;
    std::lock_guard lock(st->mu);
    st->joiners.remove(n);
    n.woken = 0;
    n.armed = false;
  }
};

}  // namespace detail

// Aborts a task without owning its result. Copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  void abort() const noexcept {
    if (core_) core_->abort();
  }
  bool is_finished() const noexcept { return !core_ || core_->is_finished(); }
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <typename T>
class JoinHandle {
 public:
  using value_type = T;
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // The task's value, or Cancelled / Panicked. Joins once. An empty handle
  // (default-made or moved-from) gives Closed.
  detail::SourceWait<detail::JoinSource<T>> join() { return detail::wait_for(join_source()); }
  void abort() const noexcept {
    if (st_) st_->abort();
  }
  AbortHandle abort_handle() const { return AbortHandle(st_); }
  bool is_finished() const noexcept { return !st_ || st_->is_finished(); }
  explicit operator bool() const noexcept { return st_ != nullptr; }
  // The task's number (0 for an empty handle).
  std::uint64_t id() const noexcept { return st_ ? st_->id : 0; }

  detail::JoinSource<T> join_source() noexcept { return {st_.get()}; }
  const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return st_; }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {
template <typename T>
JoinHandle<T> spawn_on(boost::asio::io_context& ctx, Task<T> body) {
  auto st = std::make_shared<TaskState<T>>();
  launch(ctx, st, run_body<T>(st, std::move(body)));
  return JoinHandle<T>(std::move(st));
}
}  // namespace detail

// Throws operation_aborted when the calling task is being cancelled. An
// operation that reports its failure as a value (an Asio wait cut short by
// the task's abort) then unwinds like every rt wait, instead of reading as
// a failure of the peer.
Task<void> unwind_if_cancelled();

// Spawns `body` as a task of the runtime current on this thread (a worker
// thread, or a thread inside Runtime::block_on).
template <typename T>
JoinHandle<T> spawn(Task<T> body) {
  return detail::spawn_on(detail::current_context(), std::move(body));
}

// Spawns `body` on the next worker in turn: for tasks that are many and
// independent (one per client), which would otherwise all stay on the
// spawning task's worker.
template <typename T>
JoinHandle<T> spawn_balanced(Task<T> body) {
  return detail::spawn_on(detail::balanced_context(), std::move(body));
}

// Spawns `body` on the worker that `executor` belongs to: a task that takes
// over an I/O object made for it (an accepted socket) runs where the object's
// completions arrive.
template <typename T>
JoinHandle<T> spawn_at(const boost::asio::any_io_executor& executor, Task<T> body) {
  return detail::spawn_on(detail::context_of(executor), std::move(body));
}

}  // namespace rt
