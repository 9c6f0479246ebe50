#include "scram_sha_256/common/nonce.hpp"

#include <array>
#include <climits>

#include <openssl/rand.h>

namespace scram_sha_256::common {

namespace {
constexpr char kNonceChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kCharCount = sizeof(kNonceChars) - 1;
// The largest multiple of 62 a byte can hold; bytes at or above it are drawn
// again so that every character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kCharCount * kCharCount;
}  // namespace

bool os_random(std::span<std::uint8_t> out) noexcept {
  return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::expected<std::string, NonceError> generate_nonce(const RandomSource& source) {
  std::string nonce;
  nonce.reserve(kNonceLength);
  std::array<std::uint8_t, 32> pool;
  // A working source fills the nonce in one round almost always; a source
  // stuck on refused bytes must not hang the login.
  for (int round = 0; nonce.size() < kNonceLength; ++round) {
    if (round == 64 || !source(pool)) {
      return std::unexpected(NonceError(NonceErrorKind::RandomSourceFailed, "Unable to draw random bytes for a nonce"));
    }
    for (std::uint8_t b : pool) {
      if (b >= kAcceptBelow) continue;
      nonce += kNonceChars[b % kCharCount];
      if (nonce.size() == kNonceLength) break;
    }
  }
  return nonce;
}

}  // namespace scram_sha_256::common
