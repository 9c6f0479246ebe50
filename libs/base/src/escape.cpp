/*
 * Renders raw bytes and characters as printable text. The byte forms judge one byte at a time; the
 * text forms take characters from utf8::decode and advance by the length it reports, which is at
 * least 1, so their loops end. The append_ functions add to the end of the caller's string, and
 * forms such as str_debug wrap them around an empty one.
 */
#include "base/escape.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace base::escape {

namespace {

constexpr char kHex[] = "0123456789abcdef";
using utf8::kReplacement;

bool is_scalar(char32_t c) noexcept { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void put_hex_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

void put_unicode_escape(std::string& out, char32_t c) {
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '}';
}

// Shared by the text and character debug forms; the quote that delimits the
// form is the one that gets escaped.
void put_debug_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  // The controls with a short escape have already returned from the switch, so only the others get
  // the hexadecimal form.
  if (is_control(c)) {
    put_unicode_escape(out, c);
    return;
  }
  append_utf8(out, c);
}

}  // namespace

void append_c_quoted(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  for (const char ch : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up could be negative and miss
    // the range test's meaning.
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += ch;
        } else {
          put_hex_escape(out, b);
        }
    }
  }
  out += '"';
}

std::string c_quoted(std::string_view bytes) {
  std::string out;
  append_c_quoted(out, bytes);
  return out;
}

std::string c_quoted_option(std::optional<std::string_view> bytes) {
  if (!bytes) return "None";
  std::string out = "Some(";
  append_c_quoted(out, *bytes);
  out += ')';
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing first means the branches below see only scalar values. U+00B5 takes two bytes: 0xC0
  // | 2 and 0x80 | 0x35, that is C2 B5.
  if (!is_scalar(c)) c = kReplacement;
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

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  out.reserve(out.size() + n);
  std::size_t i = 0;
  while (i < n) {
    // Copy runs of valid text whole; only ill-formed parts are rewritten.
    const std::size_t start = i;
    utf8::Step step{};
    while (i < n) {
      step = utf8::decode(bytes.substr(i));
      if (!step.valid) break;
      i += step.len;
    }
    out.append(bytes.data() + start, i - start);
    // Bytes are left here only after the break, so `step` still describes the ill-formed part. For
    // "a", 0xFF, "b" the rounds write "a" and U+FFFD, then "b".
    if (i < n) {
      append_utf8(out, kReplacement);
      i += step.len;
    }
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  append_lossy_utf8(out, bytes);
  return out;
}

void append_str_debug(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t i = 0;
  while (i < n) {
    // Ill-formed bytes need no branch of their own: their code point is already U+FFFD, which
    // passes through unescaped.
    const utf8::Step step = utf8::decode(text.substr(i));
    put_debug_char(out, step.code_point, '"');
    i += step.len;
  }
  out += '"';
}

std::string str_debug(std::string_view text) {
  std::string out;
  append_str_debug(out, text);
  return out;
}

std::string char_debug(char32_t c) {
  std::string out = "'";
  put_debug_char(out, is_scalar(c) ? c : kReplacement, '\'');
  out += '\'';
  return out;
}

// Differs from append_c_quoted for two bytes: NUL becomes \0 instead of \x00, and a single quote
// stays as it is. The reserve covers the b, both quotes and unescaped bytes; escapes may still
// make the string grow.
void append_bytes_debug(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 3);
  out += "b\"";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += ch;
        } else {
          put_hex_escape(out, b);
        }
    }
  }
  out += '"';
}

std::string bytes_debug(std::string_view bytes) {
  std::string out;
  append_bytes_debug(out, bytes);
  return out;
}

}  // namespace base::escape
