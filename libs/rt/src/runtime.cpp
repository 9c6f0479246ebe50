// The runtime: one io_context per worker thread, the blocking pool, shutdown.
#include "rt/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "context_mode.hpp"

namespace asio = boost::asio;

namespace rt {

namespace {

thread_local Runtime* tl_current = nullptr;
thread_local bool tl_worker = false;
// The context a worker thread runs; null on every other thread.
thread_local asio::io_context* tl_context = nullptr;

// An io_context whose services this runtime may shut down before it destroys
// any context: frames queued on one context may own sockets and timers of
// another, which must still exist when those frames unwind.
class WorkerContext : public asio::io_context {
 public:
  // One thread runs it: its own posts then skip the scheduler's lock and
  // wake nobody.
  WorkerContext() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

struct CurrentScope {
  Runtime* saved;
  explicit CurrentScope(Runtime* r) : saved(tl_current) { tl_current = r; }
  ~CurrentScope() { tl_current = saved; }
};

// Threads for blocking work, started on demand up to a limit. Its threads
// share this state, so a shutdown can stop waiting for a job that does not
// end: it then detaches them. When they all end in time it joins them, so
// that their thread-local state (OpenSSL's error queue and random generators,
// for one) is released before the caller goes on, perhaps to exit: a thread
// still exiting then would race the library's exit-time clean-up and leak.
struct BlockingPool {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t max_threads = 0;
  std::size_t threads = 0;  // alive
  std::size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> started;

  static void run(const std::shared_ptr<BlockingPool>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      self->work_cv.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
      --self->idle;
      if (self->stopping) break;
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --self->threads;
    self->exit_cv.notify_all();
  }

  static bool submit(const std::shared_ptr<BlockingPool>& self, std::move_only_function<void()> job) {
    std::unique_lock lock(self->mu);
    if (self->stopping) return false;
    self->jobs.push_back(std::move(job));
    if (self->jobs.size() > self->idle && self->threads < self->max_threads) {
      self->started.emplace_back([self] { run(self); });
      ++self->threads;
    } else {
      self->work_cv.notify_one();
    }
    return true;
  }

  static bool stop(const std::shared_ptr<BlockingPool>& self, std::chrono::nanoseconds limit) {
    std::deque<std::move_only_function<void()>> dropped;
    std::unique_lock lock(self->mu);
    self->stopping = true;
    dropped.swap(self->jobs);
    self->work_cv.notify_all();
    auto deadline = std::chrono::steady_clock::now() +
                    std::min(limit, std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
    bool all = self->exit_cv.wait_until(lock, deadline, [&] { return self->threads == 0; });
    std::vector<std::thread> started = std::move(self->started);
    lock.unlock();
    // All of them have left their loop when `all` holds: the joins are short.
    for (auto& thread : started) {
      if (all) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    dropped.clear();  // queued jobs never ran; dropping them closes their reply channels
    return all;
  }
};

}  // namespace

struct Runtime::Impl {
  // One per worker thread (one for block_on alone without workers); a task
  // runs on the context it was spawned on, for its whole life.
  std::vector<std::unique_ptr<WorkerContext>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  std::size_t worker_count = 0;
  std::atomic<std::size_t> next{0};
  bool stopped = false;

  void stop_workers() {
    guards.clear();
    for (auto& io : ios) io->stop();
    for (auto& t : workers) t.join();
    workers.clear();
  }
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads) : impl_(std::make_unique<Impl>()) {
  const std::size_t contexts = worker_threads ? worker_threads : 1;
  impl_->ios.reserve(contexts);
  for (std::size_t i = 0; i < contexts; ++i) {
    impl_->ios.push_back(std::make_unique<WorkerContext>());
    // Each context is run by one thread at a time: its executor orders a
    // task's resumptions without a strand.
    detail::mark_serial(*impl_->ios.back());
  }
  for (auto& io : impl_->ios) impl_->guards.emplace_back(io->get_executor());
  impl_->blocking->max_threads = blocking_threads ? blocking_threads : 1;
  impl_->worker_count = worker_threads;
  impl_->workers.reserve(worker_threads);
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      asio::io_context* io = impl_->ios[i].get();
      impl_->workers.emplace_back([this, io] {
        CurrentScope scope(this);
        tl_worker = true;
        tl_context = io;
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            LOG_ERROR("rt::runtime", "a handler failed: {}", e.what());
          } catch (...) {
            LOG_ERROR("rt::runtime", "a handler failed with an unknown exception");
          }
        }
      });
    }
  } catch (...) {
    // A thread that cannot start (std::system_error, e.g. EAGAIN): stop and
    // join the ones already running, so that no joinable thread is left to
    // end the process when the caller sees the exception.
    impl_->stop_workers();
    throw;
  }
}

Runtime::~Runtime() { shutdown_timeout(std::chrono::nanoseconds::max()); }

asio::io_context& Runtime::context() noexcept {
  if (tl_context && tl_current == this) return *tl_context;
  return balanced_context();
}

asio::io_context& Runtime::balanced_context() noexcept {
  const std::size_t n = impl_->ios.size();
  if (n == 1) return *impl_->ios.front();
  return *impl_->ios[impl_->next.fetch_add(1, std::memory_order_relaxed) % n];
}

asio::io_context& Runtime::worker_context(std::size_t i) noexcept { return *impl_->ios[i % impl_->ios.size()]; }

asio::any_io_executor Runtime::executor() { return context().get_executor(); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->worker_count; }

Runtime* Runtime::current() noexcept { return tl_current; }

bool Runtime::submit_blocking(std::move_only_function<void()> job) {
  return BlockingPool::submit(impl_->blocking, std::move(job));
}

void Runtime::wait(detail::TaskCore& core) {
  if (tl_worker) throw std::logic_error("rt: block_on called on a worker thread");
  CurrentScope scope(this);
  if (impl_->worker_count == 0) {
    auto& io = *impl_->ios.front();
    io.restart();
    while (!core.is_finished()) io.run_one();
  } else {
    core.wait_blocking();
  }
}

bool Runtime::shutdown_timeout(std::chrono::nanoseconds limit) {
  if (impl_->stopped) return true;
  impl_->stopped = true;
  impl_->stop_workers();
  bool all = BlockingPool::stop(impl_->blocking, limit);
  {
    CurrentScope scope(this);
    // From here on nothing is posted into any context: they are about to go.
    for (auto& io : impl_->ios) {
      auto closing = detail::closing_of(*io);
      std::lock_guard lock(closing->mu);
      closing->closed = true;
    }
    for (auto& io : impl_->ios) detail::abandon_waits(static_cast<asio::execution_context*>(io.get()));
    // Every context destroys its queued handlers and pending operations
    // before any context goes: tasks that have not ended unwind here and
    // report Cancelled, and a frame of one context may close a socket or a
    // timer of another, which must still be there. A context's reactor is
    // shut down before its scheduler, so an unwinding frame queues nothing
    // into a context that has finished its pass; the second pass is only a
    // guard for anything that still did.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& io : impl_->ios) io->shut_down();
    }
    impl_->ios.clear();
  }
  return all;
}

namespace detail {

asio::io_context& current_context() {
  if (!tl_current) throw std::logic_error("rt: no runtime on this thread");
  return tl_current->context();
}

asio::io_context& balanced_context() {
  if (!tl_current) throw std::logic_error("rt: no runtime on this thread");
  return tl_current->balanced_context();
}

asio::io_context& context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace detail
}  // namespace rt
