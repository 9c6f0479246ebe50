#pragma once
// Readers of the cluster REST API's JSON bodies. Each reads one whole body.
//
// Records arrive as objects or as arrays of their values in field order.
// Integers must be exact at the field's width (no sign, no fraction). A key
// given twice fails the body (inside "nodes" the later record wins instead);
// keys a record does not know are skipped, except in a member record and in
// the state configuration, where they fail.
//
// Built on Boost.JSON's event parser: a document tree would keep one of two
// equal keys and so hide the duplicate.
#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "tandel/cluster/commands.hpp"
#include "tandel/cluster_map.hpp"
#include "tandel/logs.hpp"
#include "tandel/node.hpp"
#include "tandel/state/config.hpp"
#include "tandel/state/log.hpp"

namespace tandel::json {

enum class ErrorKind {
  Syntax,          // not a JSON document (with the parser's text and offset)
  MissingField,    // "missing field `x`"
  DuplicateField,  // "duplicate field `x`"
  UnknownField,    // "unknown field `x`, expected one of ..."
  InvalidType,     // "invalid type: string \"x\", expected u64"
  InvalidValue,    // "invalid value: integer `-1`, expected u64"
  InvalidLength,   // "invalid length 2, expected ..."
};
// Texts are prefixed by the path of the value ("map.nodes.3.info: ").
using Error = ::base::Error<ErrorKind>;

std::expected<cluster::commands::NewNode, Error> read_new_node(std::string_view body);
std::expected<cluster::commands::ClusterInfo, Error> read_cluster_info(std::string_view body);
std::expected<node::NodeAddress, Error> read_member(std::string_view body);
std::expected<cluster_map::ClusterMap, Error> read_cluster_map(std::string_view body);
std::expected<state::log_buffer::Log, Error> read_log(std::string_view body);
std::expected<logs::ClusterLog, Error> read_cluster_log(std::string_view body);
std::expected<node::Node, Error> read_header(std::string_view body);
std::expected<state::config::Config, Error> read_config(std::string_view body);

}  // namespace tandel::json
