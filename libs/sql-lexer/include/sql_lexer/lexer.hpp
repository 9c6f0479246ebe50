#pragma once
// A byte-wise SQL lexer for statement identification: it cuts a statement
// text into tokens precise enough to tell constants from everything else,
// and nothing more. It does not parse and does not decode: a token is a kind
// and a byte range of the text it was given.
//
// The token rules (longest match, checked byte by byte):
//   identifier      [A-Za-z_][A-Za-z0-9_$]*; `as`, `true` and `false` in any
//                   ASCII letter case are keywords, `uescape` is refused
//   quoted ident    "…" ("" stands for "), U&"…" (a backslash also protects
//                   the next byte)
//   integer         [0-9]+
//   decimal         [0-9]*.[0-9]+ | [0-9]+.[0-9]*
//   real            integer or decimal, [eE], optional sign, [0-9]+
//   string          '…' ('' stands for '); B'…' only 0 and 1 inside, X'…'
//                   only hexadecimal digits, N'…', E'…' (a backslash also
//                   protects the next byte), U&'…'
//   dollar string   $tag$…$tag$, tag empty or [A-Za-z_][A-Za-z0-9_]*,
//                   closed by the first identical delimiter (case-sensitive)
//   parameter       $[0-9]+
//   punctuation     , ; : . ( ) [ ] + - * / % ^ < > = :: .. := => <= >= <> !=
//   operator        a run of + - * / < > = ~ ! # % ^ & | ` ? @ (see
//                   `scan_operator` in lexer.cpp for where a run ends)
//   unrecognised    any other byte, with the bytes 0x7F..0xBF right after it
// Skipped: space, tab, line feed, carriage return, form feed; `--` to the end
// of the line; `/*` to the first `*/` (no nesting).
//
// Once a token's opening is seen (`/*`, a quote, `E'`, `U&"`, `$tag$`, …) the
// lexer is committed to it: a missing end is an error, not a shorter token.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace sql_lexer {

enum class TokenKind : std::uint8_t {
  Keyword,
  Identifier,
  QuotedIdentifier,
  Integer,
  Decimal,
  Real,
  String,
  BitString,
  HexString,
  NationalString,
  EscapeString,
  UnicodeString,
  DollarString,
  Parameter,
  Punctuation,
  Operator,
  Unrecognised,
};

// The keywords the lexer tells apart from identifiers.
enum class Keyword : std::uint8_t { None, As, True, False };

struct Token {
  TokenKind kind;
  Keyword keyword;      // None unless `kind` is Keyword
  std::string_view text;  // the token's bytes within the lexer's input

  // Literals, parameters and the keywords TRUE and FALSE.
  bool is_constant() const noexcept;
  bool is_keyword(Keyword k) const noexcept { return kind == TokenKind::Keyword && keyword == k; }
};

enum class ErrorKind : std::uint8_t {
  UnterminatedComment,           // "unterminated block comment at byte N"
  UnterminatedString,            // "unterminated string at byte N"
  UnterminatedQuotedIdentifier,  // "unterminated quoted identifier at byte N"
  UnterminatedDollarString,      // "unterminated dollar-quoted string at byte N"
  InvalidBitString,              // "invalid bit string at byte N"
  InvalidHexString,              // "invalid hexadecimal string at byte N"
  Uescape,                       // "UESCAPE is not supported at byte N"
};
using Error = base::Error<ErrorKind>;

// Texts are made only when a caller asks: the normaliser drops errors, and
// making a message allocates.
Error make_error(ErrorKind kind, std::size_t offset);

// A failure: what went wrong and the byte offset where the failing token
// starts.
struct Failure {
  ErrorKind kind;
  std::size_t offset;
  Error error() const { return make_error(kind, offset); }
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) noexcept : text_(text) {}

  // The next token; nothing at the end of the text or on a failure, which
  // `failure()` then holds (the lexer stays failed). Returning a plain
  // optional keeps the per-token path free of a wider result type.
  std::optional<Token> next() noexcept;
  const std::optional<Failure>& failure() const noexcept { return failed_; }

  // Byte offset where the next token search begins.
  std::size_t position() const noexcept { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Failure> failed_;
};

std::string_view kind_name(TokenKind kind) noexcept;

}  // namespace sql_lexer
