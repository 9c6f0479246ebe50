#pragma once
// One field of an ErrorResponse or NoticeResponse: a type byte and a
// zero-terminated text, typed by kind. `FieldBorrowed` points into the
// received body; `Field` owns copies of its texts.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "c_strings/c_str.hpp"
#include "postgre_sql_errors/field/severity.hpp"
#include "postgre_sql_errors_generated/error_code.hpp"

namespace postgre_sql_errors::field {

using postgre_sql_errors_generated::ErrorCode;

enum class FieldKind : std::uint8_t {
  Severity,
  Detail,
  Hint,
  Position,
  InternalPosition,
  InternalQuery,
  Where,
  Schema,
  Table,
  Column,
  DataType,
  Constraint,
  File,
  Line,
  Routine,
  Code,
  Message,
  FieldO,
  Custom,
};

// The kind a type byte is read as; 'S' and 'V' both give Severity, and every
// byte not in the table gives Custom.
FieldKind kind_of(std::uint8_t type_byte) noexcept;
// The type byte a kind is written as (Custom carries its own).
std::uint8_t type_byte_of(FieldKind kind) noexcept;

enum class ParseErrorKind : std::uint8_t { NoEndOfString, UnknownSeverity, UnknownSqlCode };

struct ParseError : base::Error<ParseErrorKind> {
  using base::Error<ParseErrorKind>::Error;
  std::uint8_t code = 0;    // NoEndOfString: the field's type byte
  c_strings::CString value;  // UnknownSeverity, UnknownSqlCode: the value read
};

ParseError no_end_of_string(std::uint8_t type_byte);
ParseError unknown_severity(c_strings::CStr value);
ParseError unknown_sql_code(c_strings::CStr value);

namespace detail {
inline c_strings::CStr as_cstr(c_strings::CStr s) noexcept { return s; }
inline c_strings::CStr as_cstr(const c_strings::CString& s) noexcept { return s.as_c_str(); }
}  // namespace detail

template <severity::Severity S, typename Text>
class BasicField {
 public:
  static BasicField severity_field(S s) { return BasicField(FieldKind::Severity, s, kNoCode, 0, Text()); }
  static BasicField code_field(ErrorCode c) { return BasicField(FieldKind::Code, S{}, c, 0, Text()); }
  // A text field of any kind but Severity, Code and Custom.
  static BasicField text_field(FieldKind kind, Text text) {
    return BasicField(kind, S{}, kNoCode, type_byte_of(kind), std::move(text));
  }
  static BasicField custom(std::uint8_t type_byte, Text text) {
    return BasicField(FieldKind::Custom, S{}, kNoCode, type_byte, std::move(text));
  }

  // Reads one field of type `type_byte` from the front of `rest` and moves
  // `rest` past its terminating zero. Only for the borrowed form.
  static std::expected<BasicField, ParseError> parse(std::uint8_t type_byte, std::span<const std::uint8_t>& rest)
    requires std::same_as<Text, c_strings::CStr>;

  FieldKind kind() const noexcept { return kind_; }
  S severity() const noexcept { return severity_; }
  ErrorCode code() const noexcept { return code_; }
  // The type byte it is written with.
  std::uint8_t type_byte() const noexcept { return kind_ == FieldKind::Custom ? custom_ : type_byte_of(kind_); }
  // Text of a text or Custom field.
  c_strings::CStr text() const noexcept { return detail::as_cstr(text_); }

  // What goes on the wire: the type byte and the value with its zero.
  std::pair<std::uint8_t, std::span<const std::uint8_t>> view() const noexcept {
    switch (kind_) {
      case FieldKind::Severity: return {type_byte(), severity::Scale<S>::text(severity_).to_bytes_with_nul()};
      case FieldKind::Code: return {type_byte(), code_.code_cstr().to_bytes_with_nul()};
      default: return {type_byte(), text().to_bytes_with_nul()};
    }
  }

  BasicField<S, c_strings::CString> to_owned() const {
    return BasicField<S, c_strings::CString>(kind_, severity_, code_, custom_, c_strings::CString(text()));
  }

  friend bool operator==(const BasicField& a, const BasicField& b) noexcept {
    return a.kind_ == b.kind_ && a.type_byte() == b.type_byte() && a.view().second.size() == b.view().second.size() &&
           std::equal(a.view().second.begin(), a.view().second.end(), b.view().second.begin());
  }

 private:
  template <severity::Severity, typename>
  friend class BasicField;
  static constexpr ErrorCode kNoCode = postgre_sql_errors_generated::SuccessfulCompletion::SuccessfulCompletion;

  BasicField(FieldKind kind, S s, ErrorCode code, std::uint8_t custom, Text text)
      : kind_(kind), severity_(s), code_(code), custom_(custom), text_(std::move(text)) {}

  FieldKind kind_;
  S severity_;
  ErrorCode code_;
  std::uint8_t custom_;
  Text text_;
};

template <severity::Severity S>
using FieldBorrowed = BasicField<S, c_strings::CStr>;
template <severity::Severity S = severity::ErrorSeverity>
using Field = BasicField<S, c_strings::CString>;

// Splits the zero-terminated value at the front of `rest`.
std::expected<c_strings::CStr, ParseError> take_value(std::uint8_t type_byte, std::span<const std::uint8_t>& rest);

template <severity::Severity S, typename Text>
std::expected<BasicField<S, Text>, ParseError> BasicField<S, Text>::parse(std::uint8_t type_byte,
                                                                         std::span<const std::uint8_t>& rest)
  requires std::same_as<Text, c_strings::CStr>
{
  auto value = take_value(type_byte, rest);
  if (!value) return std::unexpected(std::move(value.error()));
  const FieldKind kind = kind_of(type_byte);
  switch (kind) {
    case FieldKind::Severity: {
      auto s = severity::Scale<S>::parse(*value);
      if (!s) return std::unexpected(unknown_severity(*value));
      return severity_field(*s);
    }
    case FieldKind::Code: {
      auto c = ErrorCode::from_bytes(value->to_bytes_with_nul());
      if (!c) return std::unexpected(unknown_sql_code(*value));
      return code_field(*c);
    }
    case FieldKind::Custom: return custom(type_byte, *value);
    default: return text_field(kind, *value);
  }
}

// The label form: "Detail: ...", "Context: ...", "Custom #88 ('X'): ...".
std::string label(FieldKind kind, std::uint8_t type_byte, std::string_view severity_text, std::string_view code,
                  c_strings::CStr text);

template <severity::Severity S, typename Text>
std::string to_string(const BasicField<S, Text>& f) {
  return label(f.kind(), f.type_byte(), severity::text(f.severity()), f.code().code(), f.text());
}

}  // namespace postgre_sql_errors::field

template <typename S, typename Text>
struct fmt::formatter<postgre_sql_errors::field::BasicField<S, Text>> : fmt::formatter<std::string_view> {
  auto format(const postgre_sql_errors::field::BasicField<S, Text>& f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(postgre_sql_errors::field::to_string(f), ctx);
  }
};
