/*
 * Converts socket addresses between text, the system's sockaddr structures and the binary form.
 * Text and sockaddr input end in the v4 and v6 builders, while decode fills the structure itself.
 * Octets stay in network order throughout, whereas the port and flow information are held in host
 * order and swapped only at the sockaddr boundary. Unix-domain addresses are left to
 * uds::UnixSocketAddr, and printing and encoding first ask which of the two alternatives is held.
 * Bad input gives an empty optional or an error value.
 */
#include "connection/addr/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/escape.hpp"
#include "base/utf8.hpp"

namespace connection::addr {

// Writes only the first 4 octets. The other 12 keep their zeros, which matters because the
// defaulted equality compares all 16.
IpSocketAddr IpSocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) noexcept {
  IpSocketAddr a;
  a.family = IpFamily::V4;
  std::copy(ip.begin(), ip.end(), a.octets.begin());
  a.port = port;
  return a;
}

IpSocketAddr IpSocketAddr::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo,
                              std::uint32_t scope_id) noexcept {
  IpSocketAddr a;
  a.family = IpFamily::V6;
  a.octets = ip;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

namespace {

// Accepts digits only, so signs and spaces are refused, and the whole text must be used. A value
// too large for T is refused and not wrapped: "70000" as a 16-bit port gives nothing. Leading
// zeros pass here; parse_v4 refuses them itself.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Four decimal octets; a leading zero would read as octal elsewhere, so it
// is refused.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) noexcept {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth part takes everything that is left, so in "1.2.3.4.5" it is "4.5", which
    // parse_decimal refuses because of the dot.
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto v = parse_decimal<unsigned>(part);
    if (!v || *v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) noexcept {
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a zero-terminated string; the size limit leaves room for that zero in the
  // buffer.
  if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::string v4_text(const std::uint8_t* o) { return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]); }

// RFC 5952: lower-case groups, the longest run of two or more zero groups
// (the first of equal runs) shortened to "::", IPv4-mapped addresses with
// their IPv4 tail.
std::string v6_text(const std::array<std::uint8_t, 16>& o) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(o.data(), kMapped, 12) == 0) return "::ffff:" + v4_text(o.data() + 12);
  std::uint16_t g[8];
  // Joins two octets, high one first: 0x20 and 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((o[2 * i] << 8) | o[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 the runs at
    // groups 2 and 5 are both two long, so group 2 wins and the text is "2001:db8::1:0:0:1".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips all but one group of the run; the loop's own increment skips the last.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

// Brackets decide the family. For "[::1]:5432" the closing bracket is at index 4, the address is
// the 3 characters before it and the port starts at index 6.
std::optional<IpSocketAddr> IpSocketAddr::parse(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inner = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const std::size_t pct = inner.find('%'); pct != std::string_view::npos) {
      // The scope must be a number: "%2" is accepted, an interface name such as "%eth0" is not.
      auto s = parse_decimal<std::uint32_t>(inner.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      inner = inner.substr(0, pct);
    }
    auto ip = parse_v6(inner);
    auto port = parse_decimal<std::uint16_t>(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return v6(*ip, *port, 0, scope);
  }
  // An IPv6 address without brackets also gets here, but what precedes its last colon is then
  // refused by parse_v4.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_v4(text.substr(0, colon));
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return v4(*ip, *port);
}

std::optional<IpSocketAddr> IpSocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) noexcept {
  if (sa == nullptr) return std::nullopt;
  // The length must cover the full structure, or the copy below would read past what the caller
  // supplied.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copying instead of casting avoids relying on the alignment of the caller's buffer.
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return v4(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    // Unlike the port and flow information, the scope id is in host order and is not swapped.
    return v6(ip, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

socklen_t IpSocketAddr::to_sockaddr(sockaddr_storage& out) const noexcept {
  // Clears the padding as well, so no leftover bytes reach the system.
  std::memset(&out, 0, sizeof out);
  if (family == IpFamily::V4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, octets.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_flowinfo = htonl(flowinfo);
  in6->sin6_scope_id = scope_id;
  std::memcpy(&in6->sin6_addr, octets.data(), 16);
  return sizeof(sockaddr_in6);
}

std::string IpSocketAddr::ip_string() const {
  return family == IpFamily::V4 ? v4_text(octets.data()) : v6_text(octets);
}

// Writes the form that parse reads. A scope id of 0 is left out, and flow information is not
// printed, so it is lost on a round trip through text.
std::string IpSocketAddr::to_string() const {
  if (family == IpFamily::V4) return fmt::format("{}:{}", ip_string(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip_string(), port);
}

std::expected<SocketAddr, uds::Error> SocketAddr::try_from(const sockaddr_un& sa, socklen_t len) {
  auto u = uds::UnixSocketAddr::from_sockaddr(sa, len);
  if (!u) return std::unexpected(std::move(u.error()));
  return SocketAddr(*u);
}

std::string SocketAddr::to_string() const {
  if (const auto* t = tcp()) return t->to_string();
  // The variant has two alternatives, so once tcp() has returned null unix_addr() can't be null.
  const auto path = unix_addr()->as_path();
  if (!path) return "[unnamed]";
  return base::escape::lossy_utf8(*path);
}

std::string SocketAddr::debug() const {
  if (const auto* t = tcp()) return t->to_string();
  const auto path = unix_addr()->as_path();
  if (!path) return "[unnamed]";
  return base::escape::str_debug(*path);
}

// The order of the writes is the format, and decode must read in the same order. An IPv4 address
// takes 4 + 4 + 4 + 2 = 14 bytes, an IPv6 one 26.
std::expected<void, EncodeError> encode(const SocketAddr& addr, base::bincode::Encoder& out) {
  if (const auto* t = addr.tcp()) {
    out.put_variant(0);
    out.put_variant(t->family == IpFamily::V4 ? 0 : 1);
    out.put_bytes(std::span<const std::uint8_t>(t->octets.data(), t->family == IpFamily::V4 ? 4 : 16));
    out.put<std::uint16_t>(t->port);
    return {};
  }
  const auto path = addr.unix_addr()->as_path();
  // Checked before anything is written, so a failure leaves no partial value.
  if (path && !base::utf8::is_utf8(*path)) {
    return std::unexpected(EncodeError(EncodeErrorKind::InvalidUtf8Path, "path contains invalid UTF-8 characters"));
  }
  out.put_variant(1);
  out.put_option_tag(path.has_value());
  if (path) out.put_str(*path);
  return {};
}

std::expected<SocketAddr, base::bincode::DecodeError> decode(base::bincode::Decoder& in) {
  auto variant = in.get_variant(2);
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (*variant == 0) {
    auto family = in.get_variant(2);
    if (!family) return std::unexpected(std::move(family.error()));
    const std::size_t n = *family == 0 ? 4 : 16;
    auto ip = in.get_bytes(n);
    if (!ip) return std::unexpected(std::move(ip.error()));
    auto port = in.get<std::uint16_t>();
    if (!port) return std::unexpected(std::move(port.error()));
    IpSocketAddr a;
    a.family = *family == 0 ? IpFamily::V4 : IpFamily::V6;
    // Copies 4 or 16 octets; for IPv4 the rest stay zero, so the result equals one built by v4.
    std::copy(ip->begin(), ip->end(), a.octets.begin());
    a.port = *port;
    return SocketAddr(a);
  }
  auto present = in.get_option_tag();
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return SocketAddr(uds::UnixSocketAddr());
  auto path = in.get_str();
  if (!path) return std::unexpected(std::move(path.error()));
  // Applies the path limit again, as the input may hold a longer string: 108 bytes give
  // InvalidValue with the too-long message. A path that is present but empty becomes the unnamed
  // address.
  auto u = uds::UnixSocketAddr::from_path(*path);
  if (!u) return std::unexpected(base::bincode::DecodeError(base::bincode::DecodeKind::InvalidValue, u.error().message));
  return SocketAddr(*u);
}

}  // namespace connection::addr
