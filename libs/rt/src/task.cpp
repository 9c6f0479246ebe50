// Task launch, completion and abort.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "context_mode.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace asio = boost::asio;

namespace rt {

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<void> unwind_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
}

namespace detail {

namespace {

std::optional<std::string> message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::nullopt;
  }
}

// The task's completion handler. Destroyed without being called when a
// runtime shutdown drops the task: the joiner then sees Cancelled.
class Completion {
 public:
  Completion(std::shared_ptr<TaskCore> core, std::shared_ptr<TaskCore::AbortTarget> target)
      : core_(std::move(core)), target_(std::move(target)) {}
  Completion(Completion&& o) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (core_) core_->finish(nullptr, true);
  }
  void operator()(std::exception_ptr e) {
    auto core = std::move(core_);
    core->finish(std::move(e), false);
    target_.reset();
  }

 private:
  std::shared_ptr<TaskCore> core_;
  std::shared_ptr<TaskCore::AbortTarget> target_;
};

}  // namespace

void TaskCore::finish(std::exception_ptr e, bool dropped) noexcept {
  std::optional<JoinError> err;
  if (dropped) {
    err = join_cancelled();
    e = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  } else if (e) {
    if (is_cancellation(e)) {
      err = join_cancelled();
    } else {
      auto msg = message_of(e);
      err = join_panicked(msg ? msg->c_str() : nullptr);
    }
  }
  {
    Wakes wakes;
    std::lock_guard lock(mu);
    error = std::move(err);
    exception = std::move(e);
    done = true;
    finished_.store(true, std::memory_order_release);
    joiners.wake_all(wakes);
    cv.notify_all();
  }
  if (auto l = listener.lock()) l->task_finished(shared_from_this());
}

void TaskCore::abort() noexcept {
  if (is_finished()) return;
  auto target = abort_target.lock();
  if (!target) return;
  // Emitted on the task's own executor: the cancellation slot is not
  // thread-safe and the task's code runs only there. A context being torn
  // down drops its tasks anyway (and is no place to post to: frames that
  // unwind there abort their children).
  auto closing = target->closing;
  std::lock_guard lock(closing->mu);
  if (closing->closed) return;
  auto ex = target->executor;
  asio::post(ex, [self = shared_from_this(), target = std::move(target)] {
    if (!self->is_finished()) target->signal.emit(asio::cancellation_type::terminal);
  });
}

namespace {

// Holds a context's closing mark for the context's lifetime.
class ClosingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ClosingService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), mark(std::make_shared<ContextClosing>()) {}
  // Set once, before any task is launched on the context.
  bool serial = false;
  // The context is being destroyed (services shut down in reverse order of
  // creation, so before the scheduler destroys its queued handlers).
  void shutdown() override {
    std::lock_guard lock(mark->mu);
    mark->closed = true;
  }
  std::shared_ptr<ContextClosing> mark;
};

asio::execution_context::id ClosingService::id;

}  // namespace

std::shared_ptr<ContextClosing> closing_of(asio::io_context& ctx) {
  return asio::use_service<ClosingService>(ctx).mark;
}

void mark_serial(asio::io_context& ctx) { asio::use_service<ClosingService>(ctx).serial = true; }

bool is_serial(asio::io_context& ctx) { return asio::use_service<ClosingService>(ctx).serial; }

void TaskCore::wait_blocking() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void launch(asio::io_context& ctx, std::shared_ptr<TaskCore> core, Task<void> body) {
  asio::any_io_executor strand =
      is_serial(ctx) ? asio::any_io_executor(ctx.get_executor()) : asio::any_io_executor(asio::make_strand(ctx));
  auto target = std::make_shared<TaskCore::AbortTarget>();
  target->executor = strand;
  target->closing = closing_of(ctx);
  core->abort_target = target;
  auto slot = target->signal.slot();
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(
                     slot, asio::bind_executor(strand, Completion(std::move(core), std::move(target)))));
}

}  // namespace detail
}  // namespace rt
