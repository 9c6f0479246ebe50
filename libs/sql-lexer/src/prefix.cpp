#include "msg_relay/query_hash/prefix.hpp"

#include "sql_lexer/white_space.hpp"

namespace msg_relay::query_hash {

// Compares byte by byte with the text's ASCII letters upper-cased, which is
// the same as upper-casing a copy first, without making one.
bool text_starts_with_any(std::string_view text, std::span<const std::string_view> upper_prefixes) noexcept {
  text.remove_prefix(sql_lexer::trimmed_begin(text));
  for (const std::string_view prefix : upper_prefixes) {
    if (prefix.size() > text.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; equal && i < prefix.size(); ++i) {
      const char c = text[i];
      equal = ((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c) == prefix[i];
    }
    if (equal) return true;
  }
  return false;
}

}  // namespace msg_relay::query_hash
