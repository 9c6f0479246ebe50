#pragma once
// Watch values: one sender publishes a value, any number of receivers read
// the latest one and wait for changes.
//
//   auto [tx, rx] = rt::watch::channel<bool>(false);
//   tx.send_replace(true);                       // publish
//   co_await rx.changed();                       // wait for an unseen version
//   bool v = rx.borrow();                        // copy of the current value
//
// Each receiver tracks the version it has seen: `changed()` completes at once
// when a newer version exists (and marks it seen); otherwise it waits. When
// the sender is gone and nothing is unseen, `changed()` fails with Closed.
// Values are read briefly under a lock and copied; receivers are copyable
// (a copy starts with the same seen version) and each belongs to one task at
// a time. Sending never waits and never runs a receiver inline. Apart from
// `send` and `is_closed`, a default-constructed or moved-from end must not be
// used.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

namespace rt::watch {

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_gone = false;
  rt::detail::WaitList waiters;
  rt::detail::WaitList closers;  // the sender, waiting for the last receiver to go
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : sh_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      sh_ = std::move(o.sh_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Publishes `value` unless every receiver is gone (then it comes back).
  std::expected<void, SendError<T>> send(T value) {
    if (!sh_) return std::unexpected(SendError<T>{ChannelErrorKind::Closed, std::move(value)});
    std::optional<T> old;  // destroyed outside the lock
    {
      rt::detail::Wakes wakes;
      std::lock_guard lock(sh_->mu);
      if (sh_->receivers == 0) return std::unexpected(SendError<T>{ChannelErrorKind::Closed, std::move(value)});
      old.emplace(std::exchange(sh_->value, std::move(value)));
      publish_locked(wakes);
    }
    return {};
  }

  // Publishes `value` whether or not anyone listens; returns the old value.
  T send_replace(T value) {
    rt::detail::Wakes wakes;
    std::lock_guard lock(sh_->mu);
    T old = std::exchange(sh_->value, std::move(value));
    publish_locked(wakes);
    return old;
  }

  // Changes the value in place (under the lock: keep `f` short) and publishes.
  template <typename F>
  void send_modify(F&& f) {
    rt::detail::Wakes wakes;
    std::lock_guard lock(sh_->mu);
    std::forward<F>(f)(sh_->value);
    publish_locked(wakes);
  }

  T borrow() const {
    std::lock_guard lock(sh_->mu);
    return sh_->value;
  }

  Receiver<T> subscribe() const;

  // True when every receiver is gone.
  bool is_closed() const {
    if (!sh_) return true;
    std::lock_guard lock(sh_->mu);
    return sh_->receivers == 0;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(sh_->mu);
    return sh_->receivers;
  }

  // Completes once every receiver is gone (at once when none is left).

  struct ClosedSource {
    using result_type = std::monostate;
    detail::Shared<T>* sh;
    std::optional<result_type> poll(rt::detail::WaitNode& n) {
      if (!sh) return std::monostate{};
      std::lock_guard lock(sh->mu);
      if (sh->receivers != 0) return std::nullopt;
      done(n);
      return std::monostate{};
    }
    bool arm(rt::detail::WaitNode& n) {
      if (!sh) return true;
      std::lock_guard lock(sh->mu);
      if (sh->receivers == 0) return true;
      if (!n.linked) sh->closers.push_back(n);
      n.armed = true;
      return false;
    }
    void disarm(rt::detail::WaitNode& n) noexcept {
      if (!sh) return;
      std::lock_guard lock(sh->mu);
      done(n);
    }

   private:
    void done(rt::detail::WaitNode& n) noexcept {
      sh->closers.remove(n);
      n.woken = 0;
      n.armed = false;
    }
  };
  ClosedSource closed_source() noexcept { return {sh_.get()}; }

  // Completes once every receiver is gone (at once when none is left).
  rt::detail::SourceWait<ClosedSource> closed() { return rt::detail::wait_for(closed_source()); }

 private:
  void publish_locked(rt::detail::Wakes& wakes) {
    ++sh_->version;
    sh_->waiters.wake_all(wakes);
  }
  void release() noexcept {
    if (!sh_) return;
    {
      rt::detail::Wakes wakes;
      std::lock_guard lock(sh_->mu);
      sh_->sender_gone = true;
      sh_->waiters.wake_all(wakes);
    }
    sh_.reset();
  }
  std::shared_ptr<detail::Shared<T>> sh_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen) : sh_(std::move(s)), seen_(seen) {
    std::lock_guard lock(sh_->mu);
    ++sh_->receivers;
  }
  Receiver(const Receiver& o) : sh_(o.sh_), seen_(o.seen_) {
    if (sh_) {
      std::lock_guard lock(sh_->mu);
      ++sh_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : sh_(std::move(o.sh_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(sh_, o.sh_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (sh_) {
      rt::detail::Wakes wakes;
      std::lock_guard lock(sh_->mu);
      if (--sh_->receivers == 0) sh_->closers.wake_all(wakes);
    }
  }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(sh_->mu);
    return sh_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(sh_->mu);
    seen_ = sh_->version;
    return sh_->value;
  }
  // Calls `f(const T&)` under the lock, without copying; keep it short.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(sh_->mu);
    return std::forward<F>(f)(std::as_const(sh_->value));
  }

  // Whether an unseen version exists; Closed when none does and the sender is
  // gone.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(sh_->mu);
    if (sh_->version != seen_) return true;
    if (sh_->sender_gone) return std::unexpected(RecvError{ChannelErrorKind::Closed});
    return false;
  }
  void mark_changed() noexcept { seen_ = seen_ - 1; }
  void mark_unchanged() {
    std::lock_guard lock(sh_->mu);
    seen_ = sh_->version;
  }

  // For rt::select.
  struct ChangedSource {
    using result_type = std::expected<void, RecvError>;
    Receiver* r;
    std::optional<result_type> poll(rt::detail::WaitNode& n) {
      auto& sh = *r->sh_;
      std::lock_guard lock(sh.mu);
      if (sh.version != r->seen_) {
        r->seen_ = sh.version;
        done(sh, n);
        return result_type{};
      }
      if (sh.sender_gone) {
        done(sh, n);
        return result_type(std::unexpect, RecvError{ChannelErrorKind::Closed});
      }
      return std::nullopt;
    }
    bool arm(rt::detail::WaitNode& n) {
      auto& sh = *r->sh_;
      std::lock_guard lock(sh.mu);
      if (sh.version != r->seen_ || sh.sender_gone) return true;
      if (!n.linked) sh.waiters.push_back(n);
      n.armed = true;
      return false;
    }
    void disarm(rt::detail::WaitNode& n) noexcept {
      auto& sh = *r->sh_;
      std::lock_guard lock(sh.mu);
      done(sh, n);
    }

   private:
    static void done(detail::Shared<T>& sh, rt::detail::WaitNode& n) noexcept {
      sh.waiters.remove(n);
      n.woken = 0;
      n.armed = false;
    }
  };
  ChangedSource changed_source() noexcept { return {this}; }

  // Completes when an unseen version exists (marking it seen), or with
  // Closed when the sender is gone and nothing is unseen.
  rt::detail::SourceWait<ChangedSource> changed() { return rt::detail::wait_for(changed_source()); }

 private:
  std::shared_ptr<detail::Shared<T>> sh_;
  std::uint64_t seen_ = 0;
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lock(sh_->mu);
    v = sh_->version;
  }
  return Receiver<T>(sh_, v);
}

// A watch holding `initial` (version 0, seen by the first receiver).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto sh = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(sh, 0);
  return {Sender<T>(std::move(sh)), std::move(rx)};
}

}  // namespace rt::watch
