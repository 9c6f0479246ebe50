#pragma once
// Socket addresses of both ends of a client or backend stream: TCP (an IP
// address and port) or Unix-domain. Shared with the control tool, so this
// library uses neither Asio nor OpenSSL.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/bincode.hpp"
#include "base/error.hpp"
#include "connection/addr/uds.hpp"
#include "yaml_strict/error.hpp"

namespace yaml_strict {
class Node;
}

namespace connection::addr {

enum class IpFamily : std::uint8_t { V4, V6 };

// An IP socket address. IPv6 keeps the platform's flow information and scope
// id, which take no part in the binary form.
struct IpSocketAddr {
  IpFamily family = IpFamily::V4;
  std::array<std::uint8_t, 16> octets{};  // IPv4 uses the first 4
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  static IpSocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) noexcept;
  static IpSocketAddr v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                         std::uint32_t scope_id = 0) noexcept;

  // "10.0.0.5:5432", "[::1]:5432", "[fe80::1%2]:5432"; no host names.
  static std::optional<IpSocketAddr> parse(std::string_view text) noexcept;
  // From a sockaddr_in or sockaddr_in6; nothing for another family.
  static std::optional<IpSocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;
  // Fills `out`; returns the length to pass to the system.
  socklen_t to_sockaddr(sockaddr_storage& out) const noexcept;

  std::string to_string() const;
  std::string ip_string() const;

  friend bool operator==(const IpSocketAddr& a, const IpSocketAddr& b) noexcept = default;
};

class SocketAddr {
 public:
  enum class Variant : std::uint32_t { Tcp = 0, Unix = 1 };

  SocketAddr(IpSocketAddr tcp) noexcept : v_(tcp) {}
  SocketAddr(uds::UnixSocketAddr unix_addr) noexcept : v_(unix_addr) {}

  // The configuration form, read through `SocketAddrKind`.
  static std::expected<SocketAddr, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // An address of the Unix family reported by the system.
  static std::expected<SocketAddr, uds::Error> try_from(const sockaddr_un& sa, socklen_t len);

  Variant variant() const noexcept { return static_cast<Variant>(v_.index()); }
  const IpSocketAddr* tcp() const noexcept { return std::get_if<IpSocketAddr>(&v_); }
  const uds::UnixSocketAddr* unix_addr() const noexcept { return std::get_if<uds::UnixSocketAddr>(&v_); }

  // "127.0.0.1:5432", "[::1]:5432", the socket path (invalid UTF-8 replaced)
  // or "[unnamed]".
  std::string to_string() const;
  // As display, except a path is quoted and escaped.
  std::string debug() const;

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept = default;

 private:
  std::variant<IpSocketAddr, uds::UnixSocketAddr> v_;
};

// The configuration form: a map with one key naming the variant. "Tcp" takes
// a socket-address text (no host names), "Unix" a path of at most 107 bytes,
// or null or an empty text for the unnamed address.
enum class SocketAddrKind : std::uint8_t { Tcp, Unix };

// Binary form (fixed-width little-endian): u32 variant; TCP: u32 IP family,
// 4 or 16 octets in network order, u16 port; Unix: option byte, then u64
// length and the UTF-8 path bytes.
enum class EncodeErrorKind : std::uint8_t { InvalidUtf8Path };
using EncodeError = base::Error<EncodeErrorKind>;

std::expected<void, EncodeError> encode(const SocketAddr& addr, base::bincode::Encoder& out);
std::expected<SocketAddr, base::bincode::DecodeError> decode(base::bincode::Decoder& in);

}  // namespace connection::addr

template <>
struct fmt::formatter<connection::addr::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const connection::addr::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<connection::addr::IpSocketAddr> : fmt::formatter<std::string_view> {
  auto format(const connection::addr::IpSocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
