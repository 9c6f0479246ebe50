// The runtime: io_context, worker threads, blocking pool, shutdown.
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
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  std::size_t worker_count = 0;
  bool stopped = false;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads) : impl_(std::make_unique<Impl>()) {
  impl_->io = std::make_unique<asio::io_context>(worker_threads > 1 ? static_cast<int>(worker_threads) : 1);
  if (worker_threads <= 1) detail::mark_serial(*impl_->io);
  impl_->guard.emplace(impl_->io->get_executor());
  impl_->blocking->max_threads = blocking_threads ? blocking_threads : 1;
  impl_->worker_count = worker_threads;
  impl_->workers.reserve(worker_threads);
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      impl_->workers.emplace_back([this] {
        CurrentScope scope(this);
        tl_worker = true;
        for (;;) {
          try {
            impl_->io->run();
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
    impl_->guard.reset();
    impl_->io->stop();
    for (auto& t : impl_->workers) t.join();
    impl_->workers.clear();
    throw;
  }
}

Runtime::~Runtime() { shutdown_timeout(std::chrono::nanoseconds::max()); }

asio::io_context& Runtime::context() noexcept { return *impl_->io; }

asio::any_io_executor Runtime::executor() const { return impl_->io->get_executor(); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->worker_count; }

Runtime* Runtime::current() noexcept { return tl_current; }

bool Runtime::submit_blocking(std::move_only_function<void()> job) {
  return BlockingPool::submit(impl_->blocking, std::move(job));
}

void Runtime::wait(detail::TaskCore& core) {
  if (tl_worker) throw std::logic_error("rt: block_on called on a worker thread");
  CurrentScope scope(this);
  if (impl_->worker_count == 0) {
    impl_->io->restart();
    while (!core.is_finished()) impl_->io->run_one();
  } else {
    core.wait_blocking();
  }
}

bool Runtime::shutdown_timeout(std::chrono::nanoseconds limit) {
  if (impl_->stopped) return true;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io->stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  bool all = BlockingPool::stop(impl_->blocking, limit);
  {
    CurrentScope scope(this);
    // From here on nothing is posted into the context: it is about to go.
    {
      auto closing = detail::closing_of(*impl_->io);
      std::lock_guard lock(closing->mu);
      closing->closed = true;
    }
    detail::abandon_waits(static_cast<asio::execution_context*>(impl_->io.get()));
    // Destroys every handler still queued: tasks that have not ended unwind
    // here and report Cancelled.
    impl_->io.reset();
  }
  return all;
}

namespace detail {

asio::io_context& current_context() {
  if (!tl_current) throw std::logic_error("rt: no runtime on this thread");
  return tl_current->context();
}

}  // namespace detail
}  // namespace rt
