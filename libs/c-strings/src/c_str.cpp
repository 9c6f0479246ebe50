/*
 * Finds the first zero byte in a byte range and accepts or splits the range by where it lies. The
 * views handed out point into the caller's bytes, which must outlive them; the CString factory
 * copies after the same check.
 */
#include "c_strings/c_str.hpp"

#include <cstring>

#include "base/escape.hpp"

namespace c_strings {

std::optional<CStr> CStr::from_bytes_with_nul(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  // One comparison covers both refusals: in "o\0k\0" the search stops at index 1 instead of 3, and
  // in "ok" it gives null.
  if (nul != bytes.data() + bytes.size() - 1) return std::nullopt;
  return CStr(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<CStr> CStr::from_bytes_with_nul(std::string_view bytes) noexcept {
  return from_bytes_with_nul(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::pair<CStr, std::span<const std::uint8_t>>> split_first(
    std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  if (nul == nullptr) return std::nullopt;
  // Counts the zero byte too, so "name\0value\0" splits into 5 bytes and the 6 after them.
  const std::size_t len = static_cast<const std::uint8_t*>(nul) - bytes.data() + 1;
  return std::pair{CStr(reinterpret_cast<const char*>(bytes.data()), len), bytes.subspan(len)};
}

std::optional<CString> CString::from_bytes_with_nul(std::string_view bytes) {
  auto s = CStr::from_bytes_with_nul(bytes);
  if (!s) return std::nullopt;
  return CString(*s);
}

std::string debug(CStr s) { return base::escape::c_quoted(s.view()); }

}  // namespace c_strings
