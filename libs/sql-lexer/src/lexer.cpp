#include "sql_lexer/lexer.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace sql_lexer {
namespace {

// One table lookup per byte: every scanning loop below asks this table
// whether the byte continues the token it is in.
enum ByteClass : std::uint16_t {
  kSpace = 1 << 0,        // skipped white space
  kIdentStart = 1 << 1,   // A-Z a-z _
  kIdentCont = 1 << 2,    // A-Z a-z 0-9 _ $
  kDigit = 1 << 3,        // 0-9
  kHex = 1 << 4,          // 0-9 A-F a-f
  kTagCont = 1 << 5,      // A-Z a-z 0-9 _ (dollar-quote tags)
  kOperator = 1 << 6,     // + - * / < > = ~ ! # % ^ & | ` ? @
  kOpSpecial = 1 << 7,    // ~ ! # % ^ & | ` ? @: an operator with one may end in + or -
  kSelfPunct = 1 << 8,    // , ; ( ) [ ]: always one byte of punctuation
  kTrailing = 1 << 9,     // 0x7F..0xBF: joins a preceding unrecognised byte
  kOnePunct = 1 << 10,    // operator bytes that alone are punctuation: + - * / % ^ < > =
};

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\r\f")) t[c] |= kSpace;
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] |= kIdentStart | kIdentCont | kTagCont;
    t[c - 'a' + 'A'] |= kIdentStart | kIdentCont | kTagCont;
  }
  t['_'] |= kIdentStart | kIdentCont | kTagCont;
  t['$'] |= kIdentCont;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kIdentCont | kDigit | kHex | kTagCont;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex, t[c - 'a' + 'A'] |= kHex;
  for (unsigned char c : std::string_view("+-*/<>=~!#%^&|`?@")) t[c] |= kOperator;
  for (unsigned char c : std::string_view("~!#%^&|`?@")) t[c] |= kOpSpecial;
  for (unsigned char c : std::string_view("+-*/%^<>=")) t[c] |= kOnePunct;
  for (unsigned char c : std::string_view(",;()[]")) t[c] |= kSelfPunct;
  for (int c = 0x7F; c <= 0xBF; ++c) t[c] |= kTrailing;
  return t;
}
constexpr auto kClasses = make_classes();

inline bool has(char c, std::uint16_t cls) noexcept {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_lower(std::string_view word, std::string_view lower) noexcept {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(word[i]) != lower[i]) return false;
  }
  return true;
}

enum class Word : std::uint8_t { Plain, As, True, False, Uescape };

// The words are told apart by their length alone (a perfect hash with a
// single comparison behind it).
Word classify_word(std::string_view w) noexcept {
  switch (w.size()) {
    case 2: return equals_lower(w, "as") ? Word::As : Word::Plain;
    case 4: return equals_lower(w, "true") ? Word::True : Word::Plain;
    case 5: return equals_lower(w, "false") ? Word::False : Word::Plain;
    case 7: return equals_lower(w, "uescape") ? Word::Uescape : Word::Plain;
    default: return Word::Plain;
  }
}

// Two-byte operator texts that are punctuation.
bool is_two_byte_punct(char a, char b) noexcept {
  switch (a) {
    case '<': return b == '=' || b == '>';
    case '>':
    case '!': return b == '=';
    case '=': return b == '>';
    default: return false;
  }
}

}  // namespace

bool Token::is_constant() const noexcept {
  switch (kind) {
    case TokenKind::Keyword: return keyword == Keyword::True || keyword == Keyword::False;
    case TokenKind::Integer:
    case TokenKind::Decimal:
    case TokenKind::Real:
    case TokenKind::String:
    case TokenKind::BitString:
    case TokenKind::HexString:
    case TokenKind::NationalString:
    case TokenKind::EscapeString:
    case TokenKind::UnicodeString:
    case TokenKind::DollarString:
    case TokenKind::Parameter: return true;
    default: return false;
  }
}

Error make_error(ErrorKind kind, std::size_t offset) {
  std::string_view what;
  switch (kind) {
    case ErrorKind::UnterminatedComment: what = "unterminated block comment"; break;
    case ErrorKind::UnterminatedString: what = "unterminated string"; break;
    case ErrorKind::UnterminatedQuotedIdentifier: what = "unterminated quoted identifier"; break;
    case ErrorKind::UnterminatedDollarString: what = "unterminated dollar-quoted string"; break;
    case ErrorKind::InvalidBitString: what = "invalid bit string"; break;
    case ErrorKind::InvalidHexString: what = "invalid hexadecimal string"; break;
    case ErrorKind::Uescape: what = "UESCAPE is not supported"; break;
  }
  return Error(kind, fmt::format("{} at byte {}", what, offset));
}

namespace {

// Scanners take the text and the offset just past a token's opening and
// return the offset just past its end, or nothing when the text ends first.
using Scan = std::optional<std::size_t>;

// Closing `quote`, where a doubled quote stands for one and, with
// `backslash`, a backslash protects the next byte.
Scan scan_quoted(std::string_view t, std::size_t p, char quote, bool backslash) noexcept {
  const std::size_t n = t.size();
  while (p < n) {
    const char c = t[p];
    if (c == quote) {
      if (p + 1 < n && t[p + 1] == quote) {
        p += 2;
        continue;
      }
      return p + 1;
    }
    p += (backslash && c == '\\') ? 2 : 1;
  }
  return std::nullopt;
}

// Numbers: integer, decimal or real, the longest that fits. A dangling
// exponent (`1e`, `1e+`) is left to the next token.
std::pair<std::size_t, TokenKind> scan_number(std::string_view t, std::size_t p) noexcept {
  const std::size_t n = t.size();
  TokenKind kind = TokenKind::Integer;
  while (p < n && has(t[p], kDigit)) ++p;
  if (p < n && t[p] == '.') {
    kind = TokenKind::Decimal;
    ++p;
    while (p < n && has(t[p], kDigit)) ++p;
  }
  if (p < n && (t[p] == 'e' || t[p] == 'E')) {
    std::size_t q = p + 1;
    if (q < n && (t[q] == '+' || t[q] == '-')) ++q;
    if (q < n && has(t[q], kDigit)) {
      while (q < n && has(t[q], kDigit)) ++q;
      return {q, TokenKind::Real};
    }
  }
  return {p, kind};
}

// The operator token at `start`: the longest run of operator bytes that
// holds neither `--` nor `/*` (the run stops right before the second byte of
// the first such pair) and that, when longer than one byte and ending in + or
// -, holds one of ~ ! # % ^ & | ` ? @. The caller has ruled out a comment at
// `start` itself.
std::size_t scan_operator(std::string_view t, std::size_t start) noexcept {
  const std::size_t n = t.size();
  std::size_t end = start + 1;
  bool special = has(t[start], kOpSpecial);
  while (end < n && has(t[end], kOperator)) {
    const char prev = t[end - 1];
    const char c = t[end];
    if ((prev == '-' && c == '-') || (prev == '/' && c == '*')) break;
    special = special || has(c, kOpSpecial);
    ++end;
  }
  if (!special) {
    while (end - start > 1 && (t[end - 1] == '+' || t[end - 1] == '-')) --end;
  }
  return end;
}

}  // namespace

std::optional<Token> Lexer::next() noexcept {
  if (failed_) return std::nullopt;
  const std::string_view t = text_;
  const std::size_t n = t.size();
  std::size_t p = pos_;

  const auto fail = [&](ErrorKind kind, std::size_t at) -> std::optional<Token> {
    failed_ = Failure{kind, at};
    pos_ = at;
    return std::nullopt;
  };

  // White space and comments.
  for (;;) {
    while (p < n && has(t[p], kSpace)) ++p;
    if (p + 1 >= n) break;
    if (t[p] == '-' && t[p + 1] == '-') {
      p += 2;
      while (p < n && t[p] != '\n' && t[p] != '\r') ++p;
      continue;
    }
    if (t[p] == '/' && t[p + 1] == '*') {
      const std::size_t close = t.find("*/", p + 2);
      if (close == std::string_view::npos) return fail(ErrorKind::UnterminatedComment, p);
      p = close + 2;
      continue;
    }
    break;
  }
  if (p >= n) {
    pos_ = n;
    return std::nullopt;
  }

  const std::size_t start = p;
  const auto emit = [&](TokenKind kind, std::size_t end,
                        Keyword kw = Keyword::None) -> std::optional<Token> {
    pos_ = end;
    return Token{kind, kw, t.substr(start, end - start)};
  };
  const auto quoted = [&](std::size_t open, char quote, bool backslash, TokenKind kind,
                          ErrorKind unterminated) -> std::optional<Token> {
    const Scan end = scan_quoted(t, open + 1, quote, backslash);
    if (!end) return fail(unterminated, start);
    return emit(kind, *end);
  };
  const char c = t[p];
  const char c1 = p + 1 < n ? t[p + 1] : '\0';

  if (has(c, kIdentStart)) {
    // A prefix letter directly followed by a quote opens a special string.
    if (c1 == '\'') {
      switch (ascii_lower(c)) {
        case 'b':
        case 'x': {
          const Scan end = scan_quoted(t, p + 2, '\'', false);
          if (!end) return fail(ErrorKind::UnterminatedString, start);
          const bool bit = ascii_lower(c) == 'b';
          bool valid = true;
          for (std::size_t i = p + 2; i + 1 < *end; ++i) {
            valid = valid && (bit ? (t[i] == '0' || t[i] == '1') : has(t[i], kHex));
          }
          if (!valid) return fail(bit ? ErrorKind::InvalidBitString : ErrorKind::InvalidHexString, start);
          return emit(bit ? TokenKind::BitString : TokenKind::HexString, *end);
        }
        case 'n':
          return quoted(p + 1, '\'', false, TokenKind::NationalString, ErrorKind::UnterminatedString);
        case 'e':
          return quoted(p + 1, '\'', true, TokenKind::EscapeString, ErrorKind::UnterminatedString);
        default:
          break;
      }
    }
    if ((c == 'u' || c == 'U') && c1 == '&' && p + 2 < n) {
      if (t[p + 2] == '\'') {
        return quoted(p + 2, '\'', false, TokenKind::UnicodeString, ErrorKind::UnterminatedString);
      }
      if (t[p + 2] == '"') {
        return quoted(p + 2, '"', true, TokenKind::QuotedIdentifier, ErrorKind::UnterminatedQuotedIdentifier);
      }
    }
    std::size_t end = p + 1;
    while (end < n && has(t[end], kIdentCont)) ++end;
    switch (classify_word(t.substr(start, end - start))) {
      case Word::As: return emit(TokenKind::Keyword, end, Keyword::As);
      case Word::True: return emit(TokenKind::Keyword, end, Keyword::True);
      case Word::False: return emit(TokenKind::Keyword, end, Keyword::False);
      case Word::Uescape: return fail(ErrorKind::Uescape, start);
      case Word::Plain: return emit(TokenKind::Identifier, end);
    }
  }
  if (has(c, kDigit) || (c == '.' && has(c1, kDigit))) {
    const auto [end, kind] = scan_number(t, p);
    return emit(kind, end);
  }
  if (has(c, kSelfPunct)) return emit(TokenKind::Punctuation, p + 1);
  switch (c) {
    case '.': return emit(TokenKind::Punctuation, c1 == '.' ? p + 2 : p + 1);
    case ':': return emit(TokenKind::Punctuation, (c1 == ':' || c1 == '=') ? p + 2 : p + 1);
    case '\'': return quoted(p, '\'', false, TokenKind::String, ErrorKind::UnterminatedString);
    case '"': return quoted(p, '"', false, TokenKind::QuotedIdentifier, ErrorKind::UnterminatedQuotedIdentifier);
    case '$': {
      if (has(c1, kDigit)) {
        std::size_t end = p + 1;
        while (end < n && has(t[end], kDigit)) ++end;
        return emit(TokenKind::Parameter, end);
      }
      // `$tag$` opens a dollar-quoted string; a `$` that opens nothing is a
      // byte of its own.
      std::size_t tag_end = p + 1;
      if (tag_end < n && has(t[tag_end], kIdentStart)) {
        while (tag_end < n && has(t[tag_end], kTagCont)) ++tag_end;
      }
      if (tag_end < n && t[tag_end] == '$') {
        const std::string_view delimiter = t.substr(p, tag_end + 1 - p);
        const std::size_t close = t.find(delimiter, tag_end + 1);
        if (close == std::string_view::npos) return fail(ErrorKind::UnterminatedDollarString, start);
        return emit(TokenKind::DollarString, close + delimiter.size());
      }
      break;
    }
    default:
      break;
  }
  if (has(c, kOperator)) {
    const std::size_t end = scan_operator(t, p);
    const std::size_t len = end - p;
    const bool punct = (len == 1 && has(c, kOnePunct)) || (len == 2 && is_two_byte_punct(c, c1));
    return emit(punct ? TokenKind::Punctuation : TokenKind::Operator, end);
  }
  std::size_t end = p + 1;
  while (end < n && has(t[end], kTrailing)) ++end;
  return emit(TokenKind::Unrecognised, end);
}

std::string_view kind_name(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::Keyword: return "keyword";
    case TokenKind::Identifier: return "identifier";
    case TokenKind::QuotedIdentifier: return "quoted identifier";
    case TokenKind::Integer: return "integer";
    case TokenKind::Decimal: return "decimal";
    case TokenKind::Real: return "real";
    case TokenKind::String: return "string";
    case TokenKind::BitString: return "bit string";
    case TokenKind::HexString: return "hex string";
    case TokenKind::NationalString: return "national string";
    case TokenKind::EscapeString: return "escape string";
    case TokenKind::UnicodeString: return "unicode string";
    case TokenKind::DollarString: return "dollar-quoted string";
    case TokenKind::Parameter: return "parameter";
    case TokenKind::Punctuation: return "punctuation";
    case TokenKind::Operator: return "operator";
    case TokenKind::Unrecognised: return "unrecognised";
  }
  return "?";
}

}  // namespace sql_lexer
