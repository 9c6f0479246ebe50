/*
 * Builds the cluster settings from entries flattened into an owner map and checks them. The key
 * that is present picks one of three forms, and that form's own reader takes the value. verify()
 * is a separate step, which from_entries() does not run.
 */
#include "servers_pool/cluster/config.hpp"

#include <fmt/format.h>

namespace servers_pool::cluster::config {

std::expected<ClusterConfig, yaml_strict::Error> ClusterConfig::from_entries(
    const yaml_strict::Node& owner, std::span<const yaml_strict::Entry> entries) {
  auto chosen = yaml_strict::first_entry_among(entries, {kKeys[0], kKeys[1], kKeys[2]});
  // The error is raised on the owner map, since flattened entries have no node of their own to
  // point at.
  if (!chosen) return std::unexpected(owner.no_variant_in_flattened("ClusterConfig"));
  const std::string_view key = *chosen->key_text();
  if (key == "address") {
    auto address = Address::from_yaml(chosen->value);
    if (!address) return std::unexpected(std::move(address.error()));
    return ClusterConfig(std::move(*address));
  }
  if (key == "patroni") {
    auto cluster = Patroni::from_yaml(chosen->value);
    if (!cluster) return std::unexpected(std::move(cluster.error()));
    return ClusterConfig(std::move(*cluster));
  }
  // Reached for the one key left of the three, so a fourth key would need its own branch above.
  auto pendrel = Pendrel::from_yaml(chosen->value);
  if (!pendrel) return std::unexpected(std::move(pendrel.error()));
  return ClusterConfig(std::move(*pendrel));
}

std::string_view description(ClusterConfigVerificationErrorKind kind) noexcept {
  switch (kind) {
    case ClusterConfigVerificationErrorKind::PatroniMisconfigured:
      return "ClusterConfigVerificationError :: PatroniMisconfigured";
  }
  return "ClusterConfigVerificationError";
}

std::expected<void, ClusterConfigVerificationError> ClusterConfig::verify() const {
  // Only the Patroni form has rules to check here; the other two pass as they are.
  const Patroni* cluster = patroni();
  if (!cluster) return {};
  if (auto checked = cluster->verify(); !checked) {
    return std::unexpected(ClusterConfigVerificationError(ClusterConfigVerificationErrorKind::PatroniMisconfigured,
                                                          "Patroni cluster is misconfigured",
                                                          checked.error().as_source()));
  }
  return {};
}

}  // namespace servers_pool::cluster::config
