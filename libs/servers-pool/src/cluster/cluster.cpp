#include "servers_pool/cluster/cluster.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "rt/time.hpp"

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

constexpr std::string_view kPendrelTarget = "servers_pool::cluster::pendrel";
// After a replaced in-house back end was told to stop, how long its events
// task gets to leave the cluster before the new one joins: a join while the
// old leave is under way reuses the old member record, which the leave then
// deletes.
constexpr auto kLeaveWait = std::chrono::seconds(10);
constexpr auto kFirstRebuildPause = std::chrono::seconds(1);
constexpr auto kMaxRebuildPause = std::chrono::seconds(30);

std::string readonly_debug(const pendrel::ReadonlySet& set) {
  std::string out = "{";
  bool first = true;
  for (auto id : set) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(id);
  }
  return out + "}";
}

ClusterInitError pendrel_error(const pendrel::Error& e) {
  return ClusterInitError(ClusterInitErrorKind::Pendrel, "error starting pendrel", e.as_source());
}

// Stops the back end's listener node and waits (bounded) until its events
// task has ended, which its watches closing tell.
rt::Task<void> stop_pendrel(Cluster::Pendrel& p) {
  p.ctl.stop();
  auto watch = p.readonly;
  auto ended = [](rt::watch::Receiver<pendrel::ReadonlySet> watch) -> rt::Task<void> {
    while (co_await watch.changed()) {
    }
  };
  (void)co_await rt::timeout(kLeaveWait, ended(std::move(watch)));
}

}  // namespace

rt::Task<std::expected<Cluster, ClusterInitError>> Cluster::init(const config::ClusterConfig& config) {
  if (const auto* p = config.pendrel()) {
    auto joined = co_await Pendrel::init(*p);
    if (!joined) co_return std::unexpected(pendrel_error(joined.error()));
    co_return Cluster(std::move(*joined));
  }
  // Neither other form touches the network here: Patroni searches in
  // `master()`.
  co_return std::visit(
      Overload{[](const config::ClusterConfig::Address& address) -> std::expected<Cluster, ClusterInitError> {
                 return Cluster(Address{address});
               },
               [](const config::ClusterConfig::Patroni& patroni) -> std::expected<Cluster, ClusterInitError> {
                 return Cluster(Patroni{.config = patroni});
               },
               [](const config::ClusterConfig::Pendrel&) -> std::expected<Cluster, ClusterInitError> {
                 return std::unexpected(ClusterInitError(ClusterInitErrorKind::Pendrel, "error starting pendrel"));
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
  if (auto* p = std::get_if<Pendrel>(&backend_)) {
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRebuildPause);
    for (;;) {
      auto up = co_await p->master();
      if (up) co_return std::move(*up);
      // The events task has ended and no primary will ever be published by
      // it: the back end is built anew, as after a terminated one, with a
      // growing pause between attempts.
      LOG_ERROR(kPendrelTarget, "pendrel is stopped!");
      co_await rt::sleep(pause);
      pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRebuildPause));
      auto fresh = co_await Pendrel::init(p->config);
      if (!fresh) {
        LOG_ERROR(kPendrelTarget, "error reinitializating cluster: {}", base::chain_form(pendrel_error(fresh.error())));
        continue;
      }
      *p = std::move(*fresh);
    }
  }
  co_return co_await std::get<scripted::ScriptedCluster>(backend_).master();
}

std::optional<ReplicaSet> Cluster::replicas() const {
  return std::visit(Overload{[](const Address&) -> std::optional<ReplicaSet> { return std::nullopt; },
                             [](const Patroni& p) -> std::optional<ReplicaSet> { return patroni_replicas(p); },
                             [](const Pendrel& p) -> std::optional<ReplicaSet> { return p.replicas.borrow(); },
                             [](const scripted::ScriptedCluster& s) { return s.replicas(); }},
                    backend_);
}

bool Cluster::use_replica(const StatementKind& kind) const noexcept {
  switch (kind.kind()) {
    case StatementKind::Kind::Readonly:
      return true;
    case StatementKind::Kind::Master:
      return false;
    case StatementKind::Kind::Statement: {
      // Only the in-house cluster keeps a read-only statement set.
      const auto* p = std::get_if<Pendrel>(&backend_);
      if (!p || p->readonly_copy.empty()) return false;
      const std::int64_t id = kind.query_id();
      return p->readonly_copy.contains(id) && !p->writable.contains(pendrel::zig_zag(id));
    }
  }
  return false;
}

bool Cluster::may_send_statements_to_replicas() const noexcept { return std::holds_alternative<Pendrel>(backend_); }

void Cluster::report_writable_statement(std::int64_t query_id) {
  // Never sent to a replica again while this back end lives.
  if (auto* p = std::get_if<Pendrel>(&backend_)) p->writable.add(pendrel::zig_zag(query_id));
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
  if (auto* p = std::get_if<Pendrel>(&backend_)) co_await stop_pendrel(*p);
  auto fresh = co_await init(config);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  backend_ = std::move(fresh->backend_);
  co_return true;
}

namespace {

// The in-house back end's three sources, checked from a random one on; a
// change of the read-only set is taken in and the check goes on. Each node
// is unlinked by the source that completes on it, so the back end may be
// dropped right after.
std::optional<ClusterEvent> poll_pendrel(Cluster::Pendrel& p, rt::detail::WaitNode& node) {
  const std::size_t start = rt::detail::random_below(3);
  for (std::size_t k = 0; k < 3; ++k) {
    switch ((start + k) % 3) {
      case 0: {
        auto down = p.master_status.wait_down_source().poll(node);
        if (!down) break;
        if (!*down) return ClusterEvent::terminated();
        return ClusterEvent::master_down();
      }
      case 1: {
        auto changed = p.replicas.changed_source().poll(p.replicas_node);
        if (!changed) break;
        if (!*changed) return ClusterEvent::terminated();
        return ClusterEvent::replicas_changed(p.replicas.borrow());
      }
      case 2: {
        auto changed = p.readonly.changed_source().poll(p.readonly_node);
        if (!changed) break;
        if (!*changed) return ClusterEvent::terminated();
        p.readonly_copy = p.readonly.borrow();
        LOG_INFO(kPendrelTarget, "readonly statements updated: {}", readonly_debug(p.readonly_copy));
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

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
  if (auto* p = std::get_if<Pendrel>(&cluster->backend_)) return poll_pendrel(*p, node);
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
  if (auto* p = std::get_if<Pendrel>(&cluster->backend_)) {
    p->replicas_node.waiter = node.waiter;
    p->readonly_node.waiter = node.waiter;
    // Every source is linked, so that any of them wakes the wait.
    const bool status = p->master_status.wait_down_source().arm(node);
    const bool replicas = p->replicas.changed_source().arm(p->replicas_node);
    const bool readonly = p->readonly.changed_source().arm(p->readonly_node);
    return status || replicas || readonly;
  }
  auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_);
  if (!s) return false;  // the fixed address never reports anything
  return s->events().recv_source().arm(node);
}

void Cluster::EventSource::disarm(rt::detail::WaitNode& node) noexcept {
  if (auto* p = std::get_if<Pendrel>(&cluster->backend_)) {
    p->master_status.wait_down_source().disarm(node);
    p->replicas.changed_source().disarm(p->replicas_node);
    p->readonly.changed_source().disarm(p->readonly_node);
    return;
  }
  if (auto* p = std::get_if<Patroni>(&cluster->backend_)) {
    if (p->down) p->down->wait_down_source().disarm(node);
    return;
  }
  if (auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_)) s->events().recv_source().disarm(node);
}

rt::Task<ClusterEvent> Cluster::wait_event() { return rt::detail::wait_for(event_source()); }

}  // namespace servers_pool::cluster
