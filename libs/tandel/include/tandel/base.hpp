#pragma once
// The cluster's identifiers. Plain integers: a node id of 0 means "no node",
// a term only rises, a log index counts entries from 1.
#include <cstdint>
#include <string>

namespace tandel::base {

using NodeId = std::uint64_t;
using Term = std::uint32_t;
using LogIndex = std::uint64_t;

// "NodeId(7)", "Term(3)", "LogIndex(10)".
std::string node_id_debug(NodeId id);
std::string term_debug(Term term);
std::string log_index_debug(LogIndex index);

}  // namespace tandel::base
