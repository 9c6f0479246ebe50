#include "base/bincode.hpp"

#include <fmt/format.h>

namespace base::bincode {

DecodeError unexpected_end() { return DecodeError(DecodeKind::UnexpectedEnd, "unexpected end of input"); }

DecodeError invalid_value(std::uint64_t value, std::string_view expected) {
  return DecodeError(DecodeKind::InvalidValue, fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

DecodeError invalid_utf8() { return DecodeError(DecodeKind::InvalidUtf8, "invalid UTF-8 in text"); }

DecodeError length_too_large(std::uint64_t count, std::size_t remaining) {
  return DecodeError(DecodeKind::LengthTooLarge,
                     fmt::format("length {} exceeds the {} bytes that remain", count, remaining));
}

bool is_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::expected<std::uint32_t, DecodeError> Decoder::get_variant(std::uint32_t count) {
  auto v = get<std::uint32_t>();
  if (!v) return std::unexpected(v.error());
  if (*v >= count) return std::unexpected(invalid_value(*v, fmt::format("variant index 0 <= i < {}", count)));
  return *v;
}

std::expected<std::uint64_t, DecodeError> Decoder::get_len(std::size_t min_item_size) {
  auto n = get<std::uint64_t>();
  if (!n) return std::unexpected(n.error());
  const std::size_t item = min_item_size == 0 ? 1 : min_item_size;
  if (*n > remaining() / item) return std::unexpected(length_too_large(*n, remaining()));
  return *n;
}

std::expected<std::string_view, DecodeError> Decoder::get_str() {
  auto n = get_len(1);
  if (!n) return std::unexpected(n.error());
  auto bytes = get_bytes(static_cast<std::size_t>(*n));
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_utf8(s)) return std::unexpected(invalid_utf8());
  return s;
}

}  // namespace base::bincode
