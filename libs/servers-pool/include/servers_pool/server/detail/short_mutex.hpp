#pragma once
// The lock of an instance's idle queue and given-away books. Clients on every
// worker take it for a few steps per take and give-back, so a waiter spins a
// moment before it sleeps: a sleep and a wake-up through the kernel cost far
// more than the steps it waits for, and with many workers a plain mutex spent
// most of the round trip in them. A holder preempted meanwhile is waited for
// asleep (on the lock word itself), not by spinning on.
//
// Four bytes, so that the two locks of an instance share a cache line.
// Satisfies Lockable (std::lock_guard, std::unique_lock).
#include <atomic>
#include <cstdint>

namespace servers_pool::server::detail {

class ShortMutex {
 public:
  ShortMutex() noexcept = default;
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;

  void lock() noexcept {
    std::uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
      return;
    }
    lock_contended();
  }

  bool try_lock() noexcept {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) [[unlikely]] wake_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  // Held, and a waiter may be asleep: the unlock wakes one.
  static constexpr std::uint32_t kSleepers = 2;

  void lock_contended() noexcept;
  void wake_one() noexcept;

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace servers_pool::server::detail
