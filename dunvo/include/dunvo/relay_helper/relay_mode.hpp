#pragma once
// The relay mode comes from the relay engine's library once that exists;
// until then its three modes are declared here under the same name.
#if __has_include("relay/relay_mode.hpp")
#include "relay/relay_mode.hpp"
#else
namespace relay::relay_mode {
enum class RelayMode { Smart, Session, LoadBalancer };
}  // namespace relay::relay_mode
#endif
