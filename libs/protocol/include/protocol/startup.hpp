#pragma once
// The StartupMessage: written by the pooler's backend login, read from
// clients by the handshake.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "base/cursor.hpp"
#include "base/error.hpp"
#include "c_strings/as_c_string.hpp"
#include "c_strings/c_str.hpp"

namespace protocol::startup {

// Protocol version 3.0.
inline constexpr std::int32_t kProtocolVersion = 196608;

enum class UnexpectedEndKind : std::uint8_t { UnexpectedEnd };

struct UnexpectedEnd : base::Error<UnexpectedEndKind> {
  UnexpectedEnd()
      : base::Error<UnexpectedEndKind>(UnexpectedEndKind::UnexpectedEnd,
                                       "Buffer ended before all the options were consumed.") {}
};

// Builds a StartupMessage at the start of a caller's buffer: length, version,
// name/value pairs, closing zero byte.
class StartupMessageBuilder {
 public:
  // "Buffer is too short: {} < 8" when not even the fixed part fits.
  static std::expected<StartupMessageBuilder, base::IoError> create(std::span<std::uint8_t> buffer);

  std::expected<void, base::IoError> add_parameter(c_strings::AsCString name, c_strings::AsCString value);
  // Closes the list and writes the length; returns the message's size.
  std::expected<std::size_t, base::IoError> build();

 private:
  explicit StartupMessageBuilder(std::span<std::uint8_t> buffer) : cursor_(buffer, 8) {}
  base::Cursor cursor_;
};

// The name/value pairs of a received StartupMessage (the bytes after the
// protocol version), both borrowed with their terminating zeros.
class Parameters {
 public:
  using Pair = std::pair<c_strings::CStr, c_strings::CStr>;

  explicit Parameters(std::span<const std::uint8_t> bytes) noexcept : rest_(bytes) {}

  // The next pair, nothing at the end of the list (an empty name), or
  // UnexpectedEnd for a list cut short. After an error the iterator stays put.
  std::optional<std::expected<Pair, UnexpectedEnd>> next();

 private:
  std::span<const std::uint8_t> rest_;
  bool done_ = false;
};

}  // namespace protocol::startup
