/*
 * Translates node roles to and from text and guards the ports of a node address. set_ready stores
 * both ports and set_down clears both, each refusing a node that is not VAREL before changing
 * anything.
 */
#include "tandel/node.hpp"

#include <fmt/format.h>

namespace tandel::node {

std::string_view role_text(NodeRole role) noexcept { return role == NodeRole::VAREL ? "varel" : "dunvo"; }
std::string_view role_debug(NodeRole role) noexcept { return role == NodeRole::VAREL ? "VAREL" : "DUNVO"; }

// Inverse of role_text, not of role_debug: the match is case-sensitive, so `VAREL` yields nullopt.
// read_role in the JSON code depends on it.
std::optional<NodeRole> role_from_text(std::string_view text) noexcept {
  if (text == "dunvo") return NodeRole::DUNVO;
  if (text == "varel") return NodeRole::VAREL;
  return std::nullopt;
}

NodeError varel_expected() { return NodeError(NodeErrorKind::VarelExpected, "varel node expected"); }

std::string_view description(NodeErrorKind) noexcept { return "NodeError :: VarelExpected"; }
std::string_view debug(NodeErrorKind) noexcept { return "VarelExpected"; }

std::expected<void, NodeError> NodeAddress::set_ready(std::uint16_t db, std::uint16_t api) {
  if (role != NodeRole::VAREL) return std::unexpected(varel_expected());
  db_port = db;
  api_port = api;
  return {};
}

std::expected<void, NodeError> NodeAddress::set_down() {
  if (role != NodeRole::VAREL) return std::unexpected(varel_expected());
  db_port.reset();
  api_port.reset();
  return {};
}

std::string NodeAddress::to_string() const { return fmt::format("{}@{}", role_text(role), id); }

}  // namespace tandel::node
