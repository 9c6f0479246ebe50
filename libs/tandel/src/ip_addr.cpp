/*
 * Converts IP addresses between text and a family tag with raw octets, using the platform's
 * inet_pton and inet_ntop. A V4 address occupies the first four octets, which is where to_string
 * reads it back.
 */
#include "tandel/ip_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tandel {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) noexcept {
  IpAddr a;
  a.family = Family::V4;
  std::memcpy(a.octets.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) noexcept {
  IpAddr a;
  a.family = Family::V6;
  a.octets = b;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) noexcept {
  // inet_pton wants a terminated string; no address text is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  // The strict bound keeps one byte free for the terminator that inet_pton relies on.
  if (text.empty() || text.size() >= sizeof(buf)) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, buf, bytes.data()) == 1) {
    return v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  // Reached when the text is no dotted IPv4 address.
  if (inet_pton(AF_INET6, buf, bytes.data()) == 1) return v6(bytes);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  const char* r = inet_ntop(is_v4() ? AF_INET : AF_INET6, octets.data(), buf, sizeof(buf));
  return r == nullptr ? std::string() : std::string(r);
}

}  // namespace tandel
