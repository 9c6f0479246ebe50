#pragma once
// The listener node's settings: its own address, the transport and the
// discovery hello's period. Their keys stand in the pooler's `pendrel`
// section next to the section's own keys, so they are read from the entries
// that section hands over.
#include <chrono>
#include <expected>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tandel/cluster_map.hpp"
#include "tandel/ip_addr.hpp"
#include "tandel/udp/config.hpp"
#include "yaml_strict/node.hpp"

namespace tandel::config {

enum class DiscoveryErrorKind {
  ConfigError,  // "error initializing udp socket" (the socket's ConfigError as source)
  UdpSend,      // "udp error, while sending hello" (the I/O error as source)
};
using DiscoveryError = ::base::Error<DiscoveryErrorKind>;
// "DiscoveryError :: ConfigError", "DiscoveryError :: UdpSend"
std::string_view description(DiscoveryErrorKind kind) noexcept;

struct NodeConfig {
  IpAddr ip;
  udp::config::Config udp;
  std::chrono::nanoseconds hello_retry_interval = std::chrono::seconds(1);  // above zero

  // Takes the entries keyed "ip", "udp" and "hello-retry-interval" of `owner`
  // (the `pendrel` map); the others go to `rest` in file order when given.
  static std::expected<NodeConfig, yaml_strict::Error> from_entries(const yaml_strict::Node& owner,
                                                                    std::span<const yaml_strict::Entry> entries,
                                                                    std::vector<yaml_strict::Entry>* rest = nullptr);
  // The same, from the whole map.
  static std::expected<NodeConfig, yaml_strict::Error> from_yaml(const yaml_strict::Node& node,
                                                                 std::vector<yaml_strict::Entry>* rest = nullptr);

  // Sends the hello to the group until a node answers with a cluster map
  // whose leader is a member with an API port (other maps are ignored), and
  // returns that map. No overall limit: it ends with an answer or when a
  // hello cannot be sent. Runtime thread only.
  rt::Task<std::expected<cluster_map::ClusterMap, DiscoveryError>> discovery() const;

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

}  // namespace tandel::config
