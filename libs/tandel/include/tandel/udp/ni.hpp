#pragma once
// Choosing the network interface the multicast group is joined on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tandel/ip_addr.hpp"

namespace tandel::udp::ni {

// Interface flags as Linux reports them.
inline constexpr std::uint32_t kUp = 0x1;
inline constexpr std::uint32_t kLoopback = 0x8;
inline constexpr std::uint32_t kMulticast = 0x1000;

struct InterfaceAddress {
  IpAddr ip;
  std::uint8_t prefix = 0;
};

struct NetworkInterface {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::vector<InterfaceAddress> addresses;  // in the system's order

  // The first IPv4 address, if any.
  std::optional<IpAddr> first_v4() const;
};

enum class ErrorKind {
  Unknown,             // "network interface '{}' not found. present interfaces: [\"lo\", ...]"
  IsDown,              // "network interface '{}' is down"
  NotMulticast,        // "network interface '{}' is not multicast interface"
  NotFound,            // "cannot find multicast network interface"
  V4GroupV6Interface,  // "ipv4 multicast group defined, but where is no ipv4 address on network interface '{}'"
  Listing,             // "cannot list network interfaces" (the system's error as source)
};
struct Error : ::base::Error<ErrorKind> {
  using ::base::Error<ErrorKind>::Error;
  std::string interface;                // the configured or chosen name
  std::vector<std::string> interfaces;  // Unknown: every listed name
};
Error v4_group_v6_interface(const std::string& interface);

// The system's interfaces in listing order, with their addresses.
std::expected<std::vector<NetworkInterface>, Error> list_interfaces();

// No name: the first interface that is up, multicast, not loopback and has an
// address. A name: that interface (even loopback or without an address),
// refused when it is not multicast, then when it is down.
std::expected<NetworkInterface, Error> find_network_interface(const std::optional<std::string>& name);

}  // namespace tandel::udp::ni
