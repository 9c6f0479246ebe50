#include "servers_pool/config/global.hpp"

#include <optional>

#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::config::global {

namespace {

using yaml_strict::Node;
using yaml_strict::StructReader;

StructReader::Handler positive_duration_into(std::chrono::nanoseconds& out) {
  return [&out](const Node& v) -> std::expected<void, yaml_strict::Error> {
    auto d = v.duration();
    if (!d) return std::unexpected(std::move(d.error()));
    if (d->count() == 0) return std::unexpected(v.invalid_value("a non-zero duration"));
    out = *d;
    return {};
  };
}

}  // namespace

std::expected<ServerGlobalConfig, yaml_strict::Error> ServerGlobalConfig::from_entries(
    const Node& owner, std::span<const yaml_strict::Entry> entries) {
  std::chrono::nanoseconds inactive_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds check_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds lifetime = std::chrono::seconds(600);
  std::chrono::nanoseconds heart_beat_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds host_resolution_timeout = std::chrono::seconds(5);
  tls::TlsClientConfig tls_client;

  std::vector<yaml_strict::Entry> rest;
  auto timing = StructReader("ServerGlobalConfig")
                    .defaulted("inactive_timeout", inactive_timeout)
                    .defaulted("check_interval", check_interval)
                    .defaulted("lifetime", lifetime)
                    .defaulted("heart_beat_interval", heart_beat_interval)
                    .defaulted("host_resolution_timeout", host_resolution_timeout)
                    .optional_with("tls_client",
                                   [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                                     auto t = tls::TlsClientConfig::from_yaml(v);
                                     if (!t) return std::unexpected(std::move(t.error()));
                                     tls_client = std::move(*t);
                                     return {};
                                   })
                    .read_entries(owner, entries, &rest);
  if (!timing) return std::unexpected(std::move(timing.error()));

  auto cluster = cluster::config::ClusterConfig::from_entries(owner, rest);
  if (!cluster) return std::unexpected(std::move(cluster.error()));

  RateLimiting rate;
  auto limits = StructReader("RateLimiting")
                    .optional_with("interval", positive_duration_into(rate.interval))
                    .optional_with("allowance",
                                   [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                                     auto n = v.usize();
                                     if (!n) return std::unexpected(std::move(n.error()));
                                     if (*n == 0) return std::unexpected(v.invalid_value("a nonzero usize"));
                                     rate.allowance = *n;
                                     return {};
                                   })
                    .read_entries(owner, rest);
  if (!limits) return std::unexpected(std::move(limits.error()));

  return ServerGlobalConfig{
      .inactive_timeout = inactive_timeout,
      .check_interval = check_interval,
      .lifetime = lifetime,
      .heart_beat_interval = heart_beat_interval,
      .host_resolution_timeout = host_resolution_timeout,
      .tls_client = std::move(tls_client),
      .cluster = std::move(*cluster),
      .rate_limiting = rate,
  };
}

}  // namespace servers_pool::config::global
