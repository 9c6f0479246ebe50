#pragma once
// The section-wide settings of `server`: timing of pooled backends, the
// name-resolution limit, backend TLS, the cluster back end and the rate
// limit of connection attempts. Their keys stand directly in the `server`
// mapping.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "servers_pool/cluster/config.hpp"
#include "servers_pool/config/tls.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::config::global {

// At most `allowance` connection attempts per `interval`, per configured
// connection. Both are positive: a zero interval would spin the limiter's
// timer, and a zero allowance would never open a connection.
struct RateLimiting {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  std::uint64_t allowance = 10;

  friend bool operator==(const RateLimiting&, const RateLimiting&) = default;
};

struct ServerGlobalConfig {
  std::chrono::nanoseconds inactive_timeout = std::chrono::seconds(60);
  // Kept with the other settings; nothing acts on it.
  std::chrono::nanoseconds check_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds lifetime = std::chrono::seconds(600);
  std::chrono::nanoseconds heart_beat_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds host_resolution_timeout = std::chrono::seconds(5);
  tls::TlsClientConfig tls_client;
  cluster::config::ClusterConfig cluster;
  RateLimiting rate_limiting;

  // From the entries of the `server` map that its own keys did not claim:
  // the timing keys and `tls_client`, then the cluster back-end key, then
  // `interval` and `allowance`. Anything left over is ignored.
  static std::expected<ServerGlobalConfig, yaml_strict::Error> from_entries(
      const yaml_strict::Node& owner, std::span<const yaml_strict::Entry> entries);

  friend bool operator==(const ServerGlobalConfig&, const ServerGlobalConfig&) = default;
};

}  // namespace servers_pool::config::global
