#include "servers_pool/cluster/config.hpp"

#include <fmt/format.h>

namespace servers_pool::cluster::config {

std::expected<ClusterConfig, yaml_strict::Error> ClusterConfig::from_entries(
    const yaml_strict::Node& owner, std::span<const yaml_strict::Entry> entries) {
  auto chosen = yaml_strict::first_entry_among(entries, {kKeys[0], kKeys[1], kKeys[2]});
  if (!chosen) return std::unexpected(owner.no_variant_in_flattened("ClusterConfig"));
  const std::string_view key = *chosen->key_text();
  if (key == "address") {
    auto address = Address::from_yaml(chosen->value);
    if (!address) return std::unexpected(std::move(address.error()));
    return ClusterConfig(std::move(*address));
  }
  return std::unexpected(chosen->value.custom(fmt::format("the cluster back end `{}` is not supported", key)));
}

}  // namespace servers_pool::cluster::config
