#pragma once
// Counts every heap allocation of the process, on every thread, for
// benchmarks that report allocations per operation.
//
// Every heap allocation goes through the two functions below: operator new
// calls malloc, and Asio's handlers and the coroutine frame cache use
// aligned_alloc. They replace the C library's and forward to its own entry
// points. This header defines the program's malloc and aligned_alloc: include
// it in exactly one source of a benchmark binary, never in a sanitizer build
// (the sanitizers replace malloc themselves). They are noexcept as the C
// library declares them, so that a header included after this one (one that
// includes <malloc.h>) agrees with them.
#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace base::bench {

inline std::atomic<std::size_t> g_process_allocations{0};

// Allocations so far; a benchmark reads it before and after what it measures.
inline std::size_t process_allocations() noexcept { return g_process_allocations.load(std::memory_order_relaxed); }

}  // namespace base::bench

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
  base::bench::g_process_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  base::bench::g_process_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
}
