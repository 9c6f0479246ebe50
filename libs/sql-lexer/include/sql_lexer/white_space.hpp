#pragma once
// White space in the Unicode sense (the White_Space property, Unicode 15.0),
// which is wider than what the lexer skips: it also holds vertical tab, NEL,
// no-break space, the ideographic space and the other separators.
#include <cstddef>
#include <string_view>

namespace sql_lexer {

constexpr bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// What the trims remove besides white space.
enum class AlsoTrim { Nothing, Semicolons };

// Offset of the first character of `text` that is neither white space nor
// (with `Semicolons`) a semicolon. A byte that is not valid UTF-8 stops it.
std::size_t trimmed_begin(std::string_view text, AlsoTrim also = AlsoTrim::Nothing) noexcept;

// Offset just past the last character of `text` that is neither white space
// nor (with `Semicolons`) a semicolon. A byte that is not valid UTF-8 stops it.
std::size_t trimmed_end(std::string_view text, AlsoTrim also = AlsoTrim::Nothing) noexcept;

}  // namespace sql_lexer
