#pragma once
// The in-house cluster back end: the pooler joins the cluster as a listener
// node and follows its leader (the primary) and its database nodes (the
// replicas), and fetches the set of statements known to be read-only.
//
// `Pendrel::init` joins, reads the first picture from the cluster map and
// starts the events task, which owns the REST client and the node's event
// channel and publishes the picture through three watches: the primary's
// status, the replica addresses and the read-only statements. The facade
// only reads them. When the events task ends (the node stopped, the pooler
// was removed), the watches lose their sender, which the facade reports as
// a terminated back end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <roaring/roaring64map.hh>

#include "base/error.hpp"
#include "rt/detail/wait.hpp"
#include "rt/watch.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/cluster/event.hpp"
#include "servers_pool/server/server_address.hpp"
#include "rt/mpsc.hpp"
#include "tandel/cluster/command.hpp"
#include "tandel/cluster/events.hpp"
#include "tandel/config.hpp"
#include "tandel/healthcheck.hpp"
#include "tandel/node.hpp"
#include "tandel/rest/client.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::cluster::pendrel {

using ServerAddress = server::server_address::ServerAddress;
using ReadonlySet = std::unordered_set<std::int64_t>;

// The `pendrel` map: the pooler's two keys and the node keys of the cluster
// library ("ip", "udp", "hello-retry-interval") side by side.
struct PendrelConfig {
  static constexpr std::chrono::nanoseconds kDefaultPollPeriod = std::chrono::seconds(15);

  std::chrono::nanoseconds readonly_statements_poll_period = kDefaultPollPeriod;  // > 0
  tandel::healthcheck::HealthCheckCfg healthcheck;
  tandel::config::NodeConfig node;

  static std::expected<PendrelConfig, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  friend bool operator==(const PendrelConfig&, const PendrelConfig&) = default;
};

enum class ErrorKind {
  Init,                   // "error initializing pendrel"
  GetReadonlyStatements,  // "error taking readonly statements"
};
using Error = base::Error<ErrorKind>;
// "Error :: Init", "Error :: GetReadonlyStatements".
std::string_view description(ErrorKind kind) noexcept;

// The writable-statement set's key of a query identifier: n >= 0 gives 2n,
// n < 0 gives -2n - 1; defined for every value.
constexpr std::uint64_t zig_zag(std::int64_t id) noexcept {
  const auto u = static_cast<std::uint64_t>(id);
  return (u << 1) ^ (std::uint64_t{0} - (u >> 63));
}

// The database address of a member record: its IP and database port; none
// without a port.
std::optional<ServerAddress> member_address(const tandel::node::NodeAddress& node);

// What the events task owns.
struct EventsTaskParts;

class Pendrel {
 public:
  Pendrel(PendrelConfig config, tandel::cluster::controller::ClusterCtl ctl, down_receiver::DownReceiver master,
          rt::watch::Receiver<ReplicaSet> replicas, rt::watch::Receiver<ReadonlySet> readonly,
          ReadonlySet readonly_copy)
      : config(std::move(config)),
        ctl(std::move(ctl)),
        master_status(std::move(master)),
        replicas(std::move(replicas)),
        readonly(std::move(readonly)),
        readonly_copy(std::move(readonly_copy)) {}
  Pendrel(Pendrel&&) noexcept = default;
  Pendrel& operator=(Pendrel&&) noexcept = default;

  // Joins the cluster, reads the first primary and replicas from the map,
  // fetches the read-only statements and starts the events task.
  static rt::Task<std::expected<Pendrel, Error>> init(const PendrelConfig& config);

  // The primary as soon as the cluster names one; fails once the events
  // task has ended without one.
  rt::Task<std::expected<ServerAddress, down_receiver::SenderGone>> master();

  // The events task (started by `init`).
  static rt::Task<void> events_loop(std::unique_ptr<EventsTaskParts> parts);

  PendrelConfig config;
  tandel::cluster::controller::ClusterCtl ctl;
  down_receiver::DownReceiver master_status;
  rt::watch::Receiver<ReplicaSet> replicas;
  rt::watch::Receiver<ReadonlySet> readonly;
  ReadonlySet readonly_copy;
  ::Roaring64Map writable;  // zig-zag keys of statements found to write
  // The nodes of the facade's wait on the replica and read-only watches
  // (the select gives one, for the primary's status).
  rt::detail::WaitNode replicas_node;
  rt::detail::WaitNode readonly_node;
};

struct EventsTaskParts {
  PendrelConfig config;
  tandel::rest::client::ApiClient client;
  rt::mpsc::Receiver<tandel::cluster::events::Event> events;
  down_receiver::StatusSender status;
  rt::watch::Sender<ReplicaSet> replicas;
  rt::watch::Sender<ReadonlySet> readonly;
  tandel::cluster::controller::ClusterCtl ctl;
  tandel::base::NodeId own_id = 0;
};

}  // namespace servers_pool::cluster::pendrel
