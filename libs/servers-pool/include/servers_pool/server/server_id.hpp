#pragma once
// The number of one configured connection's server for the life of the
// process: 0, 1, 2, ... in the order servers are made, never reused.
#include <compare>
#include <cstddef>
#include <functional>

#include <fmt/format.h>

namespace servers_pool::server::server_id {

class ServerId {
 public:
  // The next number of the process-wide counter.
  static ServerId next() noexcept;

  explicit constexpr ServerId(std::size_t value) noexcept : value_(value) {}
  constexpr std::size_t value() const noexcept { return value_; }

  friend constexpr auto operator<=>(const ServerId&, const ServerId&) = default;

 private:
  std::size_t value_;
};

}  // namespace servers_pool::server::server_id

template <>
struct std::hash<servers_pool::server::server_id::ServerId> {
  std::size_t operator()(servers_pool::server::server_id::ServerId id) const noexcept {
    return std::hash<std::size_t>{}(id.value());
  }
};

template <>
struct fmt::formatter<servers_pool::server::server_id::ServerId> : fmt::formatter<std::size_t> {
  auto format(servers_pool::server::server_id::ServerId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::size_t>::format(id.value(), ctx);
  }
};
