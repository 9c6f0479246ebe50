/*
 * Writes a node set as text in two forms: ids 1 and 3 give 1,3 from to_string and NodeSet(1,3)
 * from debug, while an empty set gives the word empty and NodeSet().
 */
#include "tandel/nodeset.hpp"

#include <fmt/format.h>

namespace tandel::nodeset {

std::string NodeSet::to_string() const {
  if (empty()) return "empty";
  std::string out;
  for_each([&](base::NodeId id) {
    if (!out.empty()) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", id);
  });
  return out;
}

std::string NodeSet::debug() const {
  std::string out = "NodeSet(";
  bool first = true;
  for_each([&](base::NodeId id) {
    if (!first) out.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", id);
  });
  out.push_back(')');
  return out;
}

}  // namespace tandel::nodeset
