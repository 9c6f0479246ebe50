/*
 * Renders ids, terms and log indexes with their type name, so 3 becomes "NodeId(3)" or "Term(3)".
 */
#include "tandel/base.hpp"

#include <fmt/format.h>

namespace tandel::base {

std::string node_id_debug(NodeId id) { return fmt::format("NodeId({})", id); }
std::string term_debug(Term term) { return fmt::format("Term({})", term); }
std::string log_index_debug(LogIndex index) { return fmt::format("LogIndex({})", index); }

}  // namespace tandel::base
