#pragma once
// The registration record that announces a metric's name and id to the
// collector, and its binary form (the body of a "Meta" frame).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "metric_types/metric_id.hpp"

namespace metric_types::metric_meta {

// Borrows the name: a registration call borrows the caller's text, a pass
// over the queue of remembered names borrows the queue's owned copy, and the
// record never outlives either.
struct Meta {
  std::string_view name;
  metric_id::MetricId id;

  static Meta of(std::string_view name) noexcept { return Meta{name, metric_id::MetricId::from_name(name)}; }

  static constexpr std::string_view kMessageName = "Meta";

  // Appends u64 LE name length, the name bytes, u64 LE id: 16 + N bytes.
  void serialize(std::vector<std::uint8_t>& out) const;
  // Meta { name: "<escaped>", id: MetricId(<decimal>) }
  std::string debug() const;
};

}  // namespace metric_types::metric_meta

template <>
struct fmt::formatter<metric_types::metric_meta::Meta> : fmt::formatter<std::string_view> {
  auto format(const metric_types::metric_meta::Meta& m, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", m.debug());
  }
};
