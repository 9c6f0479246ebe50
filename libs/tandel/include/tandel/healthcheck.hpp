#pragma once
// Health of the cluster's database nodes: every interval, each database node
// with a database port is probed (a PostgreSQL login without password or TLS
// and "select 1;"), and the ids that failed are reported to our own cluster
// node. The member records follow the cluster's events; passes pause while
// the cluster has no leader.
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tandel/base.hpp"
#include "tandel/cluster/command.hpp"
#include "tandel/cluster/error.hpp"
#include "tandel/cluster/events.hpp"
#include "tandel/node.hpp"
#include "yaml_strict/node.hpp"

namespace tandel::healthcheck {

std::string default_db_user();  // "varel"
std::string default_db_name();  // "pendrel"

enum class ProbeErrorKind { Connect, Login, Query, TimedOut, NoPort };
// The PostgreSQL client's error, with its cause.
using ProbeError = ::base::Error<ProbeErrorKind>;

// The `healthcheck` section of `pendrel`.
struct HealthCheckCfg {
  std::string db_user = default_db_user();
  std::string db_name = default_db_name();
  std::chrono::nanoseconds interval = std::chrono::seconds(5);  // > 0

  static std::expected<HealthCheckCfg, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // Logs in to the node's database port as `db_user` to `db_name`, with no
  // password and no TLS, and runs "select 1;". The user and database travel
  // as start-up values, never through a connection text. Bounded by the
  // interval.
  rt::Task<std::expected<void, ProbeError>> test_node(const node::NodeAddress& node) const;

  friend bool operator==(const HealthCheckCfg&, const HealthCheckCfg&) = default;
};

class HealthCheck {
 public:
  using NodeMap = std::map<tandel::base::NodeId, node::NodeAddress>;

  static std::shared_ptr<HealthCheck> create(HealthCheckCfg cfg, cluster::controller::ClusterCtl ctl,
                                             const NodeMap& nodes);
  // Starts the probe loop (first pass at once) and the event task, each
  // holding a share of the state; returns at once. The probe loop ends after
  // a failed report or once the event channel has closed; the event task when
  // the event channel has closed.
  static void run(std::shared_ptr<HealthCheck> self, rt::mpsc::Receiver<cluster::events::Event> events);
  // One pass: probes every database node with a database port in parallel,
  // holding the node map's lock, then reports the failed ids.
  static rt::Task<std::expected<void, cluster::internal::Error>> test_nodes(std::shared_ptr<HealthCheck> self);
  static rt::Task<void> process_event(std::shared_ptr<HealthCheck> self, cluster::events::Event event);

  bool active() const noexcept { return active_.load(std::memory_order_acquire); }
  // A copy of the node map (takes the lock).
  static rt::Task<NodeMap> nodes(std::shared_ptr<HealthCheck> self);

  struct Impl;
  explicit HealthCheck(std::unique_ptr<Impl> impl);
  ~HealthCheck();

 private:
  static rt::Task<void> probe_loop(std::shared_ptr<HealthCheck> self);
  static rt::Task<void> event_loop(std::shared_ptr<HealthCheck> self, rt::mpsc::Receiver<cluster::events::Event> events);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> active_{true};
  std::atomic<bool> events_closed_{false};
};

}  // namespace tandel::healthcheck
