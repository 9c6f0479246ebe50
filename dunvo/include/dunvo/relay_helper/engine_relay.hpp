#pragma once
// The relay the program installs: the relay engine of libs/relay, run over
// the session a client task hands on.
#include "dunvo/relay_helper/relay_runner.hpp"

namespace dunvo::relay_helper {

RunRelay engine_relay();

}  // namespace dunvo::relay_helper
