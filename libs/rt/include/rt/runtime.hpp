#pragma once
// The runtime: N worker threads, each running an io_context of its own, plus
// a pool of threads for blocking work (rt::spawn_blocking).
//
//   rt::Runtime runtime(4);
//   int v = runtime.block_on(main_task());     // runs a task to completion
//   runtime.shutdown_timeout(std::chrono::seconds(15));
//
// Threading model: tasks are Asio C++20 coroutines. A task stays on the
// worker (the io_context) it was spawned on for its whole life, so its code
// never runs on two threads at once and needs no strand; wakes from other
// workers are posted to its context. A task spawned on a worker goes to that
// worker; one spawned from any other thread, or with `spawn_balanced`, goes
// to the next worker in turn. I/O objects belong to the context of the task
// that made them; a task that adopts one made elsewhere (an accepted socket,
// a pooled backend) moves it to its own context, or each of its completions
// crosses threads twice. Shared state between tasks lives in rt primitives
// or under a mutex that is never held across a co_await. With zero worker
// threads the runtime only runs inside block_on, on the calling thread.
//
// Shutdown (shutdown_timeout, or the destructor) stops the worker threads,
// destroys every task that has not ended on any context before it destroys
// the first context (their frames unwind, their joiners
// see Cancelled), and waits at most the given time for blocking work that is
// already running; threads still busy after that are left behind.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "rt/task.hpp"

namespace rt {

class Runtime {
 public:
  // `worker_threads` may be 0 (tasks then run only inside block_on).
  // `blocking_threads` is the most threads spawn_blocking starts (on demand).
  // Throws std::system_error when a worker thread cannot be started; the
  // threads started before it are stopped and joined first.
  explicit Runtime(std::size_t worker_threads, std::size_t blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context a task spawned from the calling thread goes to: the
  // worker's own on a worker thread of this runtime, else the next in turn.
  boost::asio::io_context& context() noexcept;
  // The next context in turn, whatever the calling thread.
  boost::asio::io_context& balanced_context() noexcept;
  // The context of worker `i` (0 <= i < worker_threads(); with no worker
  // threads, the one context block_on runs): for work that has one task on
  // every worker.
  boost::asio::io_context& worker_context(std::size_t i) noexcept;
  boost::asio::any_io_executor executor();
  std::size_t worker_threads() const noexcept;

  template <typename T>
  JoinHandle<T> spawn(Task<T> body) {
    return detail::spawn_on(context(), std::move(body));
  }

  // Spawns `body` and blocks the calling thread (which must not be a worker
  // thread) until it ends; returns its value or rethrows its exception
  // (operation_aborted when it was cancelled).
  template <typename T>
  T block_on(Task<T> body) {
    auto h = spawn(std::move(body));
    wait(*h.state());
    auto& st = *h.state();
    std::unique_lock lock(st.mu);
    st.result_taken = true;
    if (!st.value) {
      std::exception_ptr e = st.exception;
      lock.unlock();
      std::rethrow_exception(e);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*st.value);
  }

  // The same for an rt wait (`handle.join()`, `rx.recv()`).
  template <typename Poller>
  typename detail::WaitOp<Poller>::result_type block_on(detail::WaitOp<Poller> wait) {
    return block_on(Task<typename detail::WaitOp<Poller>::result_type>(std::move(wait)));
  }

  // Stops the runtime (see above). Returns false when blocking work was still
  // running at the time limit. Must not be called from a worker thread; later
  // calls do nothing and return true.
  bool shutdown_timeout(std::chrono::nanoseconds limit);

  // The runtime whose worker thread (or block_on) this is, or null.
  static Runtime* current() noexcept;

  // For spawn_blocking: queues `job` on the blocking pool. Returns false (and
  // drops the job) when the runtime is shutting down.
  bool submit_blocking(std::move_only_function<void()> job);

 private:
  void wait(detail::TaskCore& core);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt
