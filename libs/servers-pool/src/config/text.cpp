#include "config/text.hpp"

#include <fmt/format.h>

namespace servers_pool::config::text {

std::expected<std::string, yaml_strict::Error> nul_free(const yaml_strict::Node& node) {
  auto s = node.str();
  if (!s) return std::unexpected(std::move(s.error()));
  if (const auto pos = s->find('\0'); pos != std::string::npos) {
    return std::unexpected(node.custom(fmt::format("nul byte found in provided data at position: {}", pos)));
  }
  return s;
}

yaml_strict::StructReader::Handler nul_free_into(std::string& out) {
  return [&out](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
    auto s = nul_free(v);
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::move(*s);
    return {};
  };
}

yaml_strict::StructReader::Handler nul_free_into(std::optional<std::string>& out) {
  return [&out](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto s = nul_free(v);
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::move(*s);
    return {};
  };
}

}  // namespace servers_pool::config::text
