#include "asio_impl/frame_cache.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace asio_impl::frames {

namespace {

// Size classes in steps of 64 bytes up to 16 KiB: a frame wastes under 64
// bytes, and the relay's largest step frames (about 5.5 KiB) are cached.
constexpr std::size_t kStep = 64;
constexpr std::size_t kLargest = 16 * 1024;
constexpr std::size_t kClasses = kLargest / kStep;
// Bounds on what one thread keeps: enough for the frames of a few hundred
// exchanges in flight on one worker, small next to what those exchanges
// hold themselves.
constexpr std::uint16_t kPerClass = 64;
constexpr std::size_t kThreadBytes = 512 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  std::array<FreeBlock*, kClasses> heads{};
  std::array<std::uint16_t, kClasses> counts{};
  std::size_t bytes = 0;
  std::size_t heap_allocations = 0;
  std::size_t reuses = 0;

  void release_all() noexcept {
    for (std::size_t i = 0; i < kClasses; ++i) {
      while (FreeBlock* b = heads[i]) {
        heads[i] = b->next;
        std::free(b);
      }
      counts[i] = 0;
    }
    bytes = 0;
  }
};

// Plain thread-locals (no guard, no destructor) on the hot path; the one
// with a destructor is touched only when a thread's cache is made, and
// frees it when the thread ends. Frames freed after that (a thread's last
// destructors) go straight back to the heap.
thread_local Cache* t_cache = nullptr;
thread_local bool t_cache_gone = false;

struct Reaper {
  bool armed = false;
  ~Reaper() {
    if (t_cache != nullptr) {
      t_cache->release_all();
      t_cache->~Cache();
      std::free(t_cache);
      t_cache = nullptr;
    }
    t_cache_gone = true;
  }
};
thread_local Reaper t_reaper;

Cache* cache() noexcept {
  if (t_cache != nullptr) [[likely]] return t_cache;
  if (t_cache_gone) return nullptr;
  // From malloc like the blocks, not from operator new, which a program may
  // replace (the allocation tests count it).
  void* raw = std::malloc(sizeof(Cache));
  if (raw == nullptr) return nullptr;
  t_cache = ::new (raw) Cache{};
  t_reaper.armed = true;
  return t_cache;
}

constexpr std::size_t class_of(std::size_t size) noexcept { return (size + kStep - 1) / kStep - 1; }
constexpr std::size_t class_bytes(std::size_t cls) noexcept { return (cls + 1) * kStep; }

void* heap_block(std::size_t bytes, std::size_t align) {
  void* p = align <= alignof(std::max_align_t) ? std::malloc(bytes) : std::aligned_alloc(align, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* allocate(std::size_t size, std::size_t align) {
  if (size == 0) size = 1;
  if (size > kLargest) return heap_block(size, align);
  const std::size_t cls = class_of(size);
  Cache* c = cache();
  if (c != nullptr) {
    FreeBlock* b = c->heads[cls];
    if (b != nullptr && reinterpret_cast<std::uintptr_t>(b) % align == 0) {
      c->heads[cls] = b->next;
      --c->counts[cls];
      c->bytes -= class_bytes(cls);
      ++c->reuses;
      return b;
    }
    ++c->heap_allocations;
  }
  // Class-sized, so that any block of the class can serve any request of it.
  return heap_block(class_bytes(cls), align);
}

void deallocate(void* pointer, std::size_t size) noexcept {
  if (pointer == nullptr) return;
  if (size == 0) size = 1;
  if (size <= kLargest) {
    const std::size_t cls = class_of(size);
    Cache* c = cache();
    if (c != nullptr && c->counts[cls] < kPerClass && c->bytes + class_bytes(cls) <= kThreadBytes) {
      auto* b = static_cast<FreeBlock*>(pointer);
      b->next = c->heads[cls];
      c->heads[cls] = b;
      ++c->counts[cls];
      c->bytes += class_bytes(cls);
      return;
    }
  }
  std::free(pointer);
}

Counters thread_counters() noexcept {
  const Cache* c = t_cache;
  if (c == nullptr) return {};
  return Counters{c->heap_allocations, c->reuses, c->bytes};
}

}  // namespace asio_impl::frames
