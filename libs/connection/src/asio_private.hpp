#pragma once
// Access to records Asio keeps private, for the few places where this
// library drives Asio's own state (its epoll reactor's per-descriptor record,
// the engine inside its TLS stream) instead of paying for an operation.
//
// An explicit instantiation may name a private member: `Expose<Tag, &T::m>`
// makes `member_of(Tag{})` return that member pointer. Each user declares its
// tag (`using type = M T::*;` and `friend type member_of(Tag);`) and the
// instantiation. What lies behind such a member changes between Boost
// versions without notice, so this refuses every Boost but the one the code
// was checked against (Debian 12's).
#include <boost/version.hpp>

#if BOOST_VERSION != 108100
#error "asio_private.hpp: the private records used here were checked against Boost 1.81 only: check them again"
#endif

namespace connection::detail::asio_private {

template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Member; }
};

}  // namespace connection::detail::asio_private
