#pragma once
// A one-shot cancellation for a connection attempt, so that the owner of
// the attempt (the instance's map of attempts) can stop it from outside
// while the attempt runs on a task of its own.
//
//   auto [handle, receiver] = AbortHandle::create();
//   attempts.insert(id, std::move(handle));            // the owner's end
//   auto r = co_await abortable(std::move(receiver), establish(...));
//   if (!r) { /* Aborted */ }
//
// `abort()` finishes the wrapped operation with `Aborted` at its next
// suspension (or before it starts, when it has not started yet); the
// operation is dropped, closing whatever it holds. Dropping the handle
// without aborting lets the operation run to its end.
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "rt/task.hpp"

namespace servers_pool::futures_util::abort {

struct Aborted {
  friend bool operator==(const Aborted&, const Aborted&) = default;
};

namespace detail {
struct AbortState {
  std::mutex mu;
  bool aborted = false;  // under mu
  rt::AbortHandle task;  // under mu; the task running the operation
};
}  // namespace detail

class AbortReceiver;

class AbortHandle {
 public:
  // A fresh handle and its receiver.
  static std::pair<AbortHandle, AbortReceiver> create();

  AbortHandle(AbortHandle&&) noexcept = default;
  AbortHandle& operator=(AbortHandle&&) noexcept = default;
  AbortHandle(const AbortHandle&) = delete;
  AbortHandle& operator=(const AbortHandle&) = delete;

  // Sends the signal. Any thread; later calls do nothing.
  void abort() const;

 private:
  explicit AbortHandle(std::shared_ptr<detail::AbortState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AbortState> state_;
};

class AbortReceiver {
 public:
  AbortReceiver(AbortReceiver&&) noexcept = default;
  AbortReceiver& operator=(AbortReceiver&&) noexcept = default;

 private:
  friend class AbortHandle;
  template <typename T>
  friend rt::Task<std::expected<T, Aborted>> abortable(AbortReceiver receiver, rt::Task<T> operation);
  explicit AbortReceiver(std::shared_ptr<detail::AbortState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AbortState> state_;
};

namespace detail {
// Aborts the operation's task when the waiting task itself unwinds.
struct AbortOnUnwind {
  rt::AbortHandle task;
  bool armed = true;
  ~AbortOnUnwind() {
    if (armed) task.abort();
  }
};
}  // namespace detail

// Runs `operation` (as a task of its own, on the current runtime) until it
// ends or the signal of `receiver` arrives. The operation's exceptions other
// than its cancellation come back as std::runtime_error.
template <typename T>
rt::Task<std::expected<T, Aborted>> abortable(AbortReceiver receiver, rt::Task<T> operation) {
  auto state = std::move(receiver.state_);
  rt::JoinHandle<T> running;
  {
    std::lock_guard lock(state->mu);
    if (state->aborted) co_return std::unexpected(Aborted{});
    running = rt::spawn(std::move(operation));
    state->task = running.abort_handle();
  }
  detail::AbortOnUnwind guard{running.abort_handle()};
  auto joined = co_await running.join();
  guard.armed = false;
  if (joined) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Aborted>{};
    } else {
      co_return std::move(*joined);
    }
  }
  if (joined.error().is(rt::JoinErrorKind::Cancelled)) co_return std::unexpected(Aborted{});
  throw std::runtime_error(base::chain_form(joined.error()));
}

}  // namespace servers_pool::futures_util::abort
