#pragma once
// Strict base64: the standard alphabet, "=" padding required, canonical
// padding bits. A lenient decoder would let two different texts stand for
// one proof, and let a peer smuggle bytes through the unused bits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace scram_sha_256::common::base64 {

enum class DecodeErrorKind {
  InvalidLength,      // not a whole number of 4-character groups
  InvalidByte,        // a byte outside the alphabet, or "=" where none may stand
  InvalidLastSymbol,  // the last symbol carries non-zero unused bits
  InvalidPadding,     // padding of three characters
  OutputTooSmall,     // more decoded bytes than the caller's area holds
  InvalidDecodedLength,  // decoded, but not the length the value needs
};
using DecodeError = base::Error<DecodeErrorKind>;

std::size_t encoded_length(std::size_t raw_len) noexcept;
// Writes `encoded_length(raw.size())` characters; `out` must hold them.
std::size_t encode_into(std::span<const std::uint8_t> raw, std::span<char> out) noexcept;
void encode_append(std::span<const std::uint8_t> raw, std::string& out);
inline void encode_append(std::string_view raw, std::string& out) {
  encode_append(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), out);
}
std::string encode(std::span<const std::uint8_t> raw);

// Upper bound of the decoded length, from the group count alone.
std::size_t decoded_capacity(std::size_t text_len) noexcept;
// Decodes into `out`; refuses before decoding anything when the text's groups
// could exceed it. Returns the number of bytes written.
std::expected<std::size_t, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

DecodeError invalid_decoded_length(std::size_t got, std::size_t expected);

}  // namespace scram_sha_256::common::base64
