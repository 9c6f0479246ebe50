#pragma once
// The arena's free list: a bounded multi-producer multi-consumer FIFO queue
// of trivially copyable values on one fixed ring of cells, without locks.
//
// Each cell carries a sequence number that tells producers and consumers
// whose turn it is; a position counter per side is claimed with one
// compare-and-swap. Cell contents are published by a release store of the
// sequence and read after an acquire load of it, so the hand-over is a plain
// happens-before edge (clean under ThreadSanitizer). Nothing is allocated
// after construction.
//
// The few instructions between a claim and its publication are a window
// that lasts as long as the claiming thread is held up there (preempted,
// on a busy machine, for a whole time slice):
//  - a consumer that meets a cell whose producer has claimed it but not yet
//    published waits for the publication: the value is on its way, and
//    reporting the queue empty meanwhile would turn every pop behind it
//    away while the queue holds values (on a loaded machine, most pops of
//    a busy queue);
//  - a producer that laps round to a cell whose consumer has claimed it but
//    not yet released it reports the queue as full, even when it holds fewer
//    values than its capacity. `push_until_done` waits that window out; give
//    the queue room beyond the values it must hold to keep it rare.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

namespace async_fixed_arena {

template <typename T>
  requires std::is_trivially_copyable_v<T>
class FreeList {
 public:
  // Holds at least `capacity` values. Returns none when the cells cannot be
  // allocated.
  static std::unique_ptr<FreeList> create(std::size_t capacity) {
    if (capacity > (std::size_t{1} << (sizeof(std::size_t) * 8 - 2))) return nullptr;
    const std::size_t size = std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity);
    std::unique_ptr<Cell[]> cells(new (std::nothrow) Cell[size]);
    if (!cells) return nullptr;
    for (std::size_t i = 0; i < size; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
    return std::unique_ptr<FreeList>(new (std::nothrow) FreeList(std::move(cells), size));
  }

  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  std::size_t capacity() const noexcept { return mask_ + 1; }

  // False only when the queue is full.
  bool push(T value) noexcept {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    cell->value = value;
    cell->sequence.store(pos + 1, std::memory_order_release);
    return true;
  }

  // For a queue that can never be truly full: retries while a consumer on
  // another thread finishes the pop that holds the cell.
  void push_until_done(T value) noexcept {
    while (!push(value)) std::this_thread::yield();
  }

  // The oldest value, or none when no value was pushed beyond the ones
  // popped.
  std::optional<T> pop() noexcept {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell;
    int unpublished = 0;
    for (;;) {
      cell = &cells_[pos & mask_];
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        // Positions are claimed in order: a tail beyond `pos` means that
        // this cell's producer has claimed it and is about to publish.
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (static_cast<std::intptr_t>(tail - pos) <= 0) return std::nullopt;
        wait_a_moment(unpublished);
        pos = head_.load(std::memory_order_relaxed);
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    T value = cell->value;
    cell->sequence.store(pos + mask_ + 1, std::memory_order_release);
    return value;
  }

 private:
  // Spins briefly (a producer that is running publishes within a few
  // instructions), then gives the processor up to one that is not.
  static void wait_a_moment(int& rounds) noexcept {
    if (++rounds < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      return;
    }
    std::this_thread::yield();
  }

  struct Cell {
    std::atomic<std::size_t> sequence;
    T value;
  };

  FreeList(std::unique_ptr<Cell[]> cells, std::size_t size) : cells_(std::move(cells)), mask_(size - 1) {}

  // Producers and consumers each hammer their own counter: keep them on
  // separate cache lines.
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::unique_ptr<Cell[]> cells_;
  std::size_t mask_;
};

}  // namespace async_fixed_arena
