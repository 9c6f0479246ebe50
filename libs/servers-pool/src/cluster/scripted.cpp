/*
 * Plays a cluster whose answers are dictated from outside: a control and a cluster, created as a
 * pair, share one state behind a mutex. The primary travels over a watch channel, so that a
 * waiting master() wakes when it is set, and events go through an unbounded queue. The other
 * answers are read from the shared state, where the control can also look up what the cluster was
 * told.
 */
#include "servers_pool/cluster/scripted.hpp"

#include <chrono>

#include "rt/time.hpp"

namespace servers_pool::cluster::scripted {

using server::server_address::ServerAddress;

rt::Task<ServerAddress> ScriptedCluster::master() {
  for (;;) {
    // Marks the value as seen, so that changed() below waits for a newer one instead of returning
    // at once for the same empty value.
    auto current = master_.borrow_and_update();
    if (current) {
      // Taken after the last wait, so the mutex is not held across a suspension. The counter
      // covers answers given: a call still waiting for a primary is not in it.
      std::lock_guard lock(state_->mu);
      ++state_->master_calls;
      co_return std::move(*current);
    }
    if (!co_await master_.changed()) {
      // The control is gone without naming a primary: like a cluster that
      // never elects one, the answer never comes.
      for (;;) co_await rt::sleep(std::chrono::hours(24));
    }
  }
}

std::optional<ReplicaSet> ScriptedCluster::replicas() const {
  std::lock_guard lock(state_->mu);
  return state_->replicas;
}

bool ScriptedCluster::refuses_updates() const {
  std::lock_guard lock(state_->mu);
  return state_->refuse_updates;
}

void ScriptedControl::refuse_updates(bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse_updates = refuse;
}

void ScriptedCluster::report_writable_statement(std::int64_t query_id) {
  std::lock_guard lock(state_->mu);
  state_->writable.push_back(query_id);
}

std::pair<ScriptedControl, ScriptedCluster> ScriptedControl::create(std::optional<ServerAddress> master,
                                                                    std::optional<ReplicaSet> replicas) {
  auto state = std::make_shared<detail::State>();
  state->replicas = std::move(replicas);
  auto [master_tx, master_rx] = rt::watch::channel<std::optional<ServerAddress>>(std::move(master));
  auto [events_tx, events_rx] = rt::mpsc::unbounded<ClusterEvent>();
  return {ScriptedControl(state, std::move(master_tx), std::move(events_tx)),
          ScriptedCluster(state, std::move(master_rx), std::move(events_rx))};
}

void ScriptedControl::set_master(std::optional<ServerAddress> master) { master_.send_replace(std::move(master)); }

void ScriptedControl::set_replicas(std::optional<ReplicaSet> replicas) {
  std::lock_guard lock(state_->mu);
  state_->replicas = std::move(replicas);
}

void ScriptedControl::emit(ClusterEvent event) { (void)events_.send(std::move(event)); }

std::vector<std::int64_t> ScriptedControl::writable() const {
  std::lock_guard lock(state_->mu);
  return state_->writable;
}

std::size_t ScriptedControl::master_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->master_calls;
}

}  // namespace servers_pool::cluster::scripted
