#pragma once
// The text-level test behind "does this statement open a transaction".
#include <span>
#include <string_view>

namespace msg_relay::query_hash {

// Whether `text`, after its leading white space (Unicode White_Space), begins
// with one of `upper_prefixes` once its ASCII letters are upper-cased. The
// prefixes are compared as given, so they must be upper case to ever match.
// There is deliberately no word-boundary check ("BEGINNING" matches "BEGIN")
// and no comment skipping ("/* x */ begin" does not match).
bool text_starts_with_any(std::string_view text, std::span<const std::string_view> upper_prefixes) noexcept;

}  // namespace msg_relay::query_hash
