/*
 * Maps the type byte of a PostgreSQL error or notice field to a kind and back, cuts a field's
 * value off the front of a body, and renders a kind and its value as one labelled text. The bytes
 * still unread sit in one span held by the caller, which take_value shortens field by field. The
 * functions that build a ParseError keep the offending byte or value in the error, beside a
 * message meant for people.
 */
#include "postgre_sql_errors/field.hpp"

#include <fmt/format.h>

#include "base/escape.hpp"

namespace postgre_sql_errors::field {

// Both severity bytes share one kind, so the way back is not exact: a field read as 'S' gets 'V'
// from type_byte_of. A byte without a case is not an error but Custom, and the caller has to keep
// the byte to tell such fields apart.
FieldKind kind_of(std::uint8_t b) noexcept {
  switch (b) {
    case 'S':
    case 'V': return FieldKind::Severity;
    case 'D': return FieldKind::Detail;
    case 'H': return FieldKind::Hint;
    case 'P': return FieldKind::Position;
    case 'p': return FieldKind::InternalPosition;
    case 'q': return FieldKind::InternalQuery;
    case 'W': return FieldKind::Where;
    case 's': return FieldKind::Schema;
    case 't': return FieldKind::Table;
    case 'c': return FieldKind::Column;
    case 'd': return FieldKind::DataType;
    case 'n': return FieldKind::Constraint;
    case 'F': return FieldKind::File;
    case 'L': return FieldKind::Line;
    case 'R': return FieldKind::Routine;
    case 'C': return FieldKind::Code;
    case 'M': return FieldKind::Message;
    case 'O': return FieldKind::FieldO;
    default: return FieldKind::Custom;
  }
}

std::uint8_t type_byte_of(FieldKind kind) noexcept {
  // Indexed by the numeric value of FieldKind, so the letters must stay in the order of the enum.
  // The bound leaves out the literal's closing zero: 18 letters, indexes 0 to 17, and a kind
  // beyond them gives 0.
  static constexpr char kBytes[] = "VDHPpqWstcdnFLRCMO";
  const auto i = static_cast<std::size_t>(kind);
  return i < sizeof kBytes - 1 ? static_cast<std::uint8_t>(kBytes[i]) : 0;
}

namespace {
// A type byte comes from the peer: printable characters as they are, control
// characters escaped so that a log line stays one line.
std::string type_char(std::uint8_t b) {
  if (b >= 0x20 && b < 0x7f) return std::string(1, static_cast<char>(b));
  // char_debug puts quotes round the character; they are cut off because the message in
  // no_end_of_string adds its own.
  const std::string quoted = base::escape::char_debug(static_cast<char32_t>(b));
  return quoted.substr(1, quoted.size() - 2);
}
}  // namespace

ParseError no_end_of_string(std::uint8_t type_byte) {
  ParseError e(ParseErrorKind::NoEndOfString,
               fmt::format("Termination zero byte not found (field id '{}')", type_char(type_byte)));
  e.code = type_byte;
  return e;
}

ParseError unknown_severity(c_strings::CStr value) {
  ParseError e(ParseErrorKind::UnknownSeverity, fmt::format("Unknown severity message: {}", c_strings::debug(value)));
  e.value = c_strings::CString(value);
  return e;
}

ParseError unknown_sql_code(c_strings::CStr value) {
  ParseError e(ParseErrorKind::UnknownSqlCode, fmt::format("Unknown SQL error code: {}", c_strings::debug(value)));
  e.value = c_strings::CString(value);
  return e;
}

std::expected<c_strings::CStr, ParseError> take_value(std::uint8_t type_byte, std::span<const std::uint8_t>& rest) {
  auto split = c_strings::split_first(rest);
  // On failure rest is left as it was; only a value with its zero moves it forward.
  if (!split) return std::unexpected(no_end_of_string(type_byte));
  rest = split->second;
  return split->first;
}

std::string label(FieldKind kind, std::uint8_t type_byte, std::string_view severity_text, std::string_view code,
                  c_strings::CStr text) {
  const std::string value = base::escape::lossy_utf8(text.view());
  switch (kind) {
    // Severity and Code print the texts passed in for them, not the raw value.
    case FieldKind::Severity: return fmt::format("Severity: {}", severity_text);
    case FieldKind::Detail: return "Detail: " + value;
    case FieldKind::Hint: return "Hint: " + value;
    case FieldKind::Position: return "Position: " + value;
    case FieldKind::InternalPosition: return "Internal position: " + value;
    case FieldKind::InternalQuery: return "Internal query: " + value;
    case FieldKind::Where: return "Context: " + value;
    case FieldKind::Schema: return "Schema: " + value;
    case FieldKind::Table: return "Table: " + value;
    case FieldKind::Column: return "Column: " + value;
    case FieldKind::DataType: return "Data type: " + value;
    case FieldKind::Constraint: return "Constraint: " + value;
    case FieldKind::File: return "File name: " + value;
    case FieldKind::Line: return "Line: " + value;
    case FieldKind::Routine: return "Routing: " + value;
    case FieldKind::Code: return fmt::format("Sql code: {}", code);
    case FieldKind::Message:
    case FieldKind::FieldO: return value;
    case FieldKind::Custom:
      // The byte is shown as a number and as a character: 88 gives "Custom #88 ('X')".
      return fmt::format("Custom #{} ({}): {}", type_byte, base::escape::char_debug(static_cast<char32_t>(type_byte)),
                         value);
  }
  return value;
}

}  // namespace postgre_sql_errors::field
