/*
 * Passes RpcEvents from one sender to one receiver through a bounded queue that drops its oldest
 * event instead of making the sender wait. Both ends share one Tap, whose mutex guards the queue,
 * the overwrite count and sender_gone. Destroying an end marks it gone: the receiver drains what
 * is left and then gets nullopt, while the sender stops queueing.
 */
#include "tandel/rpc_tap.hpp"

#include <atomic>
#include <mutex>

#include "base/ring_queue.hpp"
#include "rt/notify.hpp"

namespace tandel::rpc {
namespace detail {
struct Tap {
  explicit Tap(std::size_t cap) : capacity(cap) { items.reserve(cap); }
  const std::size_t capacity;
  std::mutex mu;
  ::base::RingQueue<RpcEvent> items;
  std::size_t overwritten = 0;
  bool sender_gone = false;
  // Read by wanted() without the mutex; no other data is published through it, so relaxed order is
  // enough.
  std::atomic<bool> receiver_gone{false};
  rt::Notify ready;
};
}  // namespace detail

TapSender::TapSender(std::shared_ptr<detail::Tap> tap) : tap_(std::move(tap)) {}

TapSender& TapSender::operator=(TapSender&& o) noexcept {
  if (this != &o) {
    // The old tap leaves with this temporary, whose destructor marks its sender gone and wakes its
    // receiver.
    TapSender gone(std::move(*this));
    tap_ = std::move(o.tap_);
  }
  return *this;
}

TapSender::~TapSender() {
  if (!tap_) return;
  {
    std::lock_guard lock(tap_->mu);
    tap_->sender_gone = true;
  }
  tap_->ready.notify_one();
}

bool TapSender::wanted() const noexcept { return tap_ && !tap_->receiver_gone.load(std::memory_order_relaxed); }

void TapSender::send(RpcEvent event) {
  if (!wanted()) return;
  {
    std::lock_guard lock(tap_->mu);
    // With capacity 3 and events 1, 2, 3 queued, event 4 pushes out 1 and adds one to overwritten.
    if (tap_->items.size() >= tap_->capacity) {
      tap_->items.pop_front();
      ++tap_->overwritten;
    }
    tap_->items.push_back(std::move(event));
  }
  tap_->ready.notify_one();
}

TapReceiver::TapReceiver(std::shared_ptr<detail::Tap> tap) : tap_(std::move(tap)) {}

TapReceiver& TapReceiver::operator=(TapReceiver&& o) noexcept {
  if (this != &o) {
    TapReceiver gone(std::move(*this));
    tap_ = std::move(o.tap_);
  }
  return *this;
}

TapReceiver::~TapReceiver() {
  if (!tap_) return;
  tap_->receiver_gone.store(true, std::memory_order_relaxed);
  ::base::RingQueue<RpcEvent> dropped;
  // Declared after dropped, so the mutex is released before the events are destroyed.
  std::lock_guard lock(tap_->mu);
  dropped = std::move(tap_->items);
}

std::optional<RpcEvent> TapReceiver::try_recv() {
  if (!tap_) return std::nullopt;
  std::lock_guard lock(tap_->mu);
  if (tap_->items.empty()) return std::nullopt;
  return tap_->items.pop_front();
}

rt::Task<std::optional<RpcEvent>> TapReceiver::recv() {
  for (;;) {
    if (!tap_) co_return std::nullopt;
    {
      std::lock_guard lock(tap_->mu);
      if (!tap_->items.empty()) co_return tap_->items.pop_front();
      if (tap_->sender_gone) co_return std::nullopt;
    }
    co_await tap_->ready.notified();
  }
}

std::size_t TapReceiver::overwritten() const {
  if (!tap_) return 0;
  std::lock_guard lock(tap_->mu);
  return tap_->overwritten;
}

std::pair<TapSender, TapReceiver> make_tap(std::size_t capacity) {
  // With a capacity of 0 the first send would pop from an empty queue.
  auto tap = std::make_shared<detail::Tap>(capacity == 0 ? 1 : capacity);
  return {TapSender(tap), TapReceiver(tap)};
}

}  // namespace tandel::rpc
