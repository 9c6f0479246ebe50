/*
 * Turns a relay mode into its name and back, with name() as the one place that holds the
 * spellings.
 */
#include "relay/relay_mode.hpp"

namespace relay::relay_mode {

std::string_view name(RelayMode mode) noexcept {
  switch (mode) {
    case RelayMode::Smart:
      return "Smart";
    case RelayMode::Session:
      return "Session";
    case RelayMode::LoadBalancer:
      return "LoadBalancer";
  }
  return "Smart";
}

// The match is exact, case included: "Session" is found, "session" gives nullopt.
std::optional<RelayMode> from_name(std::string_view text) noexcept {
  for (RelayMode mode : {RelayMode::Smart, RelayMode::Session, RelayMode::LoadBalancer}) {
    if (text == name(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace relay::relay_mode
