#include "connection/listener_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reactor_record.hpp"

namespace connection {

namespace {

struct InitiateDrainedWait {
  TcpAcceptor* listener;

  // Runs in the awaiting task's turn, with no poll of the reactor since the
  // accept that found nothing: the mark is still true when the wait queues.
  template <typename Handler>
  void operator()(Handler&& handler) const {
    using Record = detail::ReactorRecord<TcpAcceptor>;
    Record::mark_drained(*listener);
    Record::async_wait_read(*listener, std::forward<Handler>(handler));
  }
};

}  // namespace

Task<std::tuple<boost::system::error_code>> wait_drained_listener(TcpAcceptor& listener) {
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(InitiateDrainedWait{&listener},
                                                                                      token);
}

}  // namespace connection
