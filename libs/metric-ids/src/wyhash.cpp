#include "wyhash2/wyhash.hpp"

#include <cstring>

namespace wyhash2 {

namespace {

constexpr std::uint64_t kS0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kS1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kS2 = 0x8ebc6af09c88c6e3ull;
constexpr std::uint64_t kS3 = 0x589965cc75374cc3ull;

inline std::uint64_t mix(std::uint64_t x, std::uint64_t y) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// Little-endian reads, whatever the host order.
inline std::uint64_t r64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t r32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
         static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}

}  // namespace

std::uint64_t wyhash_single(std::span<const std::uint8_t> bytes, std::uint64_t seed) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint64_t n = bytes.size();
  seed ^= kS0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      if (n <= 8) {
        a = r32(p);
        b = r32(p + n - 4);
      } else {
        a = r64(p);
        b = r64(p + n - 8);
      }
    } else if (n > 0) {
      a = static_cast<std::uint64_t>(p[0]) << 16 | static_cast<std::uint64_t>(p[n >> 1]) << 8 | p[n - 1];
    }
  } else {
    std::uint64_t i = n;
    const std::uint8_t* o = p;
    if (i > 48) {
      std::uint64_t see1 = seed;
      std::uint64_t see2 = seed;
      do {
        seed = mix(r64(o) ^ kS1, r64(o + 8) ^ seed);
        see1 = mix(r64(o + 16) ^ kS2, r64(o + 24) ^ see1);
        see2 = mix(r64(o + 32) ^ kS3, r64(o + 40) ^ see2);
        o += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = mix(r64(o) ^ kS1, r64(o + 8) ^ seed);
      o += 16;
      i -= 16;
    }
    // The sixteen bytes that end one byte before the input does: the last
    // byte of a long name never reaches the id. At least one round ran above,
    // so these reads stay inside the input.
    a = r64(o + i - 17);
    b = r64(o + i - 9);
  }
  return mix(kS1 ^ n, mix(a ^ kS1, b ^ seed));
}

}  // namespace wyhash2
