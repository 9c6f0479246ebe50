/*
 * Brings a node into a cluster and starts its listener. init_listener asks discovery for the
 * cluster map and looks for an entry with the node's own ip. A known node collects term, index,
 * logs and config through get_info, an unknown one is registered with add_node; both paths fill
 * the same NewNode, which run_listener_node then consumes. Each failure ends the coroutine with an
 * Error whose kind names the stage.
 */
#include "tandel/init.hpp"

#include "base/log.hpp"
#include "tandel/cluster/listener.hpp"

namespace tandel::init {
namespace {
constexpr const char* kTarget = "tandel::init";

Error api_error(const rest::client::Error& e) { return Error(ErrorKind::Api, "unexpected rest api error", e.as_source()); }
}  // namespace

std::string_view description(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Api: return "Error :: Api";
    case ErrorKind::Discovery: return "Error :: Discovery";
    case ErrorKind::Start: return "Error :: Start";
  }
  return "Error :: Api";
}

rt::Task<std::expected<Joined, Error>> init_listener(config::NodeConfig config, node::NodeRole role,
                                                      rest::client::Limits limits) {
  auto map = co_await config.discovery();
  if (!map) co_return std::unexpected(Error(ErrorKind::Discovery, "cannot get cluster map", map.error().as_source()));
  rest::client::ApiClient client(*map, limits);

  // Points into map->nodes, so map has to stay unchanged until own->id has been read after the
  // co_await below.
  const node::NodeAddress* own = nullptr;
  for (const auto& [id, member] : map->nodes) {
    if (member.ip == config.ip) {
      own = &member;
      break;
    }
  }
  cluster::commands::NewNode answer;
  const bool found = own != nullptr;
  if (found) {
    DUNVO_LOG(Info, kTarget, "found our node@{} in the cluster map", own->id);
    auto info = co_await client.get_info();
    if (!info) co_return std::unexpected(api_error(info.error()));
    answer.node_id = own->id;
    answer.term = info->term;
    answer.applied_index = info->applied_index;
    answer.logs = std::move(info->logs);
    answer.config = info->config;
    answer.map = client.map;
  } else {
    auto added = co_await client.add_node(config.ip, role);
    if (!added) co_return std::unexpected(api_error(added.error()));
    answer = std::move(*added);
  }

  // Taken before answer is moved into run_listener_node, because Joined still needs the id
  // afterwards.
  const base::NodeId id = answer.node_id;
  auto node = cluster::run_listener_node(std::move(answer), std::move(config));
  if (!node) {
    co_return std::unexpected(Error(ErrorKind::Start, "cannot start listener node", node.error().as_source()));
  }
  co_return Joined{id, std::move(node->ctl), std::move(client), std::move(node->events), std::move(node->tap), found};
}

}  // namespace tandel::init
