#pragma once
// The identifier of a normalised statement text. It is computed as an
// unsigned 64-bit hash and travels (take messages, writable-statement
// reports, the cluster's read-only set) as a signed 64-bit number with the
// same bits.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace msg_relay::query_hash {

class QueryId {
 public:
  constexpr QueryId() noexcept = default;
  constexpr explicit QueryId(std::int64_t value) noexcept : value_(value) {}

  // SipHash-1-3 with both keys 0 over the bytes of `normalized` followed by
  // one byte 0xFF.
  static QueryId from_query_text(std::string_view normalized) noexcept;

  constexpr std::int64_t value() const noexcept { return value_; }
  constexpr std::uint64_t bits() const noexcept { return static_cast<std::uint64_t>(value_); }

  friend constexpr bool operator==(QueryId, QueryId) noexcept = default;
  friend constexpr auto operator<=>(QueryId, QueryId) noexcept = default;

 private:
  std::int64_t value_ = 0;
};

}  // namespace msg_relay::query_hash

template <>
struct std::hash<msg_relay::query_hash::QueryId> {
  std::size_t operator()(msg_relay::query_hash::QueryId id) const noexcept {
    return std::hash<std::int64_t>{}(id.value());
  }
};
