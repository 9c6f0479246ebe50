/*
 * Builds the decode errors and reads the checked values of a binary input: variant indexes, item
 * counts and texts. Each read hands on the error of a read below it unchanged. get_str takes its
 * length through get_len, so the length is checked against the remaining bytes before the bytes
 * are taken.
 */
#include "base/bincode.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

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
  // Dividing the remaining bytes, instead of multiplying the count, cannot overflow however large
  // the count is. With 10 bytes left and items of 4, 10 / 4 = 2, so a count of 3 is refused.
  if (*n > remaining() / item) return std::unexpected(length_too_large(*n, remaining()));
  return *n;
}

std::expected<std::string_view, DecodeError> Decoder::get_str() {
  auto n = get_len(1);
  if (!n) return std::unexpected(n.error());
  auto bytes = get_bytes(static_cast<std::size_t>(*n));
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!utf8::is_utf8(s)) return std::unexpected(invalid_utf8());
  return s;
}

}  // namespace base::bincode
