#pragma once
// One-shot channels: one value, sent once, received once (replies to actors).
//
//   auto [tx, rx] = rt::oneshot::channel<Reply>();
//   tx.send(reply);                       // never waits
//   auto r = co_await rx.recv();          // the value, or Closed
//
// Dropping the sender without sending wakes the receiver with Closed. A send
// to a receiver that is gone fails and hands the value back. Either end may be
// used from any thread; the receiver is waited on by one task at a time. A
// cancelled `recv` leaves the value in place.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

namespace rt::oneshot {

namespace detail {

template <typename T>
struct Cell {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
  rt::detail::WaitList waiters;
};

template <typename T>
struct RecvSource {
  using result_type = std::expected<T, RecvError>;
  Cell<T>* cell;

  std::optional<result_type> poll(rt::detail::WaitNode& n) {
    if (!cell) return result_type(std::unexpect, RecvError{ChannelErrorKind::Closed});
    std::lock_guard lock(cell->mu);
    if (cell->value) {
      result_type r(std::move(*cell->value));
      cell->value.reset();
      cell->taken = true;
      done(n);
      return r;
    }
    if (cell->sender_gone || cell->taken) {
      done(n);
      return result_type(std::unexpect, RecvError{ChannelErrorKind::Closed});
    }
    return std::nullopt;
  }
  bool arm(rt::detail::WaitNode& n) {
    if (!cell) return true;
    std::lock_guard lock(cell->mu);
    if (cell->value || cell->sender_gone || cell->taken) return true;
    if (!n.linked) cell->waiters.push_back(n);
    n.woken = 0;
    n.armed = true;
    return false;
  }
  void disarm(rt::detail::WaitNode& n) noexcept {
    std::lock_guard lock(cell->mu);
    done(n);
  }

 private:
  void done(rt::detail::WaitNode& n) noexcept {
    cell->waiters.remove(n);
    n.woken = 0;
    n.armed = false;
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  using value_type = T;
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Cell<T>> c) : cell_(std::move(c)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Delivers `value`; when the receiver is gone (or this sender was already
  // used) the value comes back. Never waits; the receiver resumes on its own
  // executor.
  std::expected<void, T> send(T value) {
    if (!cell_) return std::unexpected(std::move(value));
    {
      rt::detail::Wakes wakes;
      {
        std::lock_guard lock(cell_->mu);
        if (cell_->receiver_gone) return std::unexpected(std::move(value));
        cell_->value.emplace(std::move(value));
        cell_->waiters.wake_all(wakes);
      }
      // The cell is let go before the receiver is woken: a receiver that
      // renews its slot right away finds no sender left.
      cell_.reset();
    }
    return {};
  }

  // True when the receiver is gone: a send would fail.
  bool is_closed() const {
    if (!cell_) return true;
    std::lock_guard lock(cell_->mu);
    return cell_->receiver_gone;
  }
  explicit operator bool() const noexcept { return cell_ != nullptr; }

 private:
  void release() noexcept {
    if (!cell_) return;
    {
      rt::detail::Wakes wakes;
      {
        std::lock_guard lock(cell_->mu);
        cell_->sender_gone = true;
        cell_->waiters.wake_all(wakes);
      }
      cell_.reset();
    }
  }
  std::shared_ptr<detail::Cell<T>> cell_;
};

template <typename T>
class Receiver {
 public:
  using value_type = T;
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Cell<T>> c) : cell_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value, or Closed when the sender went away without sending (or the
  // value was already taken).
  rt::detail::SourceWait<detail::RecvSource<T>> recv() { return rt::detail::wait_for(recv_source()); }

  // The value if it has arrived: Empty or Closed otherwise.
  std::expected<T, RecvError> try_recv() {
    rt::detail::WaitNode n;
    if (auto r = recv_source().poll(n)) return std::move(*r);
    return std::unexpected(RecvError{ChannelErrorKind::Empty});
  }

  // Refuses the value from now on: the sender's send fails and hands it back.
  // A value already sent stays receivable.
  void close() {
    if (!cell_) return;
    std::lock_guard lock(cell_->mu);
    cell_->receiver_gone = true;
  }

  detail::RecvSource<T> recv_source() noexcept { return {cell_.get()}; }

  // Readies the channel for another exchange once this one is over: when no
  // sender refers to it any more and nothing waits or is left in it, the
  // cell starts afresh and a new sender for it comes back; none otherwise
  // (make a new channel then). Lets a requester that asks again and again
  // reuse one reply slot instead of allocating one per request.
  std::optional<Sender<T>> renew() {
    if (!cell_ || cell_.use_count() != 1) return std::nullopt;
    std::lock_guard lock(cell_->mu);
    if (cell_->value || !cell_->waiters.empty()) return std::nullopt;
    cell_->sender_gone = false;
    cell_->receiver_gone = false;
    cell_->taken = false;
    return Sender<T>(cell_);
  }

 private:
  void release() noexcept {
    if (!cell_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(cell_->mu);
      cell_->receiver_gone = true;
      dropped = std::move(cell_->value);
      cell_->value.reset();
    }
    cell_.reset();
  }
  std::shared_ptr<detail::Cell<T>> cell_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto c = std::make_shared<detail::Cell<T>>();
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace rt::oneshot
