#include "dunvo/secure_random.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace dunvo::secure_random {

namespace {

void generate(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      LOG_ERROR("dunvo::secure_random", "The random generator failed (OpenSSL error {})",
                ERR_get_error());
      std::abort();
    }
    out = out.subspan(n);
  }
}

// Every call into the generator costs microseconds of locking and fork
// checks, far more than the few bytes a token or salt needs: each thread
// draws a block at a time and hands it out piecewise. Bytes handed out are
// wiped from the block, so none stays behind after use.
class Reserve {
 public:
  static constexpr std::size_t kSize = 256;

  void take(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      if (used_ == kSize) {
        generate(bytes_);
        used_ = 0;
      }
      const std::size_t n = std::min(out.size(), kSize - used_);
      std::memcpy(out.data(), bytes_.data() + used_, n);
      OPENSSL_cleanse(bytes_.data() + used_, n);
      used_ += n;
      out = out.subspan(n);
    }
  }

  ~Reserve() { OPENSSL_cleanse(bytes_.data(), kSize); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  std::size_t used_ = kSize;
};

thread_local Reserve reserve;

}  // namespace

void fill(std::span<std::uint8_t> out) {
  // Large requests (keys, salts of configured users) go to the generator
  // directly instead of draining the reserve.
  if (out.size() > Reserve::kSize / 4) {
    generate(out);
    return;
  }
  reserve.take(out);
}

std::uint32_t next_u32() {
  std::uint8_t b[4];
  fill(b);
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t span = static_cast<std::uint64_t>(high) - low + 1;
  if (span > UINT32_MAX) return next_u32();
  // Reject the top sliver of the 32-bit range that would make some results
  // more likely than others.
  const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % span);
  for (;;) {
    const std::uint64_t v = next_u32();
    if (v < limit) return low + static_cast<std::uint32_t>(v % span);
  }
}

}  // namespace dunvo::secure_random
