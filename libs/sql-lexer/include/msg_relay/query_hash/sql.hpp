#pragma once
// The normalised form of a statement text: constants become placeholders,
// letter case and spacing are made uniform and comments disappear, so that
// statements that differ only in their constants share one form (and so one
// `QueryId`). Identifiers computed by other programs for the same statement
// must come out equal, so every rule here is kept to the byte, odd corners
// included (see normalize.cpp).
#include <optional>
#include <string>
#include <string_view>

namespace msg_relay::query_hash::sql {

// The normalised text, or nothing when `text` cannot be normalised: a lexical
// failure (unterminated comment, string, quoted identifier or dollar-quoted
// string, a bad bit or hexadecimal string, UESCAPE), a text that is not
// UTF-8, a normalised form more than four times as long as the text (only
// reachable by reusing one constant many times, see normalize.cpp) or any
// unexpected failure inside. Never throws.
std::optional<std::string> normalize_query(std::string_view text) noexcept;

}  // namespace msg_relay::query_hash::sql
