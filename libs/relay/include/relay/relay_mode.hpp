#pragma once
// How long a client session holds a backend.
#include <cstdint>
#include <optional>
#include <string_view>

namespace relay::relay_mode {

enum class RelayMode : std::uint8_t {
  // A backend per exchange, kept only while the session needs it (inside a
  // transaction, after a Parse, during a copy from the client).
  Smart = 0,
  // The first backend taken stays with the session until it ends.
  Session = 1,
  // As Smart; a message that arrives while no backend is held is classified
  // first so that read-only work can go to a replica.
  LoadBalancer = 2,
};

std::string_view name(RelayMode mode) noexcept;
// The mode of a configuration name ("Smart", "Session", "LoadBalancer").
std::optional<RelayMode> from_name(std::string_view name) noexcept;

}  // namespace relay::relay_mode

namespace relay {
using relay_mode::RelayMode;
}
