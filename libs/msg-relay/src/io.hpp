#pragma once
// Asio glue shared by this library's sources.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "connection/connection.hpp"

namespace msg_relay::detail {

inline constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// One read into `buffer` that waits at most `limit` for the stream's next
// bytes: what the stream holds now is taken without a timer, and only a read
// that finds nothing waits, with a deadline. The count read; `ec` the read's
// failure, or timed_out when nothing came within the limit.
connection::Task<std::size_t> read_within(connection::Connection& stream, std::span<std::uint8_t> buffer,
                                          std::chrono::nanoseconds limit, boost::system::error_code& ec);

}  // namespace msg_relay::detail
