#pragma once
// A notification between tasks, with one stored permit.
//
// `notify_one()` wakes one waiting task, or, when none waits, stores a single
// permit (several calls still store one) that the next `notified()` consumes
// at once. `notify_waiters()` wakes every task waiting now and stores nothing.
// A waiter that was picked by notify_one but leaves without consuming (it was
// cancelled, or another select source won) passes the notification on to the
// next waiter, or back to the stored permit. Shared by reference (keep it in
// a shared_ptr or an object that outlives the waiters); any thread may notify.
#include <mutex>
#include <optional>
#include <variant>

#include "rt/detail/wait.hpp"

namespace rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    detail::Wakes wakes;
    std::lock_guard lock(mu_);
    notify_one_locked(wakes);
  }

  void notify_waiters() {
    detail::Wakes wakes;
    std::lock_guard lock(mu_);
    waiters_.wake_all(wakes, kAll);
  }

  struct Source {
    using result_type = std::monostate;
    Notify* n;
    std::optional<result_type> poll(detail::WaitNode& node) {
      std::lock_guard lock(n->mu_);
      if (node.woken || n->permit_) {
        if (!node.woken) n->permit_ = false;
        n->waiters_.remove(node);
        node.woken = 0;
        node.armed = false;
        return std::monostate{};
      }
      return std::nullopt;
    }
    bool arm(detail::WaitNode& node) {
      std::lock_guard lock(n->mu_);
      if (n->permit_ || node.woken) return true;
      if (!node.linked) n->waiters_.push_back(node);
      node.armed = true;
      return false;
    }
    void disarm(detail::WaitNode& node) noexcept {
      detail::Wakes wakes;
      std::lock_guard lock(n->mu_);
      n->waiters_.remove(node);
      if (node.woken == kOne) n->notify_one_locked(wakes);  // pass it on
      node.woken = 0;
      node.armed = false;
    }
  };
  Source notified_source() noexcept { return {this}; }

  // Completes when notified (consuming the permit).
  detail::SourceWait<Source> notified() { return detail::wait_for(notified_source()); }

 private:
  static constexpr std::uint8_t kOne = 1;
  static constexpr std::uint8_t kAll = 2;

  void notify_one_locked(detail::Wakes& wakes) {
    if (!waiters_.wake_one(wakes, kOne)) permit_ = true;
  }

  std::mutex mu_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

}  // namespace rt
