#pragma once
// An IP address of either version, as the cluster's member records and
// AddNode entries carry it. No port: the ports travel beside it.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandel {

struct IpAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> octets{};  // IPv4 uses the first 4

  static IpAddr v4(std::array<std::uint8_t, 4> b) noexcept;
  static IpAddr v6(const std::array<std::uint8_t, 16>& b) noexcept;
  // Dotted decimal, or any standard IPv6 text form; nothing else (no zone).
  static std::optional<IpAddr> parse(std::string_view text) noexcept;

  bool is_v4() const noexcept { return family == Family::V4; }
  // "10.0.0.5", "fe80::1".
  std::string to_string() const;

  // IPv4 addresses keep the other twelve octets zero, so equality is plain.
  friend bool operator==(const IpAddr& a, const IpAddr& b) noexcept = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

}  // namespace tandel
