/*
 * Supplies a relay runner that relays nothing and ends with an error.
 */
#include "dunvo/relay_helper/relay_runner.hpp"

namespace dunvo::relay_helper {

namespace {
rt::Task<std::expected<void, RelayError>> refuse(RelayStart) {
  co_return std::unexpected(RelayError{"The relay engine is not available", nullptr});
}
}  // namespace

RunRelay unavailable_relay() { return RunRelay(&refuse); }

}  // namespace dunvo::relay_helper
