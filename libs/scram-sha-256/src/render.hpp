#pragma once
// Rendering of received bytes inside error texts: lossy UTF-8 and the quoted
// forms with escapes, so that a peer's bytes can never break a log line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scram_sha_256::render {

// One step of UTF-8 decoding. For an invalid sequence `valid` is false and
// `len` is the length of its maximal valid prefix (at least 1); `incomplete`
// says the input ended inside an otherwise valid sequence.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t len = 1;
  bool valid = false;
  bool incomplete = false;
};
Utf8Step next_utf8(std::string_view bytes, std::size_t pos) noexcept;

bool is_utf8(std::string_view bytes) noexcept;
// The text of the UTF-8 error in `bytes`, or nothing when they are valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// "…" with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view bytes);
// '…' for one character, escaped the same way.
std::string quoted_char(char32_t c);

}  // namespace scram_sha_256::render
