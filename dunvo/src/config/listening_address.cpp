/*
 * Reads the address clients connect to, either as a plain string, meaning TCP, or as a map with
 * one entry that names the protocol. The same reader serves the current and the previous
 * configuration format. The text is stored without being parsed or looked up.
 */
#include "dunvo/config/listening_address.hpp"

#include <fmt/format.h>

namespace dunvo::config::tcp_or_uds {

namespace {

constexpr std::string_view kExpecting = "Either a string or an enum with Tcp(string)/Uds(path) entries";

// Exact comparison: "Tcp" and "TCP" match their list, a mixed form such as "tCP" does not.
bool one_of(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

std::expected<TcpOrUdsAddress, yaml_strict::Error> read_listening_address(const yaml_strict::Node& node) {
  using Kind = yaml_strict::Node::Kind;
  if (node.kind() == Kind::String) return TcpOrUdsAddress::tcp(std::string(*node.text()));
  // Null ends here too, so a key left without a value is a type error and not "No protocol
  // provided".
  if (node.kind() != Kind::Map) return std::unexpected(node.invalid_type(kExpecting));

  auto entries = node.map_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::unexpected(node.custom("No protocol provided"));
  const auto& first = entries->front();
  auto key = first.key.str();
  if (!key) return std::unexpected(std::move(key.error()));

  std::optional<TcpOrUdsAddress> address;
  if (one_of(*key, {"tcp", "Tcp", "TCP"})) {
    auto text = first.value.str();
    if (!text) return std::unexpected(std::move(text.error()));
    address = TcpOrUdsAddress::tcp(std::move(*text));
  } else if (one_of(*key, {"uds", "Uds", "UDS", "unix", "Unix", "UNIX"})) {
    auto path = first.value.str("a path string");
    if (!path) return std::unexpected(std::move(path.error()));
    address = TcpOrUdsAddress::uds(std::filesystem::path(std::move(*path)));
  } else {
    return std::unexpected(node.custom(fmt::format("Unknown protocol '{}'", *key)));
  }
  // Checked after the first entry has been read, so a mistake in that entry is reported before the
  // surplus one.
  if (entries->size() > 1) return std::unexpected(node.custom("Only one address must be provided, either TCP or UDS"));
  return std::move(*address);
}

}  // namespace dunvo::config::tcp_or_uds
