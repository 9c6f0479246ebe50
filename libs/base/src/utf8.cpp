#include "base/utf8.hpp"

namespace base::utf8 {

// The second byte's range depends on the lead byte so that overlong forms,
// surrogates and values past U+10FFFF end the maximal subpart at once.
Step decode(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacement, 1, false, false};  // continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= n) return {kReplacement, i, false, true};
    const unsigned char b = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kReplacement, i, false, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, len, true, false};
}

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = decode(bytes.substr(i));
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

}  // namespace base::utf8
