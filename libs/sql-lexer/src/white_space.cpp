/*
 * Finds where white space, and semicolons on request, stop at either end of a text, as byte
 * offsets with nothing copied. Both scans test ASCII bytes directly and decode UTF-8 for the rest.
 * Malformed bytes end a scan and are kept.
 */
#include "sql_lexer/white_space.hpp"

#include "base/utf8.hpp"

namespace sql_lexer {
namespace {

bool trimmed(char32_t c, AlsoTrim also) noexcept {
  return is_white_space(c) || (also == AlsoTrim::Semicolons && c == ';');
}

}  // namespace

std::size_t trimmed_begin(std::string_view text, AlsoTrim also) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!trimmed(b, also)) break;
      ++i;
      continue;
    }
    const base::utf8::Step step = base::utf8::decode(text.substr(i));
    if (!step.valid || !trimmed(step.code_point, also)) break;
    i += step.len;
  }
  return i;
}

std::size_t trimmed_end(std::string_view text, AlsoTrim also) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!trimmed(b, also)) break;
      --end;
      continue;
    }
    // Back over at most three continuation bytes to the lead byte, then
    // decode forward: the character must end exactly at `end`.
    std::size_t begin = end - 1;
    while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    const base::utf8::Step step = base::utf8::decode(text.substr(begin, end - begin));
    // For E3 80 80 at the end, begin lands on E3 and the decoded length must be 3. A shorter
    // character followed by stray continuation bytes fails this test and stays.
    if (!step.valid || step.len != end - begin || !trimmed(step.code_point, also)) break;
    end = begin;
  }
  return end;
}

}  // namespace sql_lexer
