#include "address.hpp"

#include <cstring>

namespace connection::detail {

namespace asio = boost::asio;

addr::SocketAddr from_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  // An endpoint of a TCP socket is always IPv4 or IPv6.
  return *addr::IpSocketAddr::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

std::expected<addr::SocketAddr, addr::uds::Error> from_endpoint(const asio::local::stream_protocol::endpoint& endpoint) {
  sockaddr_un sa{};
  const std::size_t size = std::min(endpoint.size(), sizeof sa);
  std::memcpy(&sa, endpoint.data(), size);
  return addr::SocketAddr::try_from(sa, static_cast<socklen_t>(size));
}

asio::ip::tcp::endpoint tcp_endpoint(const addr::SocketAddr& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.tcp()->to_sockaddr(storage);
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

std::optional<asio::local::stream_protocol::endpoint> unix_endpoint(const addr::SocketAddr& address) {
  const auto* unix_addr = address.unix_addr();
  if (unix_addr == nullptr) return std::nullopt;
  const auto path = unix_addr->as_path();
  if (!path) return std::nullopt;
  // At most 107 bytes, which the endpoint always accepts; a leading zero byte
  // makes it an abstract-namespace name.
  return asio::local::stream_protocol::endpoint(*path);
}

bool is_tcp(const addr::SocketAddr& address) noexcept { return address.tcp() != nullptr; }

}  // namespace connection::detail
