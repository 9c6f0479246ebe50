#pragma once
// Shared by the relay's sources.
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "metrics_collector/helper.hpp"

namespace relay::detail {

inline constexpr std::string_view kTarget = "relay";
inline constexpr std::size_t kHeaderLen = 5;

// The metric handles, registered once per process.
metrics_collector::helper::Timer obtain_timer();
metrics_collector::helper::Counter obtain_failed();

// A wait that failed because the session's task is being aborted (a
// shutdown, a switch-over) is no failure of the peer: unwind instead of
// reporting it, so that the session does not end as failed and a healthy
// backend is not reported down on the way out.
inline boost::asio::awaitable<void> unwind_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// The big-endian signed length field of a message header.
inline std::int32_t length_field(std::span<const std::uint8_t> header) noexcept {
  return static_cast<std::int32_t>((std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                                   (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]});
}

}  // namespace relay::detail
