#pragma once
// An ErrorResponse as the pooler reads it from backends and writes it to
// clients: severity, SQLSTATE code, optional message and the other fields in
// the order they came. `PostgreErrorBorrowed` points into the received body;
// `PostgreError` owns its texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/cursor.hpp"
#include "base/error.hpp"
#include "base/io_error.hpp"
#include "c_strings/c_str.hpp"
#include "postgre_sql_errors/field.hpp"
#include "postgre_sql_errors/field/severity.hpp"
#include "postgre_sql_errors_generated/error_code.hpp"

namespace postgre_sql_errors {

using field::severity::ErrorSeverity;
using postgre_sql_errors_generated::ErrorCode;

enum class ParseErrorKind : std::uint8_t { ReadingIO, FieldError, FieldMissing };

struct ParseError : base::Error<ParseErrorKind> {
  using base::Error<ParseErrorKind>::Error;
  std::string_view field;  // FieldMissing: "severity" or "sqlstate_code"
};

struct PostgreError;

struct PostgreErrorBorrowed {
  ErrorSeverity severity;
  ErrorCode sqlstate_code;
  std::optional<c_strings::CStr> message;
  std::vector<field::FieldBorrowed<ErrorSeverity>> other_fields;

  // Parses an ErrorResponse (or NoticeResponse) body: the bytes after the
  // five-byte header, ending with the zero type byte.
  static std::expected<PostgreErrorBorrowed, ParseError> parse(std::span<const std::uint8_t> body);

  PostgreErrorBorrowed& add_field(field::FieldBorrowed<ErrorSeverity> f) & {
    other_fields.push_back(f);
    return *this;
  }
  PostgreErrorBorrowed&& add_field(field::FieldBorrowed<ErrorSeverity> f) && {
    other_fields.push_back(f);
    return std::move(*this);
  }

  PostgreError into_owned() const;

  // Bytes the whole message occupies, id byte included; nothing when the
  // length does not fit the protocol's signed 32-bit field.
  std::optional<std::size_t> encoded_len() const noexcept;
  // Writes one complete ErrorResponse; returns the bytes written.
  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;
  std::expected<std::size_t, base::IoError> write_to(std::span<std::uint8_t> out) const;
};

struct PostgreError {
  ErrorSeverity severity;
  ErrorCode sqlstate_code;
  std::optional<c_strings::CString> message;
  std::vector<field::Field<ErrorSeverity>> other_fields;

  // FATAL 28P01 "Invalid password": what a client with a wrong password gets.
  static PostgreError invalid_password();

  PostgreError& add_field(field::Field<ErrorSeverity> f) & {
    other_fields.push_back(std::move(f));
    return *this;
  }

  std::optional<std::size_t> encoded_len() const noexcept;
  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;
};

namespace display {
// "[SEVERITY] [CODE] message", then one "\n  - label" line per other field.
std::string display(const PostgreErrorBorrowed& e);
std::string display(const PostgreError& e);
}  // namespace display

}  // namespace postgre_sql_errors

template <>
struct fmt::formatter<postgre_sql_errors::PostgreErrorBorrowed> : fmt::formatter<std::string_view> {
  auto format(const postgre_sql_errors::PostgreErrorBorrowed& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(postgre_sql_errors::display::display(e), ctx);
  }
};
template <>
struct fmt::formatter<postgre_sql_errors::PostgreError> : fmt::formatter<std::string_view> {
  auto format(const postgre_sql_errors::PostgreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(postgre_sql_errors::display::display(e), ctx);
  }
};
