#pragma once
// Byte sizes in the configuration: always a YAML text ("65 KB", or "'1024'"
// for a bare count, since a bare number is a YAML integer and is refused).
#include "human_byte_size/human_size.hpp"
#include "yaml_strict/node.hpp"

namespace human_byte_size {

// A text that is not a size fails with
// Can't parse "<text>" as bytes amount: <error>, the size error as its cause.
std::expected<HumanSize, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

}  // namespace human_byte_size

template <>
struct yaml_strict::Decode<human_byte_size::HumanSize> {
  static std::expected<human_byte_size::HumanSize, yaml_strict::Error> decode(const yaml_strict::Node& node) {
    return human_byte_size::from_yaml(node);
  }
};
