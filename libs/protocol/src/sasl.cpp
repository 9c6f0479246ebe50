/*
 * Reads and writes the client's SASL messages: the initial response with a mechanism name and
 * optional data, and the later response with data alone. Both are sent under type 'p', so the
 * receiver must know from the state of the exchange which one to expect. parse takes a body
 * without type byte and length, while both write_to methods emit the whole frame and return its
 * size.
 */
#include "protocol/sasl.hpp"

#include <limits>

#include <fmt/format.h>

namespace protocol::sasl {

namespace {
constexpr auto kMaxI32 = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
using PE = ParseSASLInitialResponseError;
using PK = ParseSASLInitialResponseErrorKind;
}  // namespace

std::expected<SASLInitialResponse, ParseSASLInitialResponseError> SASLInitialResponse::parse(
    std::span<const std::uint8_t> body) {
  auto name = c_strings::split_first(body);
  if (!name) return std::unexpected(PE(PK::UnterminatedName, "Unterminated authentication mechanism name"));
  auto rest = name->second;
  if (rest.size() < 4) {
    return std::unexpected(
        PE(PK::ReadResponseLength, "Unable to read the initial response length",
           base::io_error(base::IoKind::UnexpectedEof, "failed to fill whole buffer").as_source()));
  }
  const auto length = static_cast<std::int32_t>((std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                                                 (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]});
  rest = rest.subspan(4);
  // Length -1 means that no initial response was sent. This stays distinct from length 0, which
  // gives data that is present but empty.
  if (length == -1) return SASLInitialResponse{name->first, std::nullopt};
  if (length < 0) {
    PE e(PK::InvalidResponseLength, fmt::format("Invalid response length {}", length));
    e.response_length = length;
    return std::unexpected(std::move(e));
  }
  // The length is non-negative here, so the cast keeps its value. Bytes beyond it are ignored.
  if (static_cast<std::size_t>(length) > rest.size()) {
    PE e(PK::ResponseTooShort,
         fmt::format("Initial response too short: expected {} bytes, but got {} bytes", length, rest.size()));
    e.expected = static_cast<std::size_t>(length);
    e.got = rest.size();
    return std::unexpected(std::move(e));
  }
  return SASLInitialResponse{name->first, MaybeOwnedBytes(rest.first(static_cast<std::size_t>(length)))};
}

std::expected<std::size_t, base::IoError> SASLInitialResponse::write_to(base::Cursor& out) const {
  const auto mech = mechanism.get().to_bytes_with_nul();
  const std::size_t data_len = data ? data->size() : 0;
  // Bounding data_len before it enters the sum keeps a huge size from wrapping around and passing
  // the next check.
  if (data_len > kMaxI32) {
    return std::unexpected(base::io_error(base::IoKind::Other, "Initial Response length doesn't fit into i32"));
  }
  // 8 covers the message length and the data length, 4 bytes each; mech already includes its
  // terminator. "SCRAM-SHA-256" with 11 data bytes gives 8 + 14 + 11 = 33.
  const std::size_t length = 8 + mech.size() + data_len;
  if (length > kMaxI32) {
    return std::unexpected(base::io_error(base::IoKind::Other, "Message length doesn't fit into i32"));
  }
  std::expected<void, base::IoError> r = out.put_u8('p');
  if (r) r = out.put_u32_be(static_cast<std::uint32_t>(length));
  if (r) r = out.write(mech);
  if (r) r = out.put_i32_be(data ? static_cast<std::int32_t>(data_len) : -1);
  if (r && data) r = out.write(data->get());
  if (!r) return std::unexpected(std::move(r.error()));
  return length + 1;
}

std::expected<std::size_t, base::IoError> SASLResponse::write_to(base::Cursor& out) const {
  const auto d = data.get();
  // Subtracting 4 from the limit, rather than adding it to the size, can't overflow.
  if (d.size() > kMaxI32 - 4) {
    return std::unexpected(base::io_error(base::IoKind::Other, "Message length doesn't fit into i32"));
  }
  std::expected<void, base::IoError> r = out.put_u8('p');
  if (r) r = out.put_u32_be(static_cast<std::uint32_t>(d.size() + 4));
  if (r) r = out.write(d);
  if (!r) return std::unexpected(std::move(r.error()));
  return d.size() + 5;
}

}  // namespace protocol::sasl
