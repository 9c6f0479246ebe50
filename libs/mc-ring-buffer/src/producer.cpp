#include "mc_ring_buffer/producer.hpp"

#include <cstddef>
#include <limits>

namespace mc_ring_buffer {

std::optional<std::size_t> ring_bytes(std::uint64_t length) noexcept {
  // An object size must fit a signed size as well (mmap offsets, ptrdiff_t).
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (length > (kMax - kHeaderSize) / kSlotSize) return std::nullopt;
  return static_cast<std::size_t>(kHeaderSize + length * kSlotSize);
}

}  // namespace mc_ring_buffer
