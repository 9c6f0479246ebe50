/*
 * Matches the entries of one map against the declared fields and runs their handlers in file
 * order, so the first bad value in the text is reported ahead of any missing field. Missing
 * required fields are looked for afterwards, in declaration order. A null node counts as an empty
 * map and so fails on its first required field.
 */
#include "yaml_strict/struct_reader.hpp"

#include <fmt/format.h>

namespace yaml_strict {

StructReader& StructReader::secret() {
  // Marks the field added last, so the call must directly follow that field; with no field yet it
  // does nothing.
  if (!fields_.empty()) fields_.back().secret = true;
  return *this;
}

std::expected<void, Error> StructReader::read(const Node& node, std::vector<Entry>* rest) const {
  if (node.kind() != Node::Kind::Map && !node.is_null()) {
    return std::unexpected(node.invalid_type(fmt::format("struct {}", name_)));
  }
  auto entries = node.map_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  return read_entries(node, *entries, rest);
}

std::expected<void, Error> StructReader::read_entries(const Node& owner, std::span<const Entry> entries,
                                                      std::vector<Entry>* rest) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const Entry& entry : entries) {
    auto key = entry.key_text();
    if (!key) return std::unexpected(entry.key.invalid_type("field identifier"));
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != *key) ++i;
    if (i == fields_.size()) {
      // Without `rest`, unknown keys are dropped silently.
      if (rest) rest->push_back(entry);
      continue;
    }
    if (seen[i]) return std::unexpected(entry.key.duplicate_field(fields_[i].key));
    seen[i] = true;
    auto done = fields_[i].handler(fields_[i].secret ? entry.value.secret() : entry.value);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) return std::unexpected(owner.missing_field(fields_[i].key));
  }
  return {};
}

}  // namespace yaml_strict
