#pragma once
// The 64-bit hash behind metric ids. It is a variant of the published wyhash
// (same four primes, different tail handling), so it cannot be swapped for a
// library implementation: the collector relates values to names through ids
// computed exactly this way.
#include <cstdint>
#include <span>
#include <string_view>

namespace wyhash2 {

std::uint64_t wyhash_single(std::span<const std::uint8_t> bytes, std::uint64_t seed) noexcept;

inline std::uint64_t wyhash_single(std::string_view text, std::uint64_t seed) noexcept {
  return wyhash_single(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), seed);
}

}  // namespace wyhash2
