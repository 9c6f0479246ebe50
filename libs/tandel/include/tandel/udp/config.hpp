#pragma once
// The multicast transport's settings, read from the "udp" map of the node
// settings. What the system makes of them shows when the sockets are built.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "tandel/udp/socket.hpp"
#include "yaml_strict/node.hpp"

namespace tandel::udp {
struct Transport;  // tandel/udp/transport.hpp
}

namespace tandel::udp::config {

enum class ConfigErrorKind {
  IOError,         // "io error" (the system's error as source)
  InterfaceError,  // "network interface error" (a tandel::udp::ni::Error as source)
};
using ConfigError = ::base::Error<ConfigErrorKind>;
ConfigError config_error(ConfigErrorKind kind, ::base::Source source);
// "ConfigError :: IOError", "ConfigError :: InterfaceError"
std::string_view description(ConfigErrorKind kind) noexcept;

struct V4Config {
  std::optional<std::uint32_t> ttl;  // IP_MULTICAST_TTL for an IPv4 group
  static std::expected<V4Config, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const V4Config&, const V4Config&) = default;
};

struct V6Config {
  std::optional<std::uint32_t> hops;  // IPV6_MULTICAST_HOPS for an IPv6 group
  static std::expected<V6Config, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const V6Config&, const V6Config&) = default;
};

// The largest value a socket buffer option takes as it is given; the system
// would silently store another value for a larger one.
inline constexpr std::uint64_t kMaxSocketBufferSize = 0x7fff'ffff;

struct SocketConfig {
  connection::addr::IpSocketAddr group = connection::addr::IpSocketAddr::v4({239, 0, 0, 0}, 9999);
  std::optional<bool> loopback;
  std::optional<std::uint64_t> send_buffer_size;  // at most kMaxSocketBufferSize
  std::optional<std::uint64_t> recv_buffer_size;  // at most kMaxSocketBufferSize
  std::uint32_t pacing_rate = 1u << 30;           // bytes per second
  std::optional<std::string> interface;           // none: chosen automatically
  V4Config ipv4;
  V6Config ipv6;

  static std::expected<SocketConfig, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // A non-blocking socket bound to the group and joined to it on the chosen
  // interface, its sends leaving by that interface. A group that is not
  // multicast is bound without a join (logged at ERROR). Runtime thread only.
  std::expected<socket::UdpSocket, ConfigError> create_socket() const;
  // Leaves the group on the chosen interface; nothing for a unicast group.
  std::expected<void, ConfigError> leave_multicast(const socket::UdpSocket& socket) const;

  friend bool operator==(const SocketConfig&, const SocketConfig&) = default;
};

// The smallest slot that holds a header with empty sets and the smallest message.
inline constexpr std::uint64_t kMinLogSize = 64;

struct Config {
  SocketConfig socket;
  std::uint64_t max_log_size = 16384;  // slot size, at least kMinLogSize
  std::uint64_t send_buffer_capacity = 256;  // at least 1
  std::uint64_t recv_buffer_capacity = 256;  // at least 1

  static std::expected<Config, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // The send socket with its sender and the receive socket with its
  // receiver, both sockets on the group. A failure to allocate the slots is
  // an IOError, not the end of the process.
  std::expected<Transport, ConfigError> init() const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace tandel::udp::config
