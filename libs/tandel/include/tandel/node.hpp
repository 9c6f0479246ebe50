#pragma once
// A node's role, its status header and the member record the cluster keeps.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tandel/base.hpp"
#include "tandel/ip_addr.hpp"
#include "tandel/nodeset.hpp"

namespace tandel::node {

enum class NodeRole : std::uint32_t {
  DUNVO = 0,  // a pooler's listener node: receives the log, never votes or leads
  VAREL = 1,  // a database node: votes, may lead
};

// "dunvo" / "varel": the display form and the serialized name.
std::string_view role_text(NodeRole role) noexcept;
// "DUNVO" / "VAREL"
std::string_view role_debug(NodeRole role) noexcept;
std::optional<NodeRole> role_from_text(std::string_view text) noexcept;

// The status header a node sends before every replication message.
struct Node {
  base::NodeId id = 0;
  base::LogIndex commit_index = 0;
  base::LogIndex applied_index = 0;
  base::LogIndex minimum_index = 0;
  base::NodeId leader = 0;
  nodeset::NodeSet missing;
  nodeset::NodeSet missing_varel;

  friend bool operator==(const Node&, const Node&) = default;
};

enum class NodeErrorKind { VarelExpected };
using NodeError = ::base::Error<NodeErrorKind>;
// "varel node expected"
NodeError varel_expected();
// "NodeError :: VarelExpected"
std::string_view description(NodeErrorKind kind) noexcept;
// "VarelExpected"
std::string_view debug(NodeErrorKind kind) noexcept;

// The member record.
struct NodeAddress {
  base::NodeId id = 0;
  IpAddr ip;
  NodeRole role = NodeRole::DUNVO;
  std::optional<std::uint16_t> db_port;
  std::optional<std::uint16_t> api_port;
  Node info;

  // Both ports present (database up); only a database node has them.
  std::expected<void, NodeError> set_ready(std::uint16_t db, std::uint16_t api);
  // Both ports absent (database down).
  std::expected<void, NodeError> set_down();

  // "varel@3"
  std::string to_string() const;

  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

}  // namespace tandel::node
