#pragma once
// ParameterStatus ('S'): a run-time parameter's name and value.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "base/cursor.hpp"
#include "base/error.hpp"
#include "c_strings/as_c_string.hpp"
#include "c_strings/c_str.hpp"

namespace protocol::parameter_status {

enum class ParseErrorKind : std::uint8_t { UnterminatedParameterName, UnterminatedParameterValue };

struct ParseError : base::Error<ParseErrorKind> {
  using base::Error<ParseErrorKind>::Error;
  c_strings::CString name;  // UnterminatedParameterValue
};

struct ParameterStatus {
  // Appends the whole message; returns its size (length + 1).
  static std::expected<std::size_t, base::IoError> write_to(c_strings::AsCString name, c_strings::AsCString value,
                                                            base::Cursor& out);
  // Name and value borrowed from the body; bytes after the value are ignored.
  static std::expected<std::pair<c_strings::CStr, c_strings::CStr>, ParseError> parse(
      std::span<const std::uint8_t> body);
};

}  // namespace protocol::parameter_status
