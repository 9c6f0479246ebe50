/*
 * Decodes UTF-8 one sequence at a time and builds on that step a validity check, an error text, a
 * lossy copy and quoted forms. next_utf8 alone judges the bytes; its callers loop over the input
 * and move on by the returned len, which is at least 1 even for bad bytes, so the loops end. The
 * quoted forms pass each code point through append_escaped, which hands the ones that need no
 * escape to append_utf8.
 */
#include "render.hpp"

#include <fmt/format.h>

namespace scram_sha_256::render {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Only the delimiter in use is escaped, so quoted leaves a single quote as it is and quoted_char
// leaves a double quote.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

}  // namespace

// pos must lie below bytes.size(), because the first byte is read unchecked. For E2 82 AC, cp goes
// 0x02, 0x82, 0x20AC, gaining six bits per byte.
Utf8Step next_utf8(std::string_view bytes, std::size_t pos) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // A lower second byte would be an overlong form: E0 A0 80 is U+0800, the first code point that
    // needs three bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= bytes.size()) return {0, i, false, true};
    const unsigned char b = at(pos + i);
    const bool ok = i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    // The offending byte is left out of len and decoded afresh: in E2 41 the step covers E2, and
    // 'A' survives.
    if (!ok) return {0, i, false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true, false};
}

bool is_utf8(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step s = next_utf8(bytes, pos);
    if (!s.valid) return false;
    pos += s.len;
  }
  return true;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step s = next_utf8(bytes, pos);
    // Tested first because an incomplete step has valid false too.
    if (s.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    if (!s.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", s.len, pos);
    pos += s.len;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step s = next_utf8(bytes, pos);
    if (s.valid) {
      out.append(bytes.substr(pos, s.len));
    } else {
      append_utf8(out, 0xFFFD);
    }
    pos += s.len;
  }
  return out;
}

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step s = next_utf8(bytes, pos);
    append_escaped(out, s.valid ? s.code_point : char32_t{0xFFFD}, '"');
    pos += s.len;
  }
  out += '"';
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace scram_sha_256::render
