#pragma once
// Coroutine frames of Asio awaitables come from a per-thread cache of size
// classes (`asio_impl::frames`) instead of Asio's own recycling, which keeps
// only frames of at most 1,020 bytes, takes the first cached block that is
// large enough, and frees a cached block on every miss: the relay's step
// frames (several KiB) cost a heap allocation each, and each of those threw
// a small cached frame away, so that one transaction made some fifteen heap
// allocations.
//
// This header is force-included into every translation unit that uses Asio
// (see cmake/Dependencies.cmake): an explicit specialisation must be seen
// before any use of the template it specialises, or two translation units
// could allocate and free one frame by different rules.
#include <cstddef>

#include <boost/asio/detail/thread_info_base.hpp>

namespace asio_impl::frames {

// A block of at least `size` bytes, aligned to `align`.
void* allocate(std::size_t size, std::size_t align);
// Gives back a block from `allocate` of the same `size`.
void deallocate(void* pointer, std::size_t size) noexcept;

// What this thread's cache did since the thread started (for tests).
struct Counters {
  std::size_t heap_allocations = 0;  // blocks that came from the heap
  std::size_t reuses = 0;            // blocks handed out again from the cache
  std::size_t cached_bytes = 0;      // bytes held now
};
Counters thread_counters() noexcept;

}  // namespace asio_impl::frames

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(awaitable_frame_tag,
                                                                                thread_info_base*,
                                                                                std::size_t size,
                                                                                std::size_t align) {
  return ::asio_impl::frames::allocate(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(awaitable_frame_tag,
                                                                                 thread_info_base*, void* pointer,
                                                                                 std::size_t size) {
  ::asio_impl::frames::deallocate(pointer, size);
}

}  // namespace boost::asio::detail
