#include "servers_pool/config/server_config.hpp"

#include <fmt/format.h>

#include "base/escape.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::config {

std::expected<ServerConfig, yaml_strict::Error> ServerConfig::from_yaml(const yaml_strict::Node& node) {
  using yaml_strict::Node;
  std::optional<std::vector<connection::ServerConnectionCfg>> connections;
  std::vector<yaml_strict::Entry> rest;
  auto own = yaml_strict::StructReader("ServerConfig")
                 .optional_with("connections",
                                [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                                  auto items = v.items();
                                  if (!items) return std::unexpected(std::move(items.error()));
                                  if (items->empty()) return std::unexpected(v.invalid_length(0, "at least one element"));
                                  std::vector<connection::ServerConnectionCfg> read;
                                  read.reserve(items->size());
                                  for (const Node& item : *items) {
                                    auto c = connection::ServerConnectionCfg::from_yaml(item);
                                    if (!c) return std::unexpected(std::move(c.error()));
                                    read.push_back(std::move(*c));
                                  }
                                  connections = std::move(read);
                                  return {};
                                })
                 .read(node, &rest);
  if (!own) return std::unexpected(std::move(own.error()));

  auto global = global::ServerGlobalConfig::from_entries(node, rest);
  if (!global) return std::unexpected(std::move(global.error()));
  // A null `connections` reads as an empty sequence above; only an absent key
  // is missing, and that is reported after the flattened settings.
  if (!connections) return std::unexpected(node.missing_field("connections"));
  return ServerConfig{std::move(*connections), std::move(*global)};
}

std::expected<void, ServerConfigVerificationError> ServerConfig::verify() const {
  for (const auto& c : connections) {
    if (auto checked = c.verify(); !checked) {
      ServerConfigVerificationError e(
          ServerConfigVerificationErrorKind::ConnectionMisconfigured,
          fmt::format("A connection (user {}, db {}) is misconfigured", base::escape::c_quoted(c.username),
                      base::escape::c_quoted_option(c.database ? std::optional<std::string_view>(*c.database)
                                                               : std::nullopt)),
          checked.error().as_source());
      e.username = c.username;
      e.database = c.database;
      return std::unexpected(std::move(e));
    }
  }
  if (auto checked = global.cluster.verify(); !checked) {
    return std::unexpected(ServerConfigVerificationError(ServerConfigVerificationErrorKind::ClusterMisconfigured,
                                                         "cluster is misconfigured", checked.error().as_source()));
  }
  return {};
}

}  // namespace servers_pool::config
