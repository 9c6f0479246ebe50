/*
 * Declares the two client messages of a SASL exchange: the first names a mechanism and may carry
 * data, the later ones carry data only. Both append themselves to a cursor, and the first can also
 * be parsed from a body. Their payload may be borrowed, so its source must live until the message
 * is written or copied.
 */
#pragma once
// SASLInitialResponse and SASLResponse ('p'), the envelopes of a SCRAM
// exchange.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/cursor.hpp"
#include "base/error.hpp"
#include "base/io_error.hpp"
#include "c_strings/c_str.hpp"
#include "protocol/bytes.hpp"

namespace protocol::sasl {

enum class ParseSASLInitialResponseErrorKind : std::uint8_t {
  UnterminatedName,
  ReadResponseLength,
  InvalidResponseLength,
  ResponseTooShort,
};

struct ParseSASLInitialResponseError : base::Error<ParseSASLInitialResponseErrorKind> {
  using base::Error<ParseSASLInitialResponseErrorKind>::Error;
  std::int32_t response_length = 0;  // InvalidResponseLength
  std::size_t expected = 0;          // ResponseTooShort
  std::size_t got = 0;               // ResponseTooShort
};

struct SASLInitialResponse {
  c_strings::MaybeOwnedCStr mechanism;
  // An empty optional differs from a present payload of zero bytes, so test the optional, not the
  // size.
  std::optional<MaybeOwnedBytes> data;  // none is written as length -1

  static std::expected<SASLInitialResponse, ParseSASLInitialResponseError> parse(std::span<const std::uint8_t> body);
  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;
};

struct SASLResponse {
  MaybeOwnedBytes data;

  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;
};

}  // namespace protocol::sasl
