#pragma once
// Asio glue shared by this library's sources.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace msg_relay::detail {

inline constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// A stream operation that failed because the task is being aborted is not a
// peer's failure: unwind instead of reporting it, so that no caller marks a
// healthy backend down on its way out.
inline boost::asio::awaitable<void> unwind_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace msg_relay::detail
