#pragma once
// Errors of the YAML reader.
//
// The display texts follow the conventions of the configuration format's
// original reader, since users and tests match on them:
//   "missing field `x`", "duplicate field `x`",
//   "invalid type: integer `30`, expected a string",
//   "invalid value: string \"x\", expected a duration",
//   "unknown variant `smart`, expected one of `Smart`, `Session`, `LoadBalancer`".
// A message is prefixed by the path of the value it is about ("server.lifetime: ")
// unless that is the document root, and followed by " at line L column C"
// unless the position is unknown or the very start of the text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace yaml_strict {

enum class ErrorKind {
  Io,                  // the file could not be read; the text is the OS error's
  Syntax,              // the text is not well-formed YAML
  DuplicateKey,        // "duplicate entry with key \"x\"": a key repeated within one map
  MoreThanOneDocument, // a second document in the stream
  RecursionLimit,      // nesting too deep, or aliases expanding too far
  MissingField,        // "missing field `x`"
  DuplicateField,      // "duplicate field `x`"
  UnknownField,        // "unknown field `x`, expected ..."
  InvalidType,         // "invalid type: ..., expected ..."
  InvalidValue,        // "invalid value: ..., expected ..."
  InvalidLength,       // "invalid length N, expected ..."
  UnknownVariant,      // "unknown variant `x`, expected ..."
  Custom,              // any other text a reader makes, for example
                       // "no variant of enum X found in flattened data"
};

using Error = base::Error<ErrorKind>;

// A position in the text: line and column count from 1, the column in
// characters; `offset` is the byte offset from the start of the text.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// Builds the display text described above and the error around it.
std::string located_text(std::string_view path, std::string_view message, const std::optional<Mark>& mark);
Error make_error(ErrorKind kind, std::string_view path, std::string_view message, const std::optional<Mark>& mark);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", as used after "expected ".
std::string one_of(std::string_view const* names, std::size_t count);

}  // namespace yaml_strict
