/*
 * Frames a query as a simple query message in the caller's buffer: type byte 'Q', length, then the
 * terminated text.
 */
#include "protocol/sql.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/cursor.hpp"

namespace protocol::sql {

std::expected<std::size_t, base::IoError> simple_query(std::span<std::uint8_t> area, c_strings::AsCString query) {
  const std::size_t len = query.cstr_len();
  if (len > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 4) {
    return std::unexpected(
        base::io_error(base::IoKind::InvalidInput, fmt::format("Can't represent {} + 4 as i32", len)));
  }
  base::Cursor out(area);
  std::expected<void, base::IoError> r = out.put_u8('Q');
  if (r) r = out.put_u32_be(static_cast<std::uint32_t>(len + 4));
  if (r) r = query.write_as_c_string(out);
  if (!r) return std::unexpected(std::move(r.error()));
  // len includes the terminator: "SELECT 1" gives len 9, a length field of 13 and 14 bytes in all.
  return len + 5;
}

}  // namespace protocol::sql
