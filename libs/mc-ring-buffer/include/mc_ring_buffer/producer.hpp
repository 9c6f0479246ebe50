#pragma once
// The producer side of the metrics ring: a single-producer, single-consumer
// queue in memory shared with the collector process.
//
// Layout (little-endian, naturally aligned words):
//   0   u64 consumer_index   written by the collector
//   8   u64 write_index      published end of the written slots
//   16  u8  overflow         set to 1 when a value is dropped on a full ring
//   64 + 24 * i              slot i: u64 id, u64 kind, u64 value
//
// Writing a slot makes no system call, takes no lock and allocates nothing.
// The shared consumer index is read only when the cached copy says the ring
// may be full, and the write index is stored once per `batch_size` writes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace mc_ring_buffer {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kSlotSize = 24;
inline constexpr std::size_t kConsumerIndexOffset = 0;
inline constexpr std::size_t kWriteIndexOffset = 8;
inline constexpr std::size_t kOverflowOffset = 16;

// The bytes a ring of `length` slots occupies, or nothing when that size is
// not representable as an object size.
std::optional<std::size_t> ring_bytes(std::uint64_t length) noexcept;

class Producer {
 public:
  // Gives the memory back when the producer is done with it (munmap for a
  // shared mapping).
  using Release = void (*)(void* base, std::size_t size) noexcept;

  // Takes over `size` bytes at `base` (at least ring_bytes(length), 8-byte
  // aligned), written from slot 0 on. `length` and `batch_size` are not 0.
  Producer(void* base, std::size_t size, std::uint64_t length, std::uint64_t batch_size, Release release) noexcept
      : base_(static_cast<unsigned char*>(base)), size_(size), length_(length), batch_size_(batch_size),
        release_(release) {}
  Producer(Producer&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(other.size_), length_(other.length_),
        batch_size_(other.batch_size_), release_(other.release_), position_(other.position_),
        cached_consumer_(other.cached_consumer_), unpublished_(other.unpublished_) {}
  Producer& operator=(Producer&& other) noexcept {
    if (this != &other) {
      close();
      base_ = std::exchange(other.base_, nullptr);
      size_ = other.size_;
      length_ = other.length_;
      batch_size_ = other.batch_size_;
      release_ = other.release_;
      position_ = other.position_;
      cached_consumer_ = other.cached_consumer_;
      unpublished_ = other.unpublished_;
    }
    return *this;
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer() { close(); }

  // Writes one slot. False when the ring is full: the value is dropped and
  // the overflow flag is set. The ring holds at most length - 1 unread slots.
  bool push(std::uint64_t id, std::uint64_t kind, std::uint64_t value) noexcept {
    std::uint64_t next = position_ + 1;
    if (next == length_) next = 0;
    if (next == cached_consumer_) {
      cached_consumer_ = std::atomic_ref(word(kConsumerIndexOffset)).load(std::memory_order_acquire);
      if (next == cached_consumer_) {
        std::atomic_ref(base_[kOverflowOffset]).store(1, std::memory_order_relaxed);
        return false;
      }
    }
    auto* slot = reinterpret_cast<std::uint64_t*>(base_ + kHeaderSize + position_ * kSlotSize);
    slot[0] = id;
    slot[1] = kind;
    slot[2] = value;
    position_ = next;
    if (++unpublished_ == batch_size_) publish();
    return true;
  }

  // Makes every written slot visible to the collector now.
  void publish() noexcept {
    std::atomic_ref(word(kWriteIndexOffset)).store(position_, std::memory_order_release);
    unpublished_ = 0;
  }

  // Publishes what is unpublished and releases the memory. Idempotent.
  void close() noexcept {
    if (base_ == nullptr) return;
    if (unpublished_ != 0) publish();
    release_(std::exchange(base_, nullptr), size_);
  }

  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t batch_size() const noexcept { return batch_size_; }

 private:
  std::uint64_t& word(std::size_t offset) noexcept { return *reinterpret_cast<std::uint64_t*>(base_ + offset); }

  unsigned char* base_;
  std::size_t size_;
  std::uint64_t length_;
  std::uint64_t batch_size_;
  Release release_;
  std::uint64_t position_ = 0;
  std::uint64_t cached_consumer_ = 0;
  std::uint64_t unpublished_ = 0;
};

}  // namespace mc_ring_buffer
