/*
 * Turns configuration text into a socket address: parse picks the abstract or the path form by the
 * first character, and from_yaml feeds it a node's string and rewrites its error as a reader's
 * error.
 */
#include "metrics_collector/helper/collector_address.hpp"

namespace metrics_collector::helper::collector_address {

std::expected<CollectorAddress, ParseError> CollectorAddress::parse(std::string_view text) {
  using ipc_spsc::domain_socket::UnixAddress;
  if (text.empty()) return std::unexpected(ParseError(ParseErrorKind::Empty, "Unix address can not be empty"));
  auto address = text.front() == '@' ? UnixAddress::abstract(text.substr(1)) : UnixAddress::path(text);
  if (!address) {
    return std::unexpected(
        ParseError(ParseErrorKind::LowLevel, "Low-level address parsing error", address.error().as_source()));
  }
  return CollectorAddress(std::move(*address));
}

std::expected<CollectorAddress, yaml_strict::Error> CollectorAddress::from_yaml(const yaml_strict::Node& node) {
  auto text = node.str();
  if (!text) return std::unexpected(std::move(text.error()));
  auto address = parse(*text);
  // Carries over the outer message alone; the low-level cause that parse attached is not part of
  // it.
  if (!address) return std::unexpected(node.custom(address.error().message));
  return std::move(*address);
}

}  // namespace metrics_collector::helper::collector_address
