#pragma once
// The pool manager: the one task that owns every configured server and all
// pool bookkeeping. It waits on eight sources at once (shutdown, configuration
// updates, a 15-second tick, give-backs, takes, writable-statement reports,
// server up/down reports, cluster events), serves exactly one event to its
// end, and waits again; each wait starts polling at a source drawn at random
// so that none is preferred. Nothing else touches the servers, the waiting
// takes or the cached values, so the manager needs no lock of its own; the
// price is that a long operation (a switch-over, a configuration update)
// holds up every other event while it runs.
//
// Waiting takes are kept per server, first in first out, and served only by
// the waiting-take pass that follows a give-back for a server that has some
// (or an up report for an instance that takes had to skip).
//
// The manager's own handling of an event allocates nothing: queues and
// channels reuse their slots, and events already waiting are taken without
// building a wait.
//
// Most takes and give-backs never reach it: clients serve them from the
// primaries' idle queues on the routes the manager publishes (see
// `fast_path`). The manager keeps those routes true: it republishes them
// whenever its servers change, mirrors each primary's down flag, and counts
// per server the takes it keeps waiting, which turns the clients' way off
// for that server until they are served.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "metrics_collector/helper.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "servers_pool/back_off.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/cluster/up_down_reporter.hpp"
#include "servers_pool/config/global.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/handler/pool_handler.hpp"
#include "servers_pool/pool/config_update.hpp"
#include "servers_pool/pool/fast_path.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/pool/setup_error.hpp"
#include "servers_pool/pool/take.hpp"
#include "base/ring_queue.hpp"
#include "servers_pool/server/server.hpp"
#include "stats/statistics.hpp"

namespace servers_pool::pool {

// The shutdown watch carries no value: a change, or its sender going away,
// is the signal.
using ShutdownReceiver = rt::watch::Receiver<std::monostate>;

class PoolManager {
 public:
  using ServerId = server::server_id::ServerId;
  using Server = server::Server;
  using TakeQueue = base::RingQueue<Take>;

  // Everything the manager owns, as the pool start-up builds it.
  struct Parts {
    config::global::ServerGlobalConfig config;
    cluster::Cluster cluster;
    server::server_address::ServerAddress master;
    rt::mpsc::Receiver<Put> put_rx;
    PutSender put_tx;
    rt::mpsc::Receiver<Take> take_rx;
    rt::mpsc::Receiver<cluster::up_down_reporter::ServerState> state_rx;
    std::map<ServerId, Server> servers;
    ShutdownReceiver shutdown;
    ConfigUpdateReceiver config_rx;
    std::shared_ptr<std::atomic<bool>> has_connections;
    std::shared_ptr<std::atomic<std::size_t>> waiting_takes = std::make_shared<std::atomic<std::size_t>>(0);
    rt::watch::Sender<handler::ServerVersion> server_version_tx;
    rt::mpsc::Receiver<std::int64_t> writable_rx;
    cluster::up_down_reporter::UpDownReporter up_down_reporter;
    metrics_collector::helper::Gauge queue_gauge;
    stats::BackendsManager backends_manager;
    bool load_balancer = false;
    // Notified by the servers' instances whenever a backend or an attempt
    // goes for good, so that takes waiting at the maximum get its place
    // (the servers must have been made with it). Made here when null.
    std::shared_ptr<rt::Notify> slot_freed;
    // Where the routes for the clients' own takes and give-backs go (the
    // pool handle's); made here when null (then no client uses them).
    std::shared_ptr<fast_path::Index> fast_index;
  };

  explicit PoolManager(Parts parts);
  PoolManager(PoolManager&&) noexcept = default;

  // The task body: the main loop, then the shutdown sequence. Ends with the
  // error when the cluster back end could not be built again (the pooler
  // cannot go on without one), normally in every other case.
  using RunResult = std::expected<void, PoolSetupError>;
  static rt::Task<RunResult> run(PoolManager self);

  // Finds the primary again and moves every server to it. Holds the manager
  // until the cluster back end names a primary or the shutdown watch fires
  // (then nothing moves).
  rt::Task<void> switch_over();

  // Applies a reloaded `server` section without a restart.
  rt::Task<std::expected<void, PoolSetupError>> apply_config_update(ConfigUpdate update);

  // Applies one up/down report to every instance with that address (every
  // user/database pair on one server shares it); true when an instance came
  // back up by it for a server that has waiting takes.
  bool update_server_state(const cluster::up_down_reporter::ServerState& state);

  bool queued_for_backend(ServerId id) const;

 private:
  // Serves events until shutdown, a closed take or give-back channel, or a
  // cluster back end that cannot be built again.
  rt::Task<void> main_loop();
  rt::Task<void> tick();
  // True when the backend's server has waiting takes.
  bool process_put(Put put);
  // The values a pair's clients are told at login follow what its backends
  // told (`Backend::fresh`, cleared here): each login's whole set, then each
  // name told again by the server on the pool's own exchanges (the
  // heart-beat, a reset that discarded the session, a restore after a
  // client's answer reported a setting). Nothing from a hot standby or an
  // address the server's primary no longer has.
  void publish_reported(server::backend::Backend& backend, const Server& server);
  // A backend its holder found broken: taken out of its instance's books and
  // closed, never pooled again.
  void forget_broken(Put put);
  // Places were freed: waiting takes are served from idle backends, and
  // servers with takes still waiting are asked for connections for them.
  rt::Task<void> serve_freed_slots();
  // Waiting takes of one server by route, leaving out those whose client
  // stopped waiting.
  std::pair<std::size_t, std::size_t> waiting_by_route(ServerId id) const;
  // A take that found no idle backend, with its server.
  struct WaitingTake {
    ServerId server;
    Take take;
  };
  // Answers a take from the idle backends, or hands it back to be queued.
  std::optional<WaitingTake> process_take(Take take);
  // Asks the take's server for one more connection and queues the take.
  rt::Task<void> queue_take(WaitingTake waiting);
  void process_takes_queue();
  // Servers whose new primary's values a login still owes since a
  // switch-over: clients stop waiting for them once no login is under way.
  void settle_values_coming();
  rt::Task<bool> process_cluster_event(cluster::ClusterEvent event);
  rt::Task<void> shutdown_sequence();

  // Hands a popped backend to the requester; a requester that has gone gets
  // it given back to its server at once.
  void answer(rt::oneshot::Sender<TakeAnswer>& reply, server::TakenBackend taken, Server& server, bool warn);
  // By the server index: one hash lookup, no scan.
  Server* find_server(std::string_view username, std::string_view database);
  // Rebuilds the index after `servers_` changed.
  void reindex();
  // Makes every published route stale, before anything a route names
  // changes; `publish_routes` makes new ones once it has.
  void invalidate_routes();
  // One route per server to the clients, and the flags of each server.
  void publish_routes();
  // The flags of a server's clients' way (null for a server not published).
  fast_path::ServerState* fast_state(ServerId id);
  // The count of takes waiting for a server, after its queue changed.
  void publish_waiting(ServerId id);
  // Each primary's down flag, after up/down reports.
  void publish_down_flags();
  std::size_t waiting_takes() const noexcept;
  // To the queue gauge and the handles' waiting_takes().
  void publish_waiting_takes(std::size_t n);

  config::global::ServerGlobalConfig config_;
  cluster::Cluster cluster_;
  server::server_address::ServerAddress master_;
  rt::mpsc::Receiver<Put> put_rx_;
  PutSender put_tx_;
  rt::mpsc::Receiver<Take> take_rx_;
  rt::mpsc::Receiver<cluster::up_down_reporter::ServerState> state_rx_;
  std::map<ServerId, Server> servers_;
  ShutdownReceiver shutdown_;
  ConfigUpdateReceiver config_rx_;
  std::shared_ptr<std::atomic<bool>> has_connections_;
  std::shared_ptr<std::atomic<std::size_t>> waiting_takes_;
  std::map<ServerId, TakeQueue> queue_;
  // Servers a configuration update replaced or removed: their backends still
  // come back, which is expected.
  std::set<ServerId> retired_;
  // The servers by user name and database, for takes.
  using UserDb = fast_path::UserDb;
  using UserDbView = fast_path::UserDbView;
  using UserDbHash = fast_path::UserDbHash;
  using UserDbEq = fast_path::UserDbEq;
  std::unordered_map<UserDb, ServerId, UserDbHash, UserDbEq> by_user_db_;
  rt::watch::Sender<handler::ServerVersion> server_version_tx_;
  rt::mpsc::Receiver<std::int64_t> writable_rx_;
  cluster::up_down_reporter::UpDownReporter up_down_reporter_;
  metrics_collector::helper::Gauge queue_gauge_;
  stats::BackendsManager backends_manager_;
  handler::ServerVersion server_version_;
  bool load_balancer_;
  // Servers whose `values_coming` a switch-over set (see
  // `settle_values_coming`); empty but for the moments after one.
  std::vector<ServerId> values_coming_;
  std::shared_ptr<rt::Notify> slot_freed_;
  std::shared_ptr<fast_path::Index> fast_index_;
  // The published state of each server: its flags and current route.
  struct Published {
    std::shared_ptr<fast_path::ServerState> state;
    std::shared_ptr<const fast_path::Route> route;
  };
  std::map<ServerId, Published> published_;
  // Why the main loop ended, when it was a failure.
  std::optional<PoolSetupError> failure_;
};

// The cluster back end's primary, or none when the shutdown watch fires (or
// loses its sender) first; the shutdown then stays unseen for the next wait
// on the watch. A back end that names no primary must not keep a pooler
// from stopping.
rt::Task<std::optional<server::server_address::ServerAddress>> master_unless_shutdown(cluster::Cluster& cluster,
                                                                                      ShutdownReceiver& shutdown);

using ManagePoolResult =
    std::expected<std::pair<handler::PoolHandler, rt::JoinHandle<PoolManager::RunResult>>, PoolSetupError>;

// Builds the whole pool at start-up: the channels, the cluster back end and
// the primary it names, the backend TLS settings, one server per configured
// connection with its initial connections under way, the pool handle; then
// starts the manager task. Waits for the primary without a time limit, but
// gives up with a Shutdown error when `shutdown` fires first.
rt::Task<ManagePoolResult> manage_pool(config::ServerConfig server, back_off::BackOffConfig back_off,
                                       ShutdownReceiver shutdown, ConfigUpdateReceiver config_rx,
                                       stats::BackendsManager backends_manager, bool load_balancer);

// The same on a cluster back end that is already built (a scripted one in
// tests).
rt::Task<ManagePoolResult> manage_pool_on(cluster::Cluster cluster, config::ServerConfig server,
                                          back_off::BackOffConfig back_off, ShutdownReceiver shutdown,
                                          ConfigUpdateReceiver config_rx, stats::BackendsManager backends_manager,
                                          bool load_balancer);

}  // namespace servers_pool::pool
