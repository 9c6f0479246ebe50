#include "servers_pool/cluster/cluster.hpp"

#include <type_traits>

namespace servers_pool::cluster {

namespace {
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string_view description(ClusterInitErrorKind kind) noexcept {
  switch (kind) {
    case ClusterInitErrorKind::Pendrel:
      return "ClusterInitError :: Pendrel";
    case ClusterInitErrorKind::Scripted:
      return "ClusterInitError :: Scripted";
  }
  return "ClusterInitError";
}

namespace {

// Every node of the Patroni cluster but the current primary.
ReplicaSet patroni_replicas(const Cluster::Patroni& p) {
  ReplicaSet out = p.config.node_addresses();
  if (p.master) out.erase(*p.master);
  return out;
}

}  // namespace

rt::Task<std::expected<Cluster, ClusterInitError>> Cluster::init(const config::ClusterConfig& config) {
  // Neither form touches the network here: Patroni searches in `master()`.
  co_return std::visit(
      Overload{[](const config::ClusterConfig::Address& address) -> std::expected<Cluster, ClusterInitError> {
                 return Cluster(Address{address});
               },
               [](const config::ClusterConfig::Patroni& patroni) -> std::expected<Cluster, ClusterInitError> {
                 return Cluster(Patroni{.config = patroni});
               }},
      config.form());
}

rt::Task<Cluster::ServerAddress> Cluster::master() {
  if (auto* fixed = std::get_if<Address>(&backend_)) co_return fixed->address;
  if (auto* p = std::get_if<Patroni>(&backend_)) {
    // Always a fresh search, also when a primary is known: the caller asks
    // because it has reason to doubt it.
    auto node = co_await p->config.master();
    p->replicas_pending = true;
    // Replacing the receiver drops the old one, which ends the old detector.
    p->down.emplace(node.down_detector(p->config.master_check_interval));
    p->master = node.dbms_address;
    co_return std::move(node.dbms_address);
  }
  co_return co_await std::get<scripted::ScriptedCluster>(backend_).master();
}

std::optional<ReplicaSet> Cluster::replicas() const {
  return std::visit(Overload{[](const Address&) -> std::optional<ReplicaSet> { return std::nullopt; },
                             [](const Patroni& p) -> std::optional<ReplicaSet> { return patroni_replicas(p); },
                             [](const scripted::ScriptedCluster& s) { return s.replicas(); }},
                    backend_);
}

bool Cluster::use_replica(const StatementKind& kind) const noexcept {
  switch (kind.kind()) {
    case StatementKind::Kind::Readonly:
      return true;
    case StatementKind::Kind::Master:
      return false;
    case StatementKind::Kind::Statement:
      // No back end here keeps a read-only statement set.
      return false;
  }
  return false;
}

void Cluster::report_writable_statement(std::int64_t query_id) {
  if (auto* s = std::get_if<scripted::ScriptedCluster>(&backend_)) s->report_writable_statement(query_id);
}

bool Cluster::can_produce_events() const noexcept {
  if (std::holds_alternative<Address>(backend_)) return false;
  if (const auto* p = std::get_if<Patroni>(&backend_)) return p->replicas_pending || p->down.has_value();
  return true;
}

rt::Task<std::expected<bool, ClusterInitError>> Cluster::update_config(const config::ClusterConfig& config,
                                                                      const ServerAddress& current_master) {
  if (auto* s = std::get_if<scripted::ScriptedCluster>(&backend_); s && s->refuses_updates()) {
    co_return std::unexpected(
        ClusterInitError(ClusterInitErrorKind::Scripted, "the scripted back end refused the settings"));
  }
  if (auto* fixed = std::get_if<Address>(&backend_)) {
    if (const auto* address = config.address()) {
      if (*address == fixed->address) co_return false;
      fixed->address = *address;
      co_return true;
    }
  }
  if (auto* p = std::get_if<Patroni>(&backend_)) {
    if (const auto* patroni = config.patroni()) {
      // The pool keeps its primary as long as the new node list still holds
      // it; the detector and the known primary stay with it.
      const bool switch_over = !patroni->contains(current_master);
      if (patroni->node_addresses() != p->config.node_addresses()) p->replicas_pending = true;
      p->config = *patroni;
      co_return switch_over;
    }
  }
  auto fresh = co_await init(config);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  backend_ = std::move(fresh->backend_);
  co_return true;
}

std::optional<ClusterEvent> Cluster::EventSource::poll(rt::detail::WaitNode& node) {
  if (auto* p = std::get_if<Patroni>(&cluster->backend_)) {
    if (p->master && p->replicas_pending) {
      // Unlinked first: a wait on the detector may have linked the node.
      if (p->down) p->down->wait_down_source().disarm(node);
      p->replicas_pending = false;
      return ClusterEvent::replicas_changed(patroni_replicas(*p));
    }
    if (!p->down) return std::nullopt;
    auto down = p->down->wait_down_source().poll(node);
    if (!down) return std::nullopt;
    if (!*down) return ClusterEvent::terminated();
    // The receiver reported and left the watch; it can go.
    p->master.reset();
    p->down.reset();
    return ClusterEvent::master_down();
  }
  auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_);
  if (!s) return std::nullopt;
  auto r = s->events().recv_source().poll(node);
  if (!r) return std::nullopt;
  if (*r) return std::move(**r);
  return ClusterEvent::terminated();
}

bool Cluster::EventSource::arm(rt::detail::WaitNode& node) {
  if (auto* p = std::get_if<Patroni>(&cluster->backend_)) {
    if (p->master && p->replicas_pending) return true;
    // Without a watched primary nothing can happen until another source
    // wins and the manager searches again.
    return p->down && p->down->wait_down_source().arm(node);
  }
  auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_);
  if (!s) return false;  // the fixed address never reports anything
  return s->events().recv_source().arm(node);
}

void Cluster::EventSource::disarm(rt::detail::WaitNode& node) noexcept {
  if (auto* p = std::get_if<Patroni>(&cluster->backend_)) {
    if (p->down) p->down->wait_down_source().disarm(node);
    return;
  }
  if (auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_)) s->events().recv_source().disarm(node);
}

rt::Task<ClusterEvent> Cluster::wait_event() { return rt::detail::wait_for(event_source()); }

}  // namespace servers_pool::cluster
