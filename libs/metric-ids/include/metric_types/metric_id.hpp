#pragma once
// The 64-bit id that stands for a metric name on the wire. The collector maps
// values back to names through it, so `from_name` is part of the external
// interface and must not change.
#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "wyhash2/wyhash.hpp"

namespace metric_types::metric_id {

class MetricId {
 public:
  constexpr MetricId() noexcept = default;
  constexpr explicit MetricId(std::uint64_t value) noexcept : value_(value) {}

  static MetricId from_name(std::string_view name) noexcept { return MetricId(wyhash2::wyhash_single(name, 0)); }

  constexpr std::uint64_t value() const noexcept { return value_; }
  friend constexpr auto operator<=>(MetricId, MetricId) noexcept = default;

 private:
  std::uint64_t value_ = 0;
};

}  // namespace metric_types::metric_id

template <>
struct std::hash<metric_types::metric_id::MetricId> {
  std::size_t operator()(metric_types::metric_id::MetricId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};

// Debug text: MetricId(<decimal>).
template <>
struct fmt::formatter<metric_types::metric_id::MetricId> : fmt::formatter<std::string_view> {
  auto format(metric_types::metric_id::MetricId id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "MetricId({})", id.value());
  }
};
