#include "c_strings/as_c_string.hpp"

#include <cstdint>

namespace c_strings {

namespace {

// Length of the character at the front of `p[0..n)`, n > 0: a well-formed
// UTF-8 sequence, or the maximal prefix of one that could still have been
// completed (counted as one replacement character), or one stray byte.
std::size_t char_len(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t c = p[0];
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) return i;
    const std::uint8_t b = p[i];
    if (b < lo || b > hi) return i;
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

bool ends_with_nul(std::string_view text) noexcept { return !text.empty() && text.back() == '\0'; }

// Feeds the converted form of `text` to `emit` as runs of bytes to copy
// verbatim (`run`) and single replacement dots (`dot`), terminator included.
template <typename Run, typename Dot, typename Nul>
auto convert(std::string_view text, Run&& run, Dot&& dot, Nul&& nul) -> decltype(run(text)) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  // A final NUL is the terminator itself; everything before it is converted.
  const std::size_t body = ends_with_nul(text) ? n - 1 : n;
  std::size_t i = 0;
  while (i < body) {
    std::size_t j = i;
    while (j < body && p[j] < 0x80 && p[j] != 0) ++j;
    if (j > i) {
      if (auto r = run(text.substr(i, j - i)); !r) return r;
      i = j;
      continue;
    }
    if (auto r = dot(); !r) return r;
    i += p[i] == 0 ? 1 : char_len(p + i, body - i);
  }
  return nul();
}

}  // namespace

std::size_t cstr_len(std::string_view text) noexcept {
  std::size_t len = 0;
  convert(
      text,
      [&](std::string_view r) {
        len += r.size();
        return true;
      },
      [&] {
        ++len;
        return true;
      },
      [&] {
        ++len;
        return true;
      });
  return len;
}

std::expected<void, base::IoError> write_as_c_string(std::string_view text, base::Cursor& out) {
  return convert(
      text, [&](std::string_view r) { return out.write(r); }, [&] { return out.put_u8('.'); },
      [&] { return out.put_u8(0); });
}

CString into_c_string(std::string_view text) {
  std::string bytes;
  bytes.reserve(cstr_len(text));
  convert(
      text,
      [&](std::string_view r) {
        bytes.append(r);
        return true;
      },
      [&] {
        bytes.push_back('.');
        return true;
      },
      [&] {
        bytes.push_back('\0');
        return true;
      });
  return CString(CString::Raw{}, std::move(bytes));
}

}  // namespace c_strings
