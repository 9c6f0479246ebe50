#pragma once
// Commands to the listener node and its control handle. A command that
// needs an answer carries one-shot reply channels; a writing command also
// carries `applied`, answered once its entry is applied (with the term) or
// at once with the unit failure when it fails or is refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "tandel/base.hpp"
#include "tandel/cluster/commands.hpp"
#include "tandel/cluster/error.hpp"
#include "tandel/ip_addr.hpp"
#include "tandel/node.hpp"
#include "tandel/nodeset.hpp"
#include "tandel/state/config.hpp"

namespace tandel::cluster::commands {

template <class T>
using Reply = rt::oneshot::Sender<std::expected<T, internal::Error>>;
// The unit failure is std::unexpected(std::monostate{}).
using AppliedResult = std::expected<base::Term, std::monostate>;
using Applied = rt::oneshot::Sender<AppliedResult>;

namespace command {
struct Stop {};
struct AddNode {
  IpAddr ip;
  node::NodeRole role = node::NodeRole::DUNVO;
  Reply<NewNode> reply;
  Applied applied;
};
struct VarelReady {
  base::NodeId id = 0;
  std::uint16_t db_port = 0;
  std::uint16_t api_port = 0;
  Reply<LogId> reply;
  Applied applied;
};
struct VarelDown {
  base::NodeId id = 0;
  Reply<LogId> reply;
  Applied applied;
};
struct RemoveNode {
  base::NodeId id = 0;
  Reply<LogId> reply;
  Applied applied;
};
struct SetLeader {
  base::NodeId id = 0;
  Reply<LogId> reply;
  Applied applied;
};
struct LeaderReady {
  base::NodeId id = 0;
  Reply<LogId> reply;
  Applied applied;
};
struct GetConfiguration {
  rt::oneshot::Sender<state::config::Config> reply;
};
struct UpdateConfiguration {
  state::config::Config config;
  Reply<LogId> reply;
  Applied applied;
};
struct UpdateVarelProbe {
  nodeset::NodeSet failed;
};
struct GetClusterMap {
  rt::oneshot::Sender<std::pair<base::NodeId, cluster_map::ClusterMap>> reply;
};
struct GetClusterInfo {
  rt::oneshot::Sender<ClusterInfo> reply;
};
}  // namespace command

struct Command {
  using Stop = command::Stop;
  using AddNode = command::AddNode;
  using VarelReady = command::VarelReady;
  using VarelDown = command::VarelDown;
  using RemoveNode = command::RemoveNode;
  using SetLeader = command::SetLeader;
  using LeaderReady = command::LeaderReady;
  using GetConfiguration = command::GetConfiguration;
  using UpdateConfiguration = command::UpdateConfiguration;
  using UpdateVarelProbe = command::UpdateVarelProbe;
  using GetClusterMap = command::GetClusterMap;
  using GetClusterInfo = command::GetClusterInfo;
  using Value = std::variant<Stop, AddNode, VarelReady, VarelDown, RemoveNode, SetLeader, LeaderReady, GetConfiguration,
                             UpdateConfiguration, UpdateVarelProbe, GetClusterMap, GetClusterInfo>;

  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Command(T&& v) : value(std::forward<T>(v)) {}

  // While a change of leader is pending: AddNode, VarelReady, RemoveNode,
  // SetLeader and UpdateConfiguration are answered at once with
  // "log is not commited" and the unit failure, and nothing is returned;
  // every other command is returned to be processed.
  static std::optional<Command> fail_if_write(Command command);
};

}  // namespace tandel::cluster::commands

namespace tandel::cluster::controller {

// The handle other tasks hold; the node stops when the last copy is gone.
class ClusterCtl {
 public:
  explicit ClusterCtl(rt::mpsc::UnboundedSender<commands::Command> tx) : tx_(std::move(tx)) {}

  // Replaces the set of database nodes whose health probe failed; returns
  // at once. "node is stopped" when the node task has ended.
  std::expected<void, internal::Error> update_varel_prob(nodeset::NodeSet failed);
  // Asks the node to stop; returns at once, also after the node ended.
  void stop();
  // Queues any command; its answers come on its own reply channels.
  // "node is stopped" when the node task has ended (the command is dropped,
  // which closes its reply channels).
  std::expected<void, internal::Error> send(commands::Command command);

 private:
  rt::mpsc::UnboundedSender<commands::Command> tx_;
};

}  // namespace tandel::cluster::controller
