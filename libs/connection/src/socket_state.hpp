#pragma once
// What Asio believes of a socket it was handed by descriptor, corrected
// where this library knows better.
//
// Asio takes a socket given to `assign` as blocking and as possibly shared
// with a duplicate descriptor. The first costs a system call (FIONBIO) at
// the socket's first wait; the second an epoll removal (EPOLL_CTL_DEL) when
// it closes, which the kernel would do by itself for a descriptor of its
// own. Both flags live in Asio's socket implementation, which it keeps
// protected: this reaches it through a derived type, as a derived type may.
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_DEFAULT)
#error "socket_state.hpp knows the state flags of Asio's epoll reactor only"
#endif

namespace connection::detail {

template <typename Socket>
class SocketState : private Socket {
 public:
  using Flags = boost::asio::detail::socket_ops::state_type;

  static Flags& of(Socket& socket) noexcept {
    return (socket.*(&SocketState::impl_)).get_implementation().state_;
  }

  // `socket` holds a descriptor that is already non-blocking (made so by
  // accept4, or before it was handed over) and duplicated nowhere.
  static void mark_owned_non_blocking(Socket& socket) noexcept {
    Flags& flags = of(socket);
    flags |= boost::asio::detail::socket_ops::internal_non_blocking;
    flags &= static_cast<Flags>(~boost::asio::detail::socket_ops::possible_dup);
  }
};

}  // namespace connection::detail
