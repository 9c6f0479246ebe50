#pragma once
// A FIFO on a ring buffer that grows by doubling and never shrinks, so a
// queue in steady state (a channel, an idle list, a line of waiters) pushes
// and pops without allocating. Not synchronised: its owner guards it.
#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace base {

template <typename T>
class RingQueue {
 public:
  RingQueue() = default;
  explicit RingQueue(std::size_t capacity) { reserve(capacity); }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  RingQueue(RingQueue&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  RingQueue& operator=(RingQueue&& o) noexcept {
    if (this != &o) {
      destroy();
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~RingQueue() { destroy(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // Items it holds before it next grows: zero or a power of two, at least 8.
  std::size_t capacity() const noexcept { return cap_; }

  void reserve(std::size_t n) {
    if (n > cap_) regrow(round_up(n));
  }

  void push_back(T&& v) {
    if (size_ == cap_) regrow(cap_ ? cap_ * 2 : 8);
    ::new (static_cast<void*>(slot(size_))) T(std::move(v));
    ++size_;
  }

  T& front() noexcept {
    assert(size_ != 0);
    return *slot(0);
  }
  const T& front() const noexcept {
    assert(size_ != 0);
    return *slot(0);
  }
  // Position i from the front.
  const T& operator[](std::size_t i) const noexcept {
    assert(i < size_);
    return *slot(i);
  }

  T pop_front() noexcept {
    assert(size_ != 0);
    T* p = slot(0);
    T v(std::move(*p));
    p->~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    return v;
  }

 private:
  T* slot(std::size_t i) const noexcept { return buf_ + ((head_ + i) & (cap_ - 1)); }

  static std::size_t round_up(std::size_t n) {
    std::size_t c = 8;
    while (c < n) c *= 2;
    return c;
  }

  void regrow(std::size_t cap) {
    T* nb = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T* p = slot(i);
      ::new (static_cast<void*>(nb + i)) T(std::move(*p));
      p->~T();
    }
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nb;
    cap_ = cap;
    head_ = 0;
  }

  void destroy() noexcept {
    while (size_) pop_front();
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace base
