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

rt::Task<std::expected<Cluster, ClusterInitError>> Cluster::init(const config::ClusterConfig& config) {
  // Only the fixed address exists as a configured form so far; building it
  // touches no network.
  co_return std::visit(
      Overload{[](const config::ClusterConfig::Address& address) -> std::expected<Cluster, ClusterInitError> {
        return Cluster(Address{address});
      }},
      config.form());
}

rt::Task<Cluster::ServerAddress> Cluster::master() {
  if (auto* fixed = std::get_if<Address>(&backend_)) co_return fixed->address;
  co_return co_await std::get<scripted::ScriptedCluster>(backend_).master();
}

std::optional<ReplicaSet> Cluster::replicas() const {
  return std::visit(Overload{[](const Address&) -> std::optional<ReplicaSet> { return std::nullopt; },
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

bool Cluster::can_produce_events() const noexcept { return !std::holds_alternative<Address>(backend_); }

rt::Task<std::expected<bool, ClusterInitError>> Cluster::update_config(const config::ClusterConfig& config,
                                                                      const ServerAddress& current_master) {
  (void)current_master;  // only back ends that search for the primary look at it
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
  auto fresh = co_await init(config);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  backend_ = std::move(fresh->backend_);
  co_return true;
}

std::optional<ClusterEvent> Cluster::EventSource::poll(rt::detail::WaitNode& node) {
  auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_);
  if (!s) return std::nullopt;
  auto r = s->events().recv_source().poll(node);
  if (!r) return std::nullopt;
  if (*r) return std::move(**r);
  return ClusterEvent::terminated();
}

bool Cluster::EventSource::arm(rt::detail::WaitNode& node) {
  auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_);
  if (!s) return false;  // the fixed address never reports anything
  return s->events().recv_source().arm(node);
}

void Cluster::EventSource::disarm(rt::detail::WaitNode& node) noexcept {
  if (auto* s = std::get_if<scripted::ScriptedCluster>(&cluster->backend_)) s->events().recv_source().disarm(node);
}

rt::Task<ClusterEvent> Cluster::wait_event() { return rt::detail::wait_for(event_source()); }

}  // namespace servers_pool::cluster
