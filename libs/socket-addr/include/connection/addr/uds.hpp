#pragma once
// A Unix-domain socket address, laid out like the operating system's: a
// socket length (2 + path bytes; 2 alone is the unnamed address), the family
// and a 108-byte path area that always has room for a terminating zero.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "base/error.hpp"

namespace connection::addr::uds {

inline constexpr std::size_t kMaxPathLen = 107;

enum class ErrorKind : std::uint8_t { TooLong };

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  std::size_t provided = 0;
  std::size_t expected = kMaxPathLen;
  std::string path;
  // TooLong { provided: 120, expected: 107, path: "..." }
  std::string debug() const;
};

// "Address is too long: {provided} > 107"
Error too_long(std::string_view path);

class UnixSocketAddr {
 public:
  // The unnamed address.
  UnixSocketAddr() noexcept = default;

  // A path of at most 107 bytes; the empty path is the unnamed address.
  static std::expected<UnixSocketAddr, Error> from_path(std::string_view path);
  // An address reported by the system (accept, getsockname, getpeername).
  // Unnamed and abstract-namespace addresses both become the unnamed one.
  static std::expected<UnixSocketAddr, Error> from_sockaddr(const sockaddr_un& sa, socklen_t len);

  // The path of a named address (bytes, not necessarily UTF-8).
  std::optional<std::string_view> as_path() const noexcept;
  bool is_unnamed() const noexcept { return socket_length_ == 2; }
  std::uint32_t socket_length() const noexcept { return socket_length_; }
  std::uint16_t family() const noexcept { return family_; }

  // Unnamed before named; named ones as file-system paths, component by
  // component, so "a//b" and "a/./b" equal "a/b".
  friend std::weak_ordering operator<=>(const UnixSocketAddr& a, const UnixSocketAddr& b) noexcept;
  friend bool operator==(const UnixSocketAddr& a, const UnixSocketAddr& b) noexcept {
    return (a <=> b) == std::weak_ordering::equivalent;
  }

 private:
  std::uint32_t socket_length_ = 2;
  std::uint16_t family_ = AF_UNIX;
  std::array<std::uint8_t, 108> path_{};
};

}  // namespace connection::addr::uds
