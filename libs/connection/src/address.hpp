#pragma once
// Conversions between Asio endpoints and the pooler's socket addresses.
#include <expected>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "connection/addr/socket_addr.hpp"

namespace connection::detail {

addr::SocketAddr from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);
// A Unix endpoint without a path (unnamed, or an abstract-namespace name) is
// the unnamed address; a path over 107 bytes is refused.
std::expected<addr::SocketAddr, addr::uds::Error> from_endpoint(
    const boost::asio::local::stream_protocol::endpoint& endpoint);

// The TCP endpoint of a `Tcp` address.
boost::asio::ip::tcp::endpoint tcp_endpoint(const addr::SocketAddr& address);
// The Unix endpoint of a named `Unix` address (a first byte 0 names an
// abstract-namespace socket); none for the unnamed address.
std::optional<boost::asio::local::stream_protocol::endpoint> unix_endpoint(const addr::SocketAddr& address);
bool is_tcp(const addr::SocketAddr& address) noexcept;

}  // namespace connection::detail
