/*
 * Defines one entry of the replicated log as a closed choice of seven small records. A caller
 * builds one of the records and it converts to a ClusterLog, which rpc::AppendEntry carries along
 * with its terms and previous index. A reader branches on index() or probes with get_if. The entry
 * does not hold its own log position or entry term.
 */
#pragma once
// The payload of the replicated log: membership, readiness, configuration
// and leadership changes.
#include <compare>
#include <cstdint>
#include <string>
#include <variant>

#include "tandel/base.hpp"
#include "tandel/ip_addr.hpp"
#include "tandel/node.hpp"
#include "tandel/state/config.hpp"

namespace tandel::logs {

namespace cluster_log {

// Carries no ports: a database member's two ports arrive separately, in VarelReady.
struct AddNode {
  base::NodeId id = 0;
  node::NodeRole role = node::NodeRole::DUNVO;
  IpAddr ip;
  friend bool operator==(const AddNode&, const AddNode&) = default;
  friend auto operator<=>(const AddNode&, const AddNode&) = default;
};
struct VarelReady {
  base::NodeId id = 0;
  std::uint16_t db_port = 0;
  std::uint16_t api_port = 0;
  friend bool operator==(const VarelReady&, const VarelReady&) = default;
  friend auto operator<=>(const VarelReady&, const VarelReady&) = default;
};
struct VarelDown {
  base::NodeId id = 0;
  friend bool operator==(const VarelDown&, const VarelDown&) = default;
  friend auto operator<=>(const VarelDown&, const VarelDown&) = default;
};
struct RemoveNode {
  base::NodeId id = 0;
  friend bool operator==(const RemoveNode&, const RemoveNode&) = default;
  friend auto operator<=>(const RemoveNode&, const RemoveNode&) = default;
};
struct UpdateConfiguration {
  state::config::Config config;
  friend bool operator==(const UpdateConfiguration&, const UpdateConfiguration&) = default;
  friend auto operator<=>(const UpdateConfiguration&, const UpdateConfiguration&) = default;
};
// Fields compare in declaration order, id before term, so {id 2, term 9} sorts before {id 3, term
// 1}; the ordering does not tell which leadership is newer.
struct SetLeader {
  base::NodeId id = 0;
  base::Term term = 0;
  friend bool operator==(const SetLeader&, const SetLeader&) = default;
  friend auto operator<=>(const SetLeader&, const SetLeader&) = default;
};
struct LeaderReady {
  base::NodeId id = 0;
  friend bool operator==(const LeaderReady&, const LeaderReady&) = default;
  friend auto operator<=>(const LeaderReady&, const LeaderReady&) = default;
};

}  // namespace cluster_log

struct ClusterLog {
  using AddNode = cluster_log::AddNode;
  using VarelReady = cluster_log::VarelReady;
  using VarelDown = cluster_log::VarelDown;
  using RemoveNode = cluster_log::RemoveNode;
  using UpdateConfiguration = cluster_log::UpdateConfiguration;
  using SetLeader = cluster_log::SetLeader;
  using LeaderReady = cluster_log::LeaderReady;

  // The alternative's index is the variant's number in the binary form.
  using Value = std::variant<AddNode, VarelReady, VarelDown, RemoveNode, UpdateConfiguration, SetLeader, LeaderReady>;
  // Must equal the number of alternatives in Value, whose valid indexes are 0 to 6.
  static constexpr std::uint32_t kVariants = 7;

  Value value;

  // Holds the first alternative, an AddNode with id 0 and role DUNVO, so a default entry is not an
  // empty one.
  ClusterLog() = default;
  // Left implicit so a record can be passed where a ClusterLog is expected; the constraint rejects
  // types that Value cannot be built from.
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  ClusterLog(T&& v) : value(std::forward<T>(v)) {}

  std::uint32_t index() const noexcept { return static_cast<std::uint32_t>(value.index()); }
  // Null when another alternative is held; otherwise the pointer refers into this entry and must
  // not outlive it or a change of alternative.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // "add-varel@4 10.0.0.5", "varel-ready@4", "remove-node@4", "set-leader", ...
  std::string to_string() const;
  // "AddNode(NodeId(4), VAREL, 10.0.0.5)", "VarelReady { id: NodeId(4), db_port: 5432, api_port: 8080 }"
  std::string debug() const;

  friend bool operator==(const ClusterLog&, const ClusterLog&) = default;
  // Compares the alternative's index first and the fields only within the same alternative, so an
  // AddNode sorts before a VarelReady whatever their ids.
  friend auto operator<=>(const ClusterLog&, const ClusterLog&) = default;
};

}  // namespace tandel::logs
