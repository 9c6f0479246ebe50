#pragma once
// The arena's shared state, private to this library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "async_fixed_arena/arena.hpp"
#include "async_fixed_arena/free_list.hpp"
#include "metrics_collector/helper.hpp"
#include "rt/notify.hpp"

namespace async_fixed_arena {

class Arena : public std::enable_shared_from_this<Arena> {
 public:
  Arena(AutoClean storage, std::size_t chunk_size, std::size_t count, std::unique_ptr<FreeList<InternalChunk>> free,
        metrics_collector::helper::Gauge queue) noexcept
      : storage_(std::move(storage)),
        chunk_size_(chunk_size),
        count_(count),
        free_(std::move(free)),
        queue_gauge_(queue) {}

  std::optional<Chunk> try_acquire() noexcept {
    if (auto c = free_->pop()) return Chunk(c->buffer, chunk_size_, shared_from_this());
    return std::nullopt;
  }
  rt::Task<Chunk> acquire();
  void release(std::uint8_t* buffer) noexcept;

  std::size_t chunk_size() const noexcept { return chunk_size_; }
  std::size_t count() const noexcept { return count_; }
  std::uint64_t waiters() const noexcept { return waiters_.load(std::memory_order_relaxed); }

 private:
  class ChunkReturned;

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
};

}  // namespace async_fixed_arena
