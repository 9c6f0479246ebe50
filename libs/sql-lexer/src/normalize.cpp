#include "msg_relay/query_hash/sql.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <stdexcept>

#include "base/utf8.hpp"
#include "sql_lexer/lexer.hpp"
#include "sql_lexer/white_space.hpp"

namespace msg_relay::query_hash::sql {
namespace {

using sql_lexer::AlsoTrim;
using sql_lexer::Keyword;
using sql_lexer::Token;
using sql_lexer::TokenKind;

// Reusing the last constant (an `AS` after an identifier ending in `$`) is
// the only rule that makes the output grow faster than the text: without it
// every token yields at most twice its bytes plus quotes. A client could
// otherwise make a 64 KiB statement normalise to hundreds of megabytes, so a
// form longer than this is treated as one that cannot be normalised (the
// statement then goes to the primary, which is always correct).
constexpr std::size_t kMaxGrowth = 4;
constexpr std::size_t kSlack = 64;

bool is_punct(const Token& t, std::string_view text) { return t.kind == TokenKind::Punctuation && t.text == text; }

// Tokens that cling to what comes before them: , ; . ) ] ::
bool clings_left(const Token& t) {
  if (t.kind != TokenKind::Punctuation) return false;
  if (t.text.size() == 1) {
    const char c = t.text[0];
    return c == ',' || c == ';' || c == '.' || c == ')' || c == ']';
  }
  return t.text == "::";
}

// Tokens that the next token follows without a space: . ( [ ::
bool clings_right(const Token& t) {
  return is_punct(t, ".") || is_punct(t, "(") || is_punct(t, "[") || is_punct(t, "::");
}

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Full Unicode lower-casing, root locale (no language rules): SpecialCasing
// (İ becomes i and U+0307) and the Final_Sigma context, which sees only this
// token. The tables are ICU's (Unicode 15.0 with ICU 72). ASCII text never
// reaches ICU.
void append_lower(std::string& out, std::string_view token) {
  if (is_ascii(token)) {
    for (const char c : token) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(token.data(), static_cast<int32_t>(token.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
}

void trim_white_space_end(std::string& out) { out.resize(sql_lexer::trimmed_end(out)); }

std::optional<std::string> normalize(std::string_view text) {
  // The lower-casing needs whole characters; a statement read from a client
  // has been checked already.
  if (!base::utf8::is_utf8(text)) return std::nullopt;
  const std::size_t limit = kMaxGrowth * text.size() + kSlack;

  text.remove_prefix(sql_lexer::trimmed_begin(text, AlsoTrim::Semicolons));
  text = text.substr(0, sql_lexer::trimmed_end(text, AlsoTrim::Semicolons));

  std::string out;
  // Enough for every form but one that reuses a constant or quotes many
  // names after AS: one allocation in practice.
  out.reserve(2 * text.size() + 16);
  std::string_view last_constant;  // borrowed from `text`
  bool after_as = false;
  sql_lexer::Lexer lexer(text);
  for (;;) {
    const std::optional<Token> next = lexer.next();
    if (!next) {
      if (lexer.failure()) return std::nullopt;
      break;
    }
    const Token& token = *next;

    if (token.is_keyword(Keyword::As) && out.ends_with("$ ")) {
      out.resize(out.size() - 2);
      out += last_constant;
      out += ' ';
    }
    if (token.is_constant() && !after_as) {
      out += "$ ";
      last_constant = token.text;
    } else {
      if (clings_left(token)) trim_white_space_end(out);
      if (after_as) {
        out += '\'';
        out += token.text;
        out += '\'';
      } else {
        append_lower(out, token.text);
      }
      if (!clings_right(token)) out += ' ';
    }
    after_as = token.is_keyword(Keyword::As);
    if (out.size() > limit) return std::nullopt;
  }
  trim_white_space_end(out);
  return out;
}

}  // namespace

std::optional<std::string> normalize_query(std::string_view text) noexcept {
  try {
    return normalize(text);
  } catch (...) {
    // Whatever went wrong, the statement is one that cannot be normalised.
    return std::nullopt;
  }
}

}  // namespace msg_relay::query_hash::sql
