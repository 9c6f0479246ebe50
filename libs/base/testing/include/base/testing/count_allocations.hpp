#pragma once
// Counts the allocations a test makes through operator new while it asks for
// it: a test of a path that must allocate nothing switches the count on,
// runs the path, and reads the count.
//
// This header defines the program's replacement operator new and delete
// (replacement functions cannot be inline): include it in exactly one
// source file of a test binary.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace base::testing {

inline std::atomic<bool> g_counting{false};
inline std::atomic<std::size_t> g_allocations{0};

inline void* counted_allocation(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace base::testing

void* operator new(std::size_t n) { return base::testing::counted_allocation(n); }
void* operator new[](std::size_t n) { return base::testing::counted_allocation(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
