#pragma once
// Multi-producer, single-consumer channels.
//
//   auto [tx, rx] = rt::mpsc::channel<Take>(10);     // bounded
//   auto [utx, urx] = rt::mpsc::unbounded<Put>();    // never blocks a sender
//
// Senders are copyable; the channel counts live senders, and once the last one
// is gone the receiver drains what is queued and then gets Closed. The
// receiver can `close()` the channel: senders fail from then on (getting their
// value back) while the receiver still drains the queue. Dropping the receiver
// closes the channel and destroys what was queued.
//
// Threading: senders may be used from any thread or task; a receiver belongs
// to one task at a time. A send never runs the receiver inline: a waiting
// receiver is resumed on its own executor. Waits are cancellable and throw
// operation_aborted when cancelled; a cancelled `recv` takes nothing.
// `send` on a bounded channel waits for a free slot; cancelling it drops the
// value. Waiting senders keep their order: a slot the receiver frees is
// promised to the first of them, and neither `try_send` nor a newly arrived
// `send` takes it. Steady-state traffic does not allocate (the queue is a ring buffer
// that only grows).
#include <atomic>
#include <cassert>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ring_queue.hpp"
#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

namespace rt::mpsc {

namespace detail {

template <typename T>
struct Chan {
  explicit Chan(std::size_t cap) : capacity(cap) {
    if (cap) queue.reserve(cap);
  }

  std::mutex mu;
  base::RingQueue<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::atomic<std::size_t> senders{1};
  bool senders_gone = false;   // the last sender went away
  bool closed = false;         // the receiver closed the channel or went away
  rt::detail::WaitList recv_waiters;
  rt::detail::WaitList send_waiters;  // bounded senders waiting for a slot
  // Slots freed by the receiver and promised to woken senders that have not
  // run yet: nobody else may take them, so waiting senders keep their order.
  std::size_t reserved = 0;

  // A wake that promises a slot; closing wakes senders with another kind.
  static constexpr std::uint8_t kSlotWake = 1;
  static constexpr std::uint8_t kClosedWake = 2;

  // For a sender that holds no promised slot: no room, or senders wait
  // ahead of it.
  bool full() const noexcept {
    return capacity != 0 && (queue.size() + reserved >= capacity || !send_waiters.empty());
  }

  // Under mu: one slot freed; promised to the first waiting sender, if any.
  void slot_freed_locked(rt::detail::Wakes& wakes) noexcept {
    if (capacity != 0 && send_waiters.wake_one(wakes, kSlotWake)) ++reserved;
  }

  // Under mu: push and wake the receiver.
  void push_locked(T&& v, rt::detail::Wakes& wakes) {
    queue.push_back(std::move(v));
    recv_waiters.wake_one(wakes);
  }
};

template <typename T>
struct SendSource;
template <typename T>
struct SendPoller;

template <typename T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<Chan<T>> ch) : ch_(std::move(ch)) {}
  SenderBase(const SenderBase& o) : ch_(o.ch_) {
    if (ch_) ch_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~SenderBase() { release(); }

  // True once the receiver closed the channel or went away.
  bool is_closed() const {
    if (!ch_) return true;
    std::lock_guard lock(ch_->mu);
    return ch_->closed;
  }
  bool same_channel(const SenderBase& o) const noexcept { return ch_ == o.ch_; }
  explicit operator bool() const noexcept { return ch_ != nullptr; }

 protected:
  void release() noexcept {
    if (ch_ && ch_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rt::detail::Wakes wakes;
      std::lock_guard lock(ch_->mu);
      ch_->senders_gone = true;
      ch_->recv_waiters.wake_all(wakes);
    }
    ch_.reset();
  }

  std::shared_ptr<Chan<T>> ch_;
};

// Waits for "an item or the end" without taking until polled.
template <typename T>
struct RecvSource {
  using result_type = std::expected<T, RecvError>;
  Chan<T>* ch;

  std::optional<result_type> poll(rt::detail::WaitNode& n) {
    if (!ch) return result_type(std::unexpect, RecvError{ChannelErrorKind::Closed});
    rt::detail::Wakes wakes;
    std::lock_guard lock(ch->mu);
    if (!ch->queue.empty()) {
      result_type r(ch->queue.pop_front());
      ch->slot_freed_locked(wakes);
      done(n);
      return r;
    }
    if (ch->senders_gone || ch->closed) {
      done(n);
      return result_type(std::unexpect, RecvError{ChannelErrorKind::Closed});
    }
    return std::nullopt;
  }
  bool arm(rt::detail::WaitNode& n) {
    if (!ch) return true;
    std::lock_guard lock(ch->mu);
    if (!ch->queue.empty() || ch->senders_gone || ch->closed) return true;
    if (!n.linked) ch->recv_waiters.push_back(n);
    n.woken = 0;
    n.armed = true;
    return false;
  }
  void disarm(rt::detail::WaitNode& n) noexcept {
    std::lock_guard lock(ch->mu);
    done(n);
  }

 private:
  void done(rt::detail::WaitNode& n) noexcept {
    ch->recv_waiters.remove(n);
    n.woken = 0;
    n.armed = false;
  }
};

}  // namespace detail

// The sending side of a bounded channel.
template <typename T>
class Sender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;
  using value_type = T;

  // Waits for a free slot, then queues `value`. Fails with Closed (value back)
  // when the receiver closed the channel or went away.
  rt::detail::WaitOp<detail::SendPoller<T>> send(T value);

  // For rt::select: queues `value` once a slot is free for it (see
  // `send`); the value is dropped when the source leaves unsent.
  detail::SendSource<T> send_source(T value) { return {this->ch_, std::move(value)}; }

  // Queues `value` if a slot is free now; Full or Closed otherwise (value back).
  std::expected<void, SendError<T>> try_send(T value) {
    auto* ch = this->ch_.get();
    if (!ch) return std::unexpected(SendError<T>{ChannelErrorKind::Closed, std::move(value)});
    rt::detail::Wakes wakes;
    std::lock_guard lock(ch->mu);
    if (ch->closed) return std::unexpected(SendError<T>{ChannelErrorKind::Closed, std::move(value)});
    if (ch->full()) return std::unexpected(SendError<T>{ChannelErrorKind::Full, std::move(value)});
    ch->push_locked(std::move(value), wakes);
    return {};
  }

  std::size_t max_capacity() const noexcept { return this->ch_ ? this->ch_->capacity : 0; }
};

// The sending side of an unbounded channel; sending never waits.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;
  using value_type = T;

  // Queues `value`; fails with Closed (value back) when the receiver closed
  // the channel or went away.
  std::expected<void, SendError<T>> send(T value) {
    auto* ch = this->ch_.get();
    if (!ch) return std::unexpected(SendError<T>{ChannelErrorKind::Closed, std::move(value)});
    rt::detail::Wakes wakes;
    std::lock_guard lock(ch->mu);
    if (ch->closed) return std::unexpected(SendError<T>{ChannelErrorKind::Closed, std::move(value)});
    ch->push_locked(std::move(value), wakes);
    return {};
  }
};

// The receiving side of either kind of channel.
template <typename T>
class Receiver {
 public:
  using value_type = T;
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Chan<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; Closed once every sender is gone (or the channel was
  // closed) and the queue is drained.
  rt::detail::SourceWait<detail::RecvSource<T>> recv() { return rt::detail::wait_for(recv_source()); }

  // The next item if one is queued: Empty or Closed otherwise.
  std::expected<T, RecvError> try_recv() {
    rt::detail::WaitNode n;
    if (auto r = recv_source().poll(n)) return std::move(*r);
    return std::unexpected(RecvError{ChannelErrorKind::Empty});
  }

  // Refuses further sends (waiting senders fail with Closed); what is queued
  // can still be received.
  void close() {
    if (!ch_) return;
    rt::detail::Wakes wakes;
    std::lock_guard lock(ch_->mu);
    ch_->closed = true;
    ch_->send_waiters.wake_all(wakes, detail::Chan<T>::kClosedWake);
  }

  // True when no item can arrive any more (the queue may still hold some).
  bool is_closed() const {
    if (!ch_) return true;
    std::lock_guard lock(ch_->mu);
    return ch_->closed || ch_->senders_gone;
  }
  std::size_t len() const {
    if (!ch_) return 0;
    std::lock_guard lock(ch_->mu);
    return ch_->queue.size();
  }
  bool is_empty() const { return len() == 0; }

  // For rt::select.
  detail::RecvSource<T> recv_source() noexcept { return {ch_.get()}; }

 private:
  void release() noexcept {
    if (!ch_) return;
    base::RingQueue<T> dropped;
    {
      rt::detail::Wakes wakes;
      std::lock_guard lock(ch_->mu);
      ch_->closed = true;
      dropped = std::move(ch_->queue);
      ch_->send_waiters.wake_all(wakes, detail::Chan<T>::kClosedWake);
    }
    // Items are destroyed outside the lock: their destructors may send.
    ch_.reset();
  }

  std::shared_ptr<detail::Chan<T>> ch_;
};

namespace detail {

// A bounded send waiting for a slot, as a select source: queues its value
// once a slot is free for it and is then ready with success, or with Closed
// (value back) when the receiver closed the channel or went away. Keeps the
// channel alive even if the sender is moved from while it waits. Leaving
// with a promised slot passes it to the next sender; a source that leaves
// unsent (it lost a select, or the wait was cancelled) drops its value.
template <typename T>
struct SendSource {
  using result_type = std::expected<void, SendError<T>>;
  std::shared_ptr<Chan<T>> ch;
  std::optional<T> value;

  std::optional<result_type> poll(rt::detail::WaitNode& n) {
    if (!ch) return closed();
    rt::detail::Wakes wakes;
    std::lock_guard lock(ch->mu);
    // A slot promised to this sender is its own; without one it queues
    // behind the senders already waiting.
    const bool promised = n.woken == Chan<T>::kSlotWake;
    if (promised) {
      --ch->reserved;
      n.woken = 0;
    }
    if (ch->closed) {
      done_locked(n);
      return closed();
    }
    if (promised || !ch->full()) {
      ch->push_locked(std::move(*value), wakes);
      value.reset();
      done_locked(n);
      return result_type{};
    }
    return std::nullopt;
  }
  bool arm(rt::detail::WaitNode& n) {
    if (!ch) return true;
    std::lock_guard lock(ch->mu);
    if (ch->closed || n.woken == Chan<T>::kSlotWake) return true;
    if (!n.linked) {
      if (!ch->full()) return true;  // a slot was freed since the poll
      ch->send_waiters.push_back(n);
    }
    n.armed = true;
    return false;
  }
  void disarm(rt::detail::WaitNode& n) noexcept {
    if (!n.armed) return;
    rt::detail::Wakes wakes;
    std::lock_guard lock(ch->mu);
    ch->send_waiters.remove(n);
    if (n.woken == Chan<T>::kSlotWake) {
      --ch->reserved;
      if (!ch->closed) ch->slot_freed_locked(wakes);
    }
    n.woken = 0;
    n.armed = false;
  }
  // A cancelled send drops its value; this is never looked at.
  result_type cancelled_result() { return closed(); }

 private:
  result_type closed() { return std::unexpected(SendError<T>{ChannelErrorKind::Closed, std::move(*value)}); }
  void done_locked(rt::detail::WaitNode& n) noexcept {
    ch->send_waiters.remove(n);
    n.woken = 0;
    n.armed = false;
  }
};

// The same as a wait of its own.
template <typename T>
struct SendPoller : rt::detail::SourcePoller<SendSource<T>> {
  explicit SendPoller(SendSource<T> source) : rt::detail::SourcePoller<SendSource<T>>{std::move(source)} {}
};

}  // namespace detail

// What `Sender::send_source` makes, for code that keeps one.
template <typename T>
using SendSource = detail::SendSource<T>;

template <typename T>
rt::detail::WaitOp<detail::SendPoller<T>> Sender<T>::send(T value) {
  return rt::detail::WaitOp<detail::SendPoller<T>>(detail::SendPoller<T>(send_source(std::move(value))));
}

// A bounded channel holding at most `capacity` (> 0) items.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0 && "a bounded channel needs at least one slot");
  auto ch = std::make_shared<detail::Chan<T>>(capacity ? capacity : 1);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto ch = std::make_shared<detail::Chan<T>>(0);
  return {UnboundedSender<T>(ch), Receiver<T>(ch)};
}

}  // namespace rt::mpsc
