/*
 * Reads the system's interface list through getifaddrs and picks the interface that the multicast
 * sockets use. list_interfaces folds the flat list into one record per name, and
 * find_network_interface calls it afresh, so nothing is cached between lookups. Failures come back
 * as Error values: the text holds an escaped name for reading, the interface field the raw one.
 */
#include "tandel/udp/ni.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/escape.hpp"
#include "base/io_error.hpp"

namespace tandel::udp::ni {
namespace {

// A configured name inside quotes of a message: escaped, quotes dropped.
std::string shown_name(const std::string& name) {
  std::string q = ::base::escape::str_debug(name);
  // With its quotes eth0 has six characters, so substr(1, 4) gives back the bare name.
  return q.substr(1, q.size() - 2);
}

Error make(ErrorKind kind, std::string text, std::string interface = {}) {
  Error e(kind, std::move(text));
  e.interface = std::move(interface);
  return e;
}

std::uint8_t prefix_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return static_cast<std::uint8_t>(bits);
}

}  // namespace

// Takes the first IPv4 address in listing order. An interface with IPv6 addresses alone gives
// nullopt, which the socket code turns into v4_group_v6_interface.
std::optional<IpAddr> NetworkInterface::first_v4() const {
  for (const auto& a : addresses) {
    if (a.ip.is_v4()) return a.ip;
  }
  return std::nullopt;
}

Error v4_group_v6_interface(const std::string& interface) {
  return make(ErrorKind::V4GroupV6Interface,
              fmt::format("ipv4 multicast group defined, but where is no ipv4 address on network interface '{}'",
                          shown_name(interface)),
              interface);
}

std::expected<std::vector<NetworkInterface>, Error> list_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return std::unexpected(Error(ErrorKind::Listing, "cannot list network interfaces",
                                 ::base::io_error_from_errno(errno).as_source()));
  }
  // Frees the list on return and also when an allocation below throws.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  // Linux lists one link entry per interface first (in index order), then
  // the addresses; an interface is placed where its name first appears.
  std::vector<NetworkInterface> out;
  for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetworkInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetworkInterface fresh;
      fresh.name = a->ifa_name;
      fresh.index = ::if_nametoindex(a->ifa_name);
      fresh.flags = a->ifa_flags;
      out.push_back(std::move(fresh));
      // push_back may have reallocated, so the iterator is taken again.
      it = out.end() - 1;
    }
    // Checked after the record is made, so an interface without addresses is still listed and can
    // be reported as down rather than unknown.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      it->addresses.push_back({IpAddr::v4(b), prefix_of(a->ifa_netmask)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      it->addresses.push_back({IpAddr::v6(b), prefix_of(a->ifa_netmask)});
    }
  }
  return out;
}

std::expected<NetworkInterface, Error> find_network_interface(const std::optional<std::string>& name) {
  auto listed = list_interfaces();
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto& interfaces = *listed;
  if (!name) {
    for (auto& i : interfaces) {
      // The automatic choice needs an address but not an IPv4 one, so callers with an IPv4 group
      // must still check first_v4.
      if ((i.flags & kUp) && (i.flags & kMulticast) && !(i.flags & kLoopback) && !i.addresses.empty()) {
        return std::move(i);
      }
    }
    return std::unexpected(make(ErrorKind::NotFound, "cannot find multicast network interface"));
  }
  const std::string shown = shown_name(*name);
  for (auto& i : interfaces) {
    if (i.name != *name) continue;
    // Tested before kUp, so an interface failing both is reported as not multicast. Loopback and
    // an empty address list are accepted here, unlike in the automatic choice.
    if (!(i.flags & kMulticast)) {
      return std::unexpected(
          make(ErrorKind::NotMulticast, fmt::format("network interface '{}' is not multicast interface", shown), *name));
    }
    if (!(i.flags & kUp)) {
      return std::unexpected(make(ErrorKind::IsDown, fmt::format("network interface '{}' is down", shown), *name));
    }
    return std::move(i);
  }
  std::string names;
  for (const auto& i : interfaces) {
    if (!names.empty()) names += ", ";
    names += ::base::escape::str_debug(i.name);
  }
  Error e = make(ErrorKind::Unknown,
                 fmt::format("network interface '{}' not found. present interfaces: [{}]", shown, names), *name);
  for (const auto& i : interfaces) e.interfaces.push_back(i.name);
  return std::unexpected(std::move(e));
}

}  // namespace tandel::udp::ni
