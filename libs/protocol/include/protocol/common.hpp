#pragma once
// ReadyForQuery ('Z') and its transaction status.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/cursor.hpp"
#include "base/io_error.hpp"

namespace protocol::common {

class ReadyForQuery {
 public:
  enum Value : std::uint8_t { Idle, Transaction, FailedTransaction };

  constexpr ReadyForQuery(Value v) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  // 'I', 'T' or 'E'; any other byte is logged and gives nothing.
  static std::optional<ReadyForQuery> parse(std::uint8_t status) noexcept;
  std::uint8_t status_byte() const noexcept;
  // Appends 'Z', length 5, the status byte: 6 bytes.
  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;
  // "Idle", "Transaction", "Failed"
  std::string_view text() const noexcept;

 private:
  Value v_;
};

}  // namespace protocol::common

template <>
struct fmt::formatter<protocol::common::ReadyForQuery> : fmt::formatter<std::string_view> {
  auto format(protocol::common::ReadyForQuery r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.text(), ctx);
  }
};
