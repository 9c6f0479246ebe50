/*
 * Supplies a generator per thread and uses a caller's generator to spread a duration evenly around
 * its nominal value.
 */
#include "servers_pool/randomness.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace servers_pool::randomness {

Rng& thread_rng() {
  thread_local Rng rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return Rng(seed);
  }();
  return rng;
}

// With d = 1000 ns, spread = 0.2 and u = 0.25, r = 1000 - 0.25 * 2 * 0.2 * 1000 = 900 ns.
std::chrono::nanoseconds add_randomness(std::chrono::nanoseconds d, double spread, Rng& rng) {
  // Written as a negation so that NaN, which fails both comparisons, aborts too.
  if (!(spread >= 0.0 && spread <= 1.0)) {
    std::fputs(fmt::format("spread ({}) must be in [0, 1] range\n", spread).c_str(), stderr);
    std::abort();
  }
  // 53 random bits: u is in [0, 1) exactly, never rounded up to 1.
  const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
  const double t = static_cast<double>(d.count());
  const double r = t + (u - 0.5) * 2.0 * spread * t;
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // kMax as a double rounds up to 2^63, so anything not below it would overflow the cast.
  if (!(r < static_cast<double>(kMax))) return std::chrono::nanoseconds(kMax);
  if (r <= 0.0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::floor(r)));
}

}  // namespace servers_pool::randomness
