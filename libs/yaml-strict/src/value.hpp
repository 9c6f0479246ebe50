#pragma once
// The parsed document: an immutable tree of values. Aliases share the node
// they refer to, so a node may have several parents; nothing here is changed
// after the parser has finished.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yaml_strict/error.hpp"
#include "yaml_strict/node.hpp"

namespace yaml_strict::detail {

struct Value;
using ValuePtr = std::shared_ptr<const Value>;

struct MapEntry {
  ValuePtr key;
  ValuePtr value;
};

struct Value {
  Node::Kind kind = Node::Kind::Null;
  std::optional<Mark> mark;
  bool boolean = false;
  bool negative = false;      // Int: the value is `signed_int`, else `unsigned_int`
  std::uint64_t unsigned_int = 0;
  std::int64_t signed_int = 0;
  double floating = 0;
  std::string text;           // String: the text; Tagged: the tag as written ("!file")
  std::vector<ValuePtr> items;
  std::vector<MapEntry> entries;
  ValuePtr tagged;            // Tagged: the value under the tag
};

// The tree and what keeps it alive; Nodes hold a reference to it.
struct Tree {
  ValuePtr root;
};

}  // namespace yaml_strict::detail
