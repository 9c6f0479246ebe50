#pragma once
// Random spread for timers and back-off waits, so that timers set at the
// same moment do not fire together.
#include <chrono>
#include <random>

namespace servers_pool::randomness {

using Rng = std::mt19937_64;

// This thread's generator, seeded once from the system's entropy source.
Rng& thread_rng();

// `d` moved uniformly within [d × (1 − spread), d × (1 + spread)). A spread
// outside [0, 1] (NaN included) is a programming error and stops the
// process with "spread ({}) must be in [0, 1] range". A result past the
// longest duration becomes the longest duration.
std::chrono::nanoseconds add_randomness(std::chrono::nanoseconds d, double spread, Rng& rng);
inline std::chrono::nanoseconds add_randomness(std::chrono::nanoseconds d, double spread) {
  return add_randomness(d, spread, thread_rng());
}

}  // namespace servers_pool::randomness
