#pragma once
// Random values that a client could exploit if it could guess them:
// cancellation tokens, MD5 salts, SCRAM nonce parts and salts. They come from
// OpenSSL's generator, which keeps one DRBG per thread (seeded from the
// system's entropy source), so concurrent sessions never contend on a lock.
// Small requests are served from a per-thread block drawn from it.
#include <cstdint>
#include <span>

namespace dunvo::secure_random {

// Fills `out`. A failure of the generator is not survivable (every token and
// salt would be guessable): it is logged and the process stops.
void fill(std::span<std::uint8_t> out);

std::uint32_t next_u32();

// Uniform over [low, high], without modulo bias.
std::uint32_t uniform(std::uint32_t low, std::uint32_t high);

}  // namespace dunvo::secure_random
