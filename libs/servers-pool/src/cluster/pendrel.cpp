/*
 * Joins the pendrel cluster as a node and turns its membership events into three watch channels:
 * the primary's status, the set of replicas and the set of readonly statements. init fills the
 * channels from the cluster map that came with the join, then hands their senders and the REST
 * client to a detached events task. That task does one thing at a time, either a poll of the
 * readonly statements or one event, and applies an event to the map only after handling it. It
 * ends when the event stream closes or this node is removed.
 */
#include "servers_pool/cluster/pendrel.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "tandel/init.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::cluster::pendrel {

namespace {

constexpr std::string_view kTarget = "servers_pool::cluster::pendrel";
// A REST request of the events task holds every event behind it: a silent
// node must not hold back the news of a new leader for long.
constexpr auto kRequestLimit = std::chrono::seconds(5);

using tandel::cluster::events::Event;

// Nullopt stands for an unknown id as well as for a known node without a database port, so callers
// treat the two alike.
std::optional<ServerAddress> address_of_id(const tandel::cluster_map::ClusterMap& map, tandel::base::NodeId id) {
  auto it = map.nodes.find(id);
  if (it == map.nodes.end()) return std::nullopt;
  return member_address(it->second);
}

}  // namespace

std::optional<ServerAddress> member_address(const tandel::node::NodeAddress& node) {
  if (!node.db_port) return std::nullopt;
  connection::addr::IpSocketAddr ip;
  // The v4 form takes the first four octets only; the v6 form takes the whole array.
  if (node.ip.is_v4()) {
    ip = connection::addr::IpSocketAddr::v4({node.ip.octets[0], node.ip.octets[1], node.ip.octets[2], node.ip.octets[3]},
                                            *node.db_port);
  } else {
    ip = connection::addr::IpSocketAddr::v6(node.ip.octets, *node.db_port);
  }
  return ServerAddress(ServerAddress::TcpFixed{ip});
}

std::string_view description(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Init: return "Error :: Init";
    case ErrorKind::GetReadonlyStatements: return "Error :: GetReadonlyStatements";
  }
  return "Error";
}

// Two layers share one map: the struct reader takes the two keys of this struct and puts the
// remaining entries in rest, from which NodeConfig reads its own. A key added here is therefore no
// longer seen by NodeConfig.
std::expected<PendrelConfig, yaml_strict::Error> PendrelConfig::from_yaml(const yaml_strict::Node& node) {
  // A null node passes this check, so an empty section is left for the readers below to judge.
  if (node.kind() != yaml_strict::Node::Kind::Map && !node.is_null()) {
    return std::unexpected(node.invalid_type("struct PendrelConfig"));
  }
  PendrelConfig out;
  std::vector<yaml_strict::Entry> rest;
  auto read_period = [&](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
    auto d = v.duration();
    if (!d) return std::unexpected(std::move(d.error()));
    // A zero period cannot drive the poll timer.
    if (d->count() <= 0) return std::unexpected(v.invalid_value("a non-zero duration"));
    out.readonly_statements_poll_period = *d;
    return {};
  };
  auto read_health = [&](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
    auto h = tandel::healthcheck::HealthCheckCfg::from_yaml(v);
    if (!h) return std::unexpected(std::move(h.error()));
    out.healthcheck = std::move(*h);
    return {};
  };
  // Both keys are optional: one that is absent leaves the default of PendrelConfig in place.
  auto own = yaml_strict::StructReader("PendrelConfig")
                 .optional_with("readonly_statements_poll_period", read_period)
                 .optional_with("healthcheck", read_health)
                 .read(node, &rest);
  if (!own) return std::unexpected(std::move(own.error()));
  auto node_config = tandel::config::NodeConfig::from_entries(node, rest);
  if (!node_config) return std::unexpected(std::move(node_config.error()));
  out.node = std::move(*node_config);
  return out;
}

// The events task is spawned last, once all three channels hold their first values, so a failed
// join or a failed fetch returns with no task started.
rt::Task<std::expected<Pendrel, Error>> Pendrel::init(const PendrelConfig& config) {
  LOG_INFO(kTarget, "initialize pendrel");
  auto joined = co_await tandel::init::init_listener(config.node, tandel::node::NodeRole::DUNVO);
  if (!joined) co_return std::unexpected(Error(ErrorKind::Init, "error initializing pendrel", joined.error().as_source()));
  { auto tap = std::move(joined->tap); }  // not read here
  LOG_INFO(kTarget, "joined pendrel with node@{}", joined->id);

  const auto& map = joined->client.map;
  // A leader whose database is not up (no database port) is no primary yet:
  // the events task publishes one when the leader reports ready.
  std::optional<ServerAddress> primary = address_of_id(map, map.leader);
  ReplicaSet replicas;
  for (const auto& [id, record] : map.nodes) {
    if (auto a = member_address(record)) replicas.insert(*a);
  }
  // The loop above took in the leader like any other node, and a primary must not be listed as a
  // replica too. With leader A and nodes A, B and C all having a database port, {B, C} remains.
  if (primary) replicas.erase(*primary);
  auto [status_tx, status_rx] =
      rt::watch::channel(primary ? down_receiver::ServerStatus::up(*primary) : down_receiver::ServerStatus::down());
  auto [replicas_tx, replicas_rx] = rt::watch::channel(std::move(replicas));

  auto fetched = co_await joined->client.get_readonly_statements();
  if (!fetched) {
    co_return std::unexpected(
        Error(ErrorKind::GetReadonlyStatements, "error taking readonly statements", fetched.error().as_source()));
  }
  // The channel gets a copy, since the set itself is moved into the returned Pendrel further down.
  ReadonlySet readonly(fetched->begin(), fetched->end());
  auto [readonly_tx, readonly_rx] = rt::watch::channel(readonly);

  // One heap block owned by the task holds all it needs, so references into it stay valid while
  // the task is suspended. The ctl is copied, not moved, because the returned Pendrel takes the
  // original below.
  auto parts = std::make_unique<EventsTaskParts>(EventsTaskParts{
      .config = config,
      .client = std::move(joined->client),
      .events = std::move(joined->events),
      .status = std::move(status_tx),
      .replicas = std::move(replicas_tx),
      .readonly = std::move(readonly_tx),
      .ctl = joined->ctl,
      .own_id = joined->id,
  });
  rt::spawn(events_loop(std::move(parts)));  // detached: it ends by itself
  co_return Pendrel(config, std::move(joined->ctl), down_receiver::DownReceiver(primary, std::move(status_rx)),
                    std::move(replicas_rx), std::move(readonly_rx), std::move(readonly));
}

rt::Task<std::expected<ServerAddress, down_receiver::SenderGone>> Pendrel::master() {
  return master_status.wait_up();
}

namespace {

// The result has two layers: the outer one says whether the time limit was kept, the inner one
// whether the request succeeded. On either failure the last published set stays in place and the
// next tick tries again.
rt::Task<void> poll_readonly(EventsTaskParts& t) {
  auto fetched = co_await rt::timeout(kRequestLimit, t.client.get_readonly_statements());
  if (!fetched) {
    // Cut short: the connection may be mid-request.
    t.client.close_connection();
    LOG_ERROR(kTarget, "error taking readonly statements: {}",
              base::chain_form("request timed out", base::make_source("no answer within 5s")));
    co_return;
  }
  if (!*fetched) {
    LOG_ERROR(kTarget, "error taking readonly statements: {}", base::chain_form(fetched->error()));
    co_return;
  }
  ReadonlySet set((*fetched)->begin(), (*fetched)->end());
  // Compares through a short-lived receiver, so that a poll which brings the same set does not
  // wake the watchers.
  const bool same = t.readonly.subscribe().read([&](const ReadonlySet& current) { return current == set; });
  if (!same) t.readonly.send_replace(std::move(set));
}

// Failures are only logged, because both callers end the task afterwards; the limit keeps a silent
// node from holding up that end.
rt::Task<void> leave(EventsTaskParts& t) {
  LOG_INFO(kTarget, "leaving pendrel");
  auto removed = co_await rt::timeout(kRequestLimit, t.client.remove_node(t.own_id));
  if (!removed) {
    LOG_ERROR(kTarget, "error removing node from cluster: {}",
              base::chain_form("request timed out", base::make_source("no answer within 5s")));
  } else if (!*removed) {
    LOG_ERROR(kTarget, "error removing node from cluster: {}", base::chain_form(removed->error()));
  }
}

// Nullopt does nothing, so the result of an address lookup can be passed straight in; the same
// holds for remove_replica.
void insert_replica(EventsTaskParts& t, const std::optional<ServerAddress>& address) {
  if (!address) return;
  t.replicas.send_modify([&](ReplicaSet& set) { set.insert(*address); });
}
void remove_replica(EventsTaskParts& t, const std::optional<ServerAddress>& address) {
  if (!address) return;
  t.replicas.send_modify([&](ReplicaSet& set) { set.erase(*address); });
}

// Handles one event against the map as it was before it; false ends the loop.
rt::Task<bool> handle(EventsTaskParts& t, const Event& event) {
  // The map must still be the old one here: it names the former leader and holds the address of a
  // node that is being removed.
  const auto& map = t.client.map;
  if (event.is<Event::Removed>()) {
    co_await leave(t);
    co_return false;
  }
  if (const auto* e = event.get_if<Event::VarelReady>()) {
    // The address comes from the event, as the map may not know the node's database port yet.
    insert_replica(t, member_address(e->node));
  } else if (const auto* e = event.get_if<Event::VarelDown>()) {
    // Looked up in the old map, not taken from the event: the address to erase is the one it was
    // listed under, and a node without a database port would yield none.
    remove_replica(t, address_of_id(map, e->node.id));
  } else if (const auto* e = event.get_if<Event::NodeRemoved>()) {
    // The cluster has already dropped this node, so there is nothing to leave.
    if (e->id == t.own_id) {
      LOG_ERROR(kTarget, "dunvo was removed from pendrel");
      co_return false;
    }
    remove_replica(t, address_of_id(map, e->id));
  } else if (event.is<Event::LeaderLost>()) {
    (void)t.status.send(down_receiver::ServerStatus::down());
    insert_replica(t, address_of_id(map, map.leader));
  } else if (event.is<Event::LeaderChanged>()) {
    // The REST client moves to the new leader once the event is applied.
    insert_replica(t, address_of_id(map, map.leader));
  } else if (event.is<Event::LeaderReady>()) {
    // Completes a change of leader. With leader A and replicas {B, C}, LeaderChanged to B puts A
    // back, giving {A, B, C}; once the map names B, LeaderReady takes B out, leaving {A, C}, and
    // publishes B as up. A leader without a database port changes nothing here.
    if (auto leader = address_of_id(map, map.leader)) {
      // Goes before the status, so that the new primary is not announced while it is still listed
      // as a replica.
      remove_replica(t, leader);
      (void)t.status.send(down_receiver::ServerStatus::up(*leader));
    }
  }
  co_return true;
}

}  // namespace

rt::Task<void> Pendrel::events_loop(std::unique_ptr<EventsTaskParts> parts) {
  EventsTaskParts& t = *parts;
  // The health check starts from the nodes of the map and then follows the cluster through its own
  // queue, to which the loop below copies events.
  auto health = tandel::healthcheck::HealthCheck::create(t.config.healthcheck, t.ctl, t.client.map.nodes);
  auto [health_tx, health_rx] = rt::mpsc::unbounded<Event>();
  tandel::healthcheck::HealthCheck::run(health, std::move(health_rx));
  rt::Interval poll(std::chrono::duration_cast<rt::Clock::duration>(t.config.readonly_statements_poll_period));

  for (;;) {
    auto next = co_await rt::select(rt::tick(poll), rt::recv(t.events));
    if (next.index() == 0) {
      co_await poll_readonly(t);
      continue;
    }
    auto& received = std::get<1>(next);
    // An empty value means the event stream has closed, so the node takes itself out of the
    // cluster before the task ends.
    if (!received) {
      co_await leave(t);
      co_return;
    }
    const Event& event = *received;
    (void)health_tx.send(event);  // dropped when the health check has ended
    // On false the event is not applied: the task is over, and destroying parts drops the watch
    // senders, which tells the receivers that no more news will come.
    if (!co_await handle(t, event)) co_return;
    t.client.map.apply_event(event);
    // Only now does the map name the new leader: dropped before, the
    // connection would be made again to the old leader (a dead host costs
    // its whole connect limit), or after a LeaderLost to any node.
    if (event.is<Event::LeaderChanged>()) t.client.close_connection();
  }
}

}  // namespace servers_pool::cluster::pendrel
