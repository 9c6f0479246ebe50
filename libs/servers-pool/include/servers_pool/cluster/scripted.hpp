#pragma once
// A cluster back end driven by hand: the primary, the replicas and the events
// come from a `ScriptedControl` held by whoever plays the cluster (tests
// that need a primary to go down or move without a real cluster around).
//
//   auto [control, backend] = ScriptedControl::create(address_a);
//   auto cluster = Cluster(std::move(backend));
//   ...
//   control.set_master(address_b);
//   control.master_down();          // the pool manager switches over to b
//
// Dropping the control (or `terminate()`) ends the event stream, which the
// pool manager sees as a terminated back end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/mpsc.hpp"
#include "rt/watch.hpp"
#include "servers_pool/cluster/event.hpp"

namespace servers_pool::cluster::scripted {

namespace detail {
struct State {
  mutable std::mutex mu;
  std::optional<ReplicaSet> replicas;     // under mu
  std::vector<std::int64_t> writable;     // under mu: reported writable ids
  std::size_t master_calls = 0;           // under mu
  bool refuse_updates = false;            // under mu
};
}  // namespace detail

class ScriptedCluster {
 public:
  ScriptedCluster(std::shared_ptr<detail::State> state,
                  rt::watch::Receiver<std::optional<server::server_address::ServerAddress>> master,
                  rt::mpsc::Receiver<ClusterEvent> events)
      : state_(std::move(state)), master_(std::move(master)), events_(std::move(events)) {}
  ScriptedCluster(ScriptedCluster&&) noexcept = default;
  ScriptedCluster& operator=(ScriptedCluster&&) noexcept = default;

  // The control's primary; waits while it names none. Never completes when
  // the control is dropped without one.
  rt::Task<server::server_address::ServerAddress> master();
  std::optional<ReplicaSet> replicas() const;
  void report_writable_statement(std::int64_t query_id);
  // Whether a configuration update must fail (the back end stays).
  bool refuses_updates() const;

  rt::mpsc::Receiver<ClusterEvent>& events() noexcept { return events_; }

 private:
  std::shared_ptr<detail::State> state_;
  rt::watch::Receiver<std::optional<server::server_address::ServerAddress>> master_;
  rt::mpsc::Receiver<ClusterEvent> events_;
};

class ScriptedControl {
 public:
  static std::pair<ScriptedControl, ScriptedCluster> create(
      std::optional<server::server_address::ServerAddress> master,
      std::optional<ReplicaSet> replicas = std::nullopt);

  ScriptedControl(ScriptedControl&&) noexcept = default;
  ScriptedControl& operator=(ScriptedControl&&) noexcept = default;

  // What `master()` answers from now on (none: it waits).
  void set_master(std::optional<server::server_address::ServerAddress> master);
  void set_replicas(std::optional<ReplicaSet> replicas);
  // Configuration updates of the pool fail on the back end from now on
  // (true) or go through again (false).
  void refuse_updates(bool refuse);

  void master_down() { emit(ClusterEvent::master_down()); }
  void replicas_changed(ReplicaSet replicas) { emit(ClusterEvent::replicas_changed(std::move(replicas))); }
  // Ends the event stream: the back end reports itself terminated.
  void terminate() { events_ = rt::mpsc::UnboundedSender<ClusterEvent>{}; }

  // Query identifiers reported writable, in order.
  std::vector<std::int64_t> writable() const;
  // How many times a primary was handed out.
  std::size_t master_calls() const;

 private:
  ScriptedControl(std::shared_ptr<detail::State> state,
                  rt::watch::Sender<std::optional<server::server_address::ServerAddress>> master,
                  rt::mpsc::UnboundedSender<ClusterEvent> events)
      : state_(std::move(state)), master_(std::move(master)), events_(std::move(events)) {}
  void emit(ClusterEvent event);

  std::shared_ptr<detail::State> state_;
  rt::watch::Sender<std::optional<server::server_address::ServerAddress>> master_;
  rt::mpsc::UnboundedSender<ClusterEvent> events_;
};

}  // namespace servers_pool::cluster::scripted
