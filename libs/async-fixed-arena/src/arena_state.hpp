#pragma once
// The arena's shared state, private to this library.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "async_fixed_arena/arena.hpp"
#include "async_fixed_arena/free_list.hpp"
#include "metrics_collector/helper.hpp"
#include "rt/notify.hpp"

namespace async_fixed_arena {

class Arena {
 public:
  Arena(AutoClean storage, std::size_t chunk_size, std::size_t count, std::unique_ptr<FreeList<InternalChunk>> free,
        metrics_collector::helper::Gauge queue) noexcept
      : storage_(std::move(storage)),
        chunk_size_(chunk_size),
        count_(count),
        free_(std::move(free)),
        queue_gauge_(queue),
        unreserved_limit_(count) {}

  // `self` is the caller's reference to this arena: each chunk copies it
  // (one atomic increment; a weak self-reference would retry a
  // compare-and-swap on a count that every thread writes).
  std::optional<Chunk> try_acquire(const std::shared_ptr<Arena>& self) noexcept;
  rt::Task<Chunk> acquire(std::shared_ptr<Arena> self);
  // `deadline`: none once it has passed (time_point::max(): never).
  rt::Task<std::optional<Chunk>> acquire_until(std::shared_ptr<Arena> self, rt::Clock::time_point deadline);
  std::optional<Chunk> try_acquire_unreserved(const std::shared_ptr<Arena>& self) noexcept;
  rt::Task<Chunk> acquire_unreserved(std::shared_ptr<Arena> self);
  rt::Task<std::optional<Chunk>> acquire_unreserved_until(std::shared_ptr<Arena> self,
                                                          rt::Clock::time_point deadline);
  void release(std::uint8_t* buffer, bool unreserved) noexcept;

  std::size_t set_reserve(std::size_t chunks) noexcept;
  std::size_t reserve() const noexcept { return count_ - unreserved_limit_.load(std::memory_order_relaxed); }

  std::size_t chunk_size() const noexcept { return chunk_size_; }
  std::size_t count() const noexcept { return count_; }
  std::uint64_t waiters() const noexcept { return waiters_.load(std::memory_order_relaxed); }

  // The per-thread caches: threads share them round-robin by the order in
  // which they first used an arena, each holds a few chunks.
  static constexpr std::size_t kCaches = 32;
  static constexpr std::size_t kCacheDepth = ArenaRef::kThreadCacheDepth;

 private:
  class ChunkReturned;

  // Chunks a thread gave back lately, kept for its next acquisitions: the
  // free list is first in, first out over thousands of chunks, so a chunk
  // from it has usually left every CPU cache (and the TLB) long ago, while
  // one given back on this thread a moment ago is still warm. A cached
  // chunk is free: waiting tasks and `try_acquire` take it from any thread's
  // cache when the free list has none (see `release` for the ordering).
  struct alignas(64) ThreadCache {
    std::array<std::atomic<std::uint8_t*>, kCacheDepth> chunks{};
  };

  // A chunk from the calling thread's cache, else from the free list.
  std::uint8_t* take_near() noexcept;
  // A chunk from any thread's cache, else from the free list.
  std::uint8_t* take_anywhere() noexcept;
  // Into the calling thread's cache: the entry it went to, or none when the
  // cache is full.
  std::atomic<std::uint8_t*>* keep_here(std::uint8_t* buffer) noexcept;
  void push_and_wake(std::uint8_t* buffer) noexcept;
  // A place among the chunks beyond the reserve, or false when sessions
  // without a backend hold all of them.
  bool claim_unreserved() noexcept;
  // `buffer` (taken, or null) with a place claimed for it, or null with the
  // chunk put back when no place is free.
  std::uint8_t* take_unreserved(std::uint8_t* buffer) noexcept;
  void put_back(std::uint8_t* buffer) noexcept;

  AutoClean storage_;
  std::size_t chunk_size_;
  std::size_t count_;
  std::unique_ptr<FreeList<InternalChunk>> free_;
  // Tasks that found no chunk and have not been woken yet. A returning
  // task notifies only when it is not zero, so the uncontended path never
  // touches the notification's lock.
  alignas(64) std::atomic<std::uint64_t> waiters_{0};
  rt::Notify returned_;
  metrics_collector::helper::Gauge queue_gauge_;
  // Chunks beyond the reserve, and how many of them sessions without a
  // backend hold (a chunk counts from its take to its return, whatever its
  // session takes meanwhile). The count is the reserve's whole cost: one
  // read-modify-write at such a take and one at its return.
  std::atomic<std::size_t> unreserved_limit_;
  alignas(64) std::atomic<std::size_t> unreserved_held_{0};
  // Of `waiters_`, those that wait as sessions without a backend: they are
  // woken through a notification of their own, so that a wake-up meant for
  // a session with a backend never goes to one that may not take the chunk.
  std::atomic<std::uint64_t> unreserved_waiters_{0};
  rt::Notify unreserved_returned_;
  std::array<ThreadCache, kCaches> caches_{};
};

}  // namespace async_fixed_arena
