#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. The
// one decoder behind the codec's text check, the configuration file check and
// the lossy and escaped forms of `base/escape.hpp`.
#include <cstddef>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One character decoded from the front of some bytes.
struct Step {
  // The code point; U+FFFD when `valid` is false.
  char32_t code_point;
  // Bytes taken: the whole sequence, or for an ill-formed one its maximal
  // subpart (the rule Unicode recommends for replacement: a lead byte and the
  // continuation bytes that could still have completed it count as one; any
  // other stray byte counts alone). At least 1.
  std::size_t len;
  bool valid;
  // The bytes ended inside a sequence that was well-formed so far.
  bool incomplete;
};

// Decodes the first character of `bytes`, which must not be empty.
Step decode(std::string_view bytes) noexcept;

// True when all of `bytes` is UTF-8.
bool is_utf8(std::string_view bytes) noexcept;

}  // namespace base::utf8
