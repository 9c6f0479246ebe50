/*
 * Converts between raw bytes and padded base64 text over the standard alphabet. The _into
 * functions write to a buffer the caller has sized with encoded_length or decoded_capacity and
 * return the count written, while encode, encode_append and decode do that sizing themselves.
 * Decoding is strict: a byte sequence has exactly one accepted text, and malformed text comes back
 * as a DecodeError.
 */
#include "scram_sha_256/common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace scram_sha_256::common::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts kAlphabet at compile time: 'A' maps to 0, '/' to 63. '=' stays kInvalid, so padding in a
// wrong place fails as an invalid byte.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

DecodeError invalid_byte(std::size_t offset, unsigned char byte) {
  return DecodeError(DecodeErrorKind::InvalidByte, fmt::format("Invalid byte {}, offset {}", byte, offset));
}

}  // namespace

// Rounds up to whole groups: 4 raw bytes give (4 + 2) / 3 * 4 = 8 characters.
std::size_t encoded_length(std::size_t raw_len) noexcept { return (raw_len + 2) / 3 * 4; }

// The caller must supply at least encoded_length(raw.size()) characters, as the writes are not
// bounds-checked.
std::size_t encode_into(std::span<const std::uint8_t> raw, std::span<char> out) noexcept {
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    const std::uint32_t v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = kAlphabet[(v >> 6) & 0x3F];
    out[o++] = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = raw.size() - i;
  if (rest != 0) {
    // One or two bytes are left, and the missing low bits are zero. The single byte 0x4D gives
    // "TQ==".
    const std::uint32_t v = (raw[i] << 16) | (rest == 2 ? raw[i + 1] << 8 : 0);
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
  return o;
}

void encode_append(std::span<const std::uint8_t> raw, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + encoded_length(raw.size()));
  encode_into(raw, std::span(out).subspan(at));
}

std::string encode(std::span<const std::uint8_t> raw) {
  std::string out;
  encode_append(raw, out);
  return out;
}

// An upper bound that ignores padding: "TQ==" yields 3 here but decodes to 1 byte.
std::size_t decoded_capacity(std::size_t text_len) noexcept { return (text_len + 3) / 4 * 3; }

std::expected<std::size_t, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // The test uses the bound, not the exact size: 44 characters need room for 33 bytes even if
  // padding makes the result 32.
  if (decoded_capacity(text.size()) > out.size()) {
    return std::unexpected(DecodeError(DecodeErrorKind::OutputTooSmall, "Output slice too small"));
  }
  if (text.size() % 4 != 0) {
    return std::unexpected(
        DecodeError(DecodeErrorKind::InvalidLength, fmt::format("Invalid base64 length {}", text.size())));
  }
  std::size_t written = 0;
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last_group = g + 4 == text.size();
    // Padding may stand only at the end of the last group: "xx==" or "xxx=".
    std::size_t pad = 0;
    if (last_group) {
      if (text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
      // Three or four '=' in a group leave too few symbols for even one byte.
      if (pad == 2 && text[g + 1] == '=') {
        return std::unexpected(DecodeError(DecodeErrorKind::InvalidPadding, "Invalid padding"));
      }
    }
    std::uint32_t v = 0;
    const std::size_t symbols = 4 - pad;
    for (std::size_t k = 0; k < symbols; ++k) {
      const auto c = static_cast<unsigned char>(text[g + k]);
      const std::uint8_t d = kTable[c];
      if (d == kInvalid) return std::unexpected(invalid_byte(g + k, c));
      // The symbols land at shifts 18, 12, 6 and 0, so bytes can be read from the top of v
      // whatever the padding.
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    // Canonical form: the bits a padded group does not carry are zero.
    const std::uint32_t unused_mask = pad == 2 ? 0xFFFF : pad == 1 ? 0xFF : 0;
    // "TR==" gives v = 0x4D1000; the mask 0xFFFF finds the stray 0x1000, and the error points at
    // 'R', the last real symbol.
    if ((v & unused_mask) != 0) {
      const std::size_t at = g + symbols - 1;
      return std::unexpected(DecodeError(
          DecodeErrorKind::InvalidLastSymbol,
          fmt::format("Invalid last symbol {}, offset {}", static_cast<unsigned char>(text[at]), at)));
    }
    out[written++] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) out[written++] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) out[written++] = static_cast<std::uint8_t>(v);
  }
  return written;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  std::vector<std::uint8_t> out(decoded_capacity(text.size()));
  auto n = decode_into(text, out);
  if (!n) return std::unexpected(std::move(n.error()));
  // Drops the spare bytes that padding left in the upper-bound buffer.
  out.resize(*n);
  return out;
}

DecodeError invalid_decoded_length(std::size_t got, std::size_t expected) {
  return DecodeError(DecodeErrorKind::InvalidDecodedLength,
                     fmt::format("Invalid decoded length {}, expected {}", got, expected));
}

}  // namespace scram_sha_256::common::base64
