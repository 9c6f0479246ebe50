#pragma once
// The test binary replaces the global operator new (datagram_test.cpp) to
// count heap allocations, so that the per-tick paths can be shown to stay
// off the heap.
namespace tandel_test {

// Allocations made by this process so far, from any thread.
long allocations();

}  // namespace tandel_test
