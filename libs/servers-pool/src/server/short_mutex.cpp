#include "servers_pool/server/detail/short_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace servers_pool::server::detail {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// About as long as a few takes: long enough to outlast a holder that is
// running, short enough not to burn a time slice on one that is not.
constexpr int kSpins = 100;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

std::uint32_t* word(std::atomic<std::uint32_t>& state) noexcept { return reinterpret_cast<std::uint32_t*>(&state); }

}  // namespace

void ShortMutex::lock_contended() noexcept {
  for (int i = 0; i < kSpins; ++i) {
    cpu_relax();
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree &&
        state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
  // Taken as "held with sleepers" from here on: whoever unlocks wakes one of
  // us, and the one woken marks the word again before it sleeps or takes
  // the lock, so that no sleeper is forgotten. A spinner that takes a free
  // word as plain "held" loses nothing: the unlock that freed it has already
  // woken a sleeper, which marks the word again.
  while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
    // Returns at once when the word changed meanwhile (EAGAIN), or on a
    // signal (EINTR): either way the word is looked at again.
    (void)::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
  }
}

void ShortMutex::wake_one() noexcept {
  (void)::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace servers_pool::server::detail
