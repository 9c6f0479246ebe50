#pragma once
// Nonces: 20 characters from "A"-"Z", "a"-"z", "0"-"9", drawn from a
// cryptographic random source. The source is a parameter so that tests can
// make exchanges reproducible.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace scram_sha_256::common {

inline constexpr std::size_t kNonceLength = 20;

// Fills the area with random bytes; false when it cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// OpenSSL's RAND_bytes.
bool os_random(std::span<std::uint8_t> out) noexcept;

enum class NonceErrorKind { RandomSourceFailed };
using NonceError = base::Error<NonceErrorKind>;

// A fresh nonce, uniform over the 62 characters.
std::expected<std::string, NonceError> generate_nonce(const RandomSource& source = os_random);

}  // namespace scram_sha_256::common
