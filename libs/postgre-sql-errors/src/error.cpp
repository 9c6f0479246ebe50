/*
 * Turns the body of an error report into a severity, a code, an optional message and a list of
 * remaining fields, and turns these back into wire bytes or readable text. Parsing yields views
 * into the received body, and into_owned copies them for use beyond its life. The borrowed and
 * owned forms share the same templates for sizing, writing and rendering, which work because both
 * field types offer view() and both messages can be passed as a CStr. Writing computes the length
 * first, since it precedes the fields on the wire.
 */
#include "postgre_sql_errors/error.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/escape.hpp"
#include "base/log.hpp"

namespace postgre_sql_errors {

namespace {

using field::FieldKind;
using Borrowed = field::FieldBorrowed<ErrorSeverity>;

ParseError reading_io() {
  const auto io = base::io_error(base::IoKind::UnexpectedEof, "failed to fill whole buffer");
  return ParseError(ParseErrorKind::ReadingIO, "I/O while parsing a buffer", io.as_source());
}

ParseError field_missing(std::string_view name) {
  ParseError e(ParseErrorKind::FieldMissing, fmt::format("Mandatory field `{}` missing", name));
  // The error keeps a view of the name, so the name must outlive it; both callers pass string
  // literals.
  e.field = name;
  return e;
}

// Stands in for an absent message on the wire, so such an error reads back with this text as its
// message. render shows "(no message)" instead.
constexpr auto kNoMessage = c_strings::CStr::literal("No message");

// Length field of the message: everything after the id byte.
template <typename Fields>
std::optional<std::size_t> length_field(std::optional<c_strings::CStr> message, const Fields& fields) noexcept {
  // In order: the length field itself (4), 'S' with a five-letter severity and its zero (7), 'C'
  // (1), a five-character code and its zero (6), 'M' (1), the message with its zero, and the final
  // zero byte (1). "Invalid password" takes 17 bytes, giving 37 here and 38 from encoded_len.
  std::size_t len = 4 + 7 + 1 + 6 + 1 + (message ? message->size_with_nul() : kNoMessage.size_with_nul()) + 1;
  for (const auto& f : fields) {
    len += 1 + f.view().second.size();
    if (len > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  }
  // Needed besides the check in the loop, which never runs when there are no other fields.
  if (len > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return len;
}

template <typename Fields>
std::expected<std::size_t, base::IoError> write_error(ErrorSeverity severity, ErrorCode code,
                                                      std::optional<c_strings::CStr> message, const Fields& fields,
                                                      base::Cursor& out) {
  // Done before the first put, so a message that is too long leaves the output untouched.
  const auto len = length_field(message, fields);
  // Only an error built in memory can get this far; one read from a
  // buffer-sized message always fits.
  if (!len) return std::unexpected(base::io_error(base::IoKind::InvalidInput, "Too many parameters"));
  // Starts as success. Once a step fails, put skips the later ones, so the first error is the one
  // returned; bytes written before it are not taken back.
  std::expected<void, base::IoError> r;
  auto put = [&](auto&& step) {
    if (r) r = step();
  };
  put([&] { return out.put_u8('E'); });
  put([&] { return out.put_u32_be(static_cast<std::uint32_t>(*len)); });
  put([&] { return out.put_u8('S'); });
  put([&] { return out.write(field::severity::Scale<ErrorSeverity>::text(severity).to_bytes_with_nul()); });
  put([&] { return out.put_u8('C'); });
  put([&] { return out.write(code.code_cstr().to_bytes_with_nul()); });
  put([&] { return out.put_u8('M'); });
  put([&] { return out.write((message ? *message : kNoMessage).to_bytes_with_nul()); });
  for (const auto& f : fields) {
    const auto [type, value] = f.view();
    put([&] { return out.put_u8(type); });
    put([&] { return out.write(value); });
  }
  put([&] { return out.put_u8(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  // The length field leaves out the id byte, so it is added here.
  return *len + 1;
}

template <typename Fields>
std::string render(ErrorSeverity severity, ErrorCode code, std::optional<c_strings::CStr> message,
                   const Fields& fields) {
  std::string out = fmt::format("[{}] [{}] ", severity, code.code());
  if (message) {
    base::escape::append_lossy_utf8(out, message->view());
  } else {
    out += "(no message)";
  }
  for (const auto& f : fields) {
    out += "\n  - ";
    out += field::to_string(f);
  }
  return out;
}

}  // namespace

// The result points into body, which must outlive it. A repeated severity, code or message
// replaces the earlier one: 'S' and 'V' both parse as Severity, so the later of the two wins and a
// rewrite emits a single 'S'.
std::expected<PostgreErrorBorrowed, ParseError> PostgreErrorBorrowed::parse(std::span<const std::uint8_t> body) {
  std::optional<ErrorSeverity> severity;
  std::optional<ErrorCode> code;
  std::optional<c_strings::CStr> message;
  std::vector<Borrowed> others;
  std::span<const std::uint8_t> rest = body;
  while (true) {
    // Running out of bytes before the zero type byte is an error even if both mandatory fields
    // were already read; an empty body ends here too.
    if (rest.empty()) return std::unexpected(reading_io());
    const std::uint8_t type = rest.front();
    rest = rest.subspan(1);
    if (type == 0) break;
    auto f = Borrowed::parse(type, rest);
    if (!f) return std::unexpected(ParseError(ParseErrorKind::FieldError, "Field parsing error", f.error().as_source()));
    switch (f->kind()) {
      case FieldKind::Severity: severity = f->severity(); break;
      case FieldKind::Code: code = f->code(); break;
      case FieldKind::Message: message = f->text(); break;
      default: others.push_back(*f);
    }
  }
  // Bytes after the terminator are logged and otherwise ignored.
  if (!rest.empty()) {
    LOG_DEBUG("postgre_sql_errors", "Terminator byte in error/notice message detected, but {} bytes still remaining",
              rest.size());
  }
  if (!severity) return std::unexpected(field_missing("severity"));
  if (!code) return std::unexpected(field_missing("sqlstate_code"));
  return PostgreErrorBorrowed{*severity, *code, message, std::move(others)};
}

PostgreError PostgreErrorBorrowed::into_owned() const {
  PostgreError e{severity, sqlstate_code, std::nullopt, {}};
  if (message) e.message = c_strings::CString(*message);
  e.other_fields.reserve(other_fields.size());
  for (const auto& f : other_fields) e.other_fields.push_back(f.to_owned());
  return e;
}

std::optional<std::size_t> PostgreErrorBorrowed::encoded_len() const noexcept {
  auto len = length_field(message, other_fields);
  return len ? std::optional(*len + 1) : std::nullopt;
}

std::expected<std::size_t, base::IoError> PostgreErrorBorrowed::write_to(base::Cursor& out) const {
  return write_error(severity, sqlstate_code, message, other_fields, out);
}

std::expected<std::size_t, base::IoError> PostgreErrorBorrowed::write_to(std::span<std::uint8_t> out) const {
  base::Cursor c(out);
  return write_to(c);
}

PostgreError PostgreError::invalid_password() {
  return PostgreError{ErrorSeverity::FATAL,
                      postgre_sql_errors_generated::InvalidAuthorizationSpecification::InvalidPassword,
                      c_strings::CString(c_strings::CStr::literal("Invalid password")),
                      {}};
}

std::optional<std::size_t> PostgreError::encoded_len() const noexcept {
  auto len = length_field(message ? std::optional(message->as_c_str()) : std::nullopt, other_fields);
  return len ? std::optional(*len + 1) : std::nullopt;
}

std::expected<std::size_t, base::IoError> PostgreError::write_to(base::Cursor& out) const {
  return write_error(severity, sqlstate_code, message ? std::optional(message->as_c_str()) : std::nullopt,
                     other_fields, out);
}

namespace display {
std::string display(const PostgreErrorBorrowed& e) { return render(e.severity, e.sqlstate_code, e.message, e.other_fields); }
std::string display(const PostgreError& e) {
  return render(e.severity, e.sqlstate_code, e.message ? std::optional(e.message->as_c_str()) : std::nullopt,
                e.other_fields);
}
}  // namespace display

}  // namespace postgre_sql_errors
