/*
 * Writes and reads a parameter status message, whose body is a name and a value as two consecutive
 * C strings. write_to emits the whole frame with type byte and length, while parse expects only
 * the body.
 */
#include "protocol/parameter_status.hpp"

#include <limits>

#include <fmt/format.h>

namespace protocol::parameter_status {

std::expected<std::size_t, base::IoError> ParameterStatus::write_to(c_strings::AsCString name,
                                                                    c_strings::AsCString value, base::Cursor& out) {
  // The length counts its own 4 bytes and both strings with their terminators, but not the type
  // byte, hence the + 1 in the return value. Name "a" and value "b" give 4 + 2 + 2 = 8, and 9
  // bytes are written.
  const std::size_t length = 4 + name.cstr_len() + value.cstr_len();
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(base::io_error(base::IoKind::InvalidInput, "Too long payload"));
  }
  if (auto r = out.put_u8('S'); !r) return std::unexpected(std::move(r.error()));
  if (auto r = out.put_u32_be(static_cast<std::uint32_t>(length)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = name.write_as_c_string(out); !r) return std::unexpected(std::move(r.error()));
  if (auto r = value.write_as_c_string(out); !r) return std::unexpected(std::move(r.error()));
  return length + 1;
}

std::expected<std::pair<c_strings::CStr, c_strings::CStr>, ParseError> ParameterStatus::parse(
    std::span<const std::uint8_t> body) {
  auto name = c_strings::split_first(body);
  if (!name) {
    return std::unexpected(ParseError(ParseErrorKind::UnterminatedParameterName,
                                      "Can't find a terminating (zero) character for the parameter name"));
  }
  // The search starts after the name's terminator; bytes after the value's terminator are ignored.
  auto value = c_strings::split_first(name->second);
  if (!value) {
    ParseError e(ParseErrorKind::UnterminatedParameterValue,
                 fmt::format("Can't find a terminating (zero) character for the parameter {} value",
                             c_strings::debug(name->first)));
    e.name = c_strings::CString(name->first);
    return std::unexpected(std::move(e));
  }
  return std::pair{name->first, value->first};
}

}  // namespace protocol::parameter_status
