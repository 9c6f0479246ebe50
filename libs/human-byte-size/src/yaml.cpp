/*
 * Decodes a node in two steps, string first and then size, so a non-string node fails before the
 * size grammar sees it.
 */
#include "human_byte_size/yaml.hpp"

namespace human_byte_size {

std::expected<HumanSize, yaml_strict::Error> from_yaml(const yaml_strict::Node& node) {
  auto text = node.str();
  if (!text) return std::unexpected(std::move(text.error()));
  auto size = HumanSize::parse(*text);
  if (!size) {
    auto error = node.custom(config_error_text(*text, size.error()));
    // custom() gets only the message, so the cause is attached separately.
    error.source = size.error().as_source();
    return std::unexpected(std::move(error));
  }
  return *size;
}

}  // namespace human_byte_size
