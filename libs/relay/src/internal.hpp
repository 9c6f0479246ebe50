#pragma once
// Shared by the relay's sources.
#include <cstdint>
#include <span>
#include <string_view>

#include "metrics_collector/helper.hpp"

namespace relay::detail {

inline constexpr std::string_view kTarget = "relay";
inline constexpr std::size_t kHeaderLen = 5;

// The metric handles, registered once per process.
metrics_collector::helper::Timer obtain_timer();
metrics_collector::helper::Counter obtain_failed();

// The big-endian signed length field of a message header.
inline std::int32_t length_field(std::span<const std::uint8_t> header) noexcept {
  return static_cast<std::int32_t>((std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                                   (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]});
}

}  // namespace relay::detail
