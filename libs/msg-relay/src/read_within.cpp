#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "connection/asio.hpp"
#include "connection/readable.hpp"
#include "io.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace msg_relay::detail {

connection::Task<std::size_t> read_within(connection::Connection& stream, std::span<std::uint8_t> buffer,
                                          std::chrono::nanoseconds limit, boost::system::error_code& ec) {
  const auto now = rt::Clock::now();
  const auto headroom = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::time_point::max() - now);
  const auto at = limit < headroom ? now + std::chrono::duration_cast<rt::Clock::duration>(limit)
                                   : rt::Clock::time_point::max();
  for (;;) {
    ec = {};
    const std::size_t n = stream.read_now(buffer, ec);
    if (n != 0 || ec) co_return n;
    // Readiness, not a read, races the deadline: losing takes nothing from
    // the stream.
    auto ev = co_await rt::select(connection::readable(stream), rt::until(at));
    if (ev.index() == 1) {
      ec = boost::asio::error::timed_out;
      co_return 0;
    }
    if (!std::get<0>(ev)) {
      // The read itself reports what the wait met, as an unbounded one would.
      auto [failed, m] = co_await stream.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), kToken);
      ec = failed;
      co_return m;
    }
  }
}

}  // namespace msg_relay::detail
