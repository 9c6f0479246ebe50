/*
 * Holds the timing and replication settings as one plain value. A default-constructed Config is
 * complete, because every field has an initialiser. Three of those initialisers call functions
 * defined at the end of the header, and the rest are literals. Code that needs a setting reads the
 * field directly.
 */
#pragma once
// The cluster's timing and replication settings. Every node holds the same
// value; the cluster changes it only through its replicated log.
#include <chrono>
#include <string>
#include <compare>
#include <cstdint>

namespace tandel::state::config {

using Duration = std::chrono::nanoseconds;

// Declared ahead of Config because its member initialisers call them.
Duration default_node_timeout();
Duration default_pre_voting_timeout();
Duration default_replication_retry_interval();

struct Config {
  Duration node_timeout = default_node_timeout();
  Duration pre_voting_timeout = default_pre_voting_timeout();
  Duration leader_voting_timeout = std::chrono::seconds(30);
  Duration heartbeat_interval = std::chrono::seconds(1);
  std::uint64_t replication_factor = 0;
  bool quorum_replication = false;
  Duration replication_retry_interval = default_replication_retry_interval();
  bool autoremove_enabled = false;
  std::uint64_t autoremove_minimum = 5;
  Duration remove_interval = std::chrono::seconds(30);
  Duration set_leader_timeout = std::chrono::seconds(30);

  friend bool operator==(const Config&, const Config&) = default;
  // Compares field by field in declaration order, so moving a field changes how two values sort.
  friend auto operator<=>(const Config&, const Config&) = default;
};

// "Config { node_timeout: 3s, ... }"
std::string debug(const Config& config);

inline Duration default_node_timeout() { return std::chrono::seconds(3); }
inline Duration default_pre_voting_timeout() { return std::chrono::seconds(4); }
inline Duration default_replication_retry_interval() { return std::chrono::seconds(2); }

}  // namespace tandel::state::config
