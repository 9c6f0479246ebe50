#pragma once
// The TCP listener's wait for its next client, after an accept of its own
// (accept4 on the non-blocking listener) found none.
//
// Asio's readiness wait re-arms the listener in the epoll reactor
// (EPOLL_CTL_MOD) every time it waits, one system call per client when
// clients come one at a time. An accept that would have blocked tells the
// reactor that the listener is drained, and the wait then joins the
// reactor's queue without the re-arm, as the wait for a connection's next
// message does after a draining read (src/reactor_record.hpp has the rule
// that makes it safe). A function here and not a template: the reactor's
// private records stay in the library's sources.
#include <tuple>

#include <boost/system/error_code.hpp>

#include "connection/connection.hpp"

namespace boost::asio {
template <typename Protocol, typename Executor>
class basic_socket_acceptor;
}  // namespace boost::asio

namespace connection {

using TcpAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor>;

// Waits until `listener` is readable (a client is pending), like
// `listener.async_wait(wait_read)` awaited with `as_tuple(use_awaitable)`:
// the error, operation_aborted when the awaiting task is cancelled.
//
// Await it at once after an accept on `listener` failed with EAGAIN, with no
// other wait between them: that accept is what says the listener is
// drained. Without a re-arm only on the thread that runs the listener's
// reactor, with the listener non-blocking and nothing else waiting on it;
// anywhere else it is Asio's re-arming wait.
Task<std::tuple<boost::system::error_code>> wait_drained_listener(TcpAcceptor& listener);

}  // namespace connection
