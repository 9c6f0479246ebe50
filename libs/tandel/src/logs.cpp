/*
 * Renders cluster logs as text in two forms. ClusterLog::to_string gives a short label, and the
 * debug functions spell out the fields. They nest: Log::debug includes its payload's debug text,
 * which for a configuration change includes that of the whole Config. Both ClusterLog functions
 * dispatch on the stored variant with std::visit.
 */
#include "tandel/logs.hpp"

#include <fmt/format.h>

#include "base/duration.hpp"
#include "tandel/state/log.hpp"

namespace tandel::logs {
namespace {

// Merges several lambdas into one visitor. The using-declaration brings their call operators into
// one scope; without it a call would be ambiguous between the bases. std::visit needs a match for
// each alternative, so a new variant without a lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace
}  // namespace tandel::logs

namespace tandel::state::config {
// Placeholders and arguments pair up by position, so a new field goes to the same place in both.
// Doubled braces print as single ones.
std::string debug(const Config& c) {
  using ::base::duration::debug_form;
  return fmt::format(
      "Config {{ node_timeout: {}, pre_voting_timeout: {}, leader_voting_timeout: {}, heartbeat_interval: {}, "
      "replication_factor: {}, quorum_replication: {}, replication_retry_interval: {}, autoremove_enabled: {}, "
      "autoremove_minimum: {}, remove_interval: {}, set_leader_timeout: {} }}",
      debug_form(c.node_timeout), debug_form(c.pre_voting_timeout), debug_form(c.leader_voting_timeout),
      debug_form(c.heartbeat_interval), c.replication_factor, c.quorum_replication,
      debug_form(c.replication_retry_interval), c.autoremove_enabled, c.autoremove_minimum,
      debug_form(c.remove_interval), debug_form(c.set_leader_timeout));
}
}  // namespace tandel::state::config

namespace tandel::logs {
namespace {
std::string config_debug(const state::config::Config& c) { return state::config::debug(c); }
}  // namespace

std::string ClusterLog::to_string() const {
  return std::visit(
      Overload{
          [](const AddNode& v) { return fmt::format("add-{}@{} {}", node::role_text(v.role), v.id, v.ip.to_string()); },
          [](const VarelReady& v) { return fmt::format("varel-ready@{}", v.id); },
          [](const VarelDown& v) { return fmt::format("varel-down@{}", v.id); },
          [](const RemoveNode& v) { return fmt::format("remove-node@{}", v.id); },
          [](const UpdateConfiguration&) { return std::string("update-configuration"); },
          [](const SetLeader&) { return std::string("set-leader"); },
          [](const LeaderReady&) { return std::string("leader-ready"); },
      },
      value);
}

// Uses the variant type names, unlike the short keys in the JSON form.
std::string ClusterLog::debug() const {
  using base::node_id_debug;
  return std::visit(
      Overload{
          [](const AddNode& v) {
            return fmt::format("AddNode({}, {}, {})", node_id_debug(v.id), node::role_debug(v.role), v.ip.to_string());
          },
          [](const VarelReady& v) {
            return fmt::format("VarelReady {{ id: {}, db_port: {}, api_port: {} }}", node_id_debug(v.id), v.db_port,
                               v.api_port);
          },
          [](const VarelDown& v) { return fmt::format("VarelDown({})", node_id_debug(v.id)); },
          [](const RemoveNode& v) { return fmt::format("RemoveNode({})", node_id_debug(v.id)); },
          [](const UpdateConfiguration& v) { return fmt::format("UpdateConfiguration({})", config_debug(v.config)); },
          [](const SetLeader& v) {
            return fmt::format("SetLeader({}, {})", node_id_debug(v.id), base::term_debug(v.term));
          },
          [](const LeaderReady& v) { return fmt::format("LeaderReady({})", node_id_debug(v.id)); },
      },
      value);
}

}  // namespace tandel::logs

namespace tandel::state::log_buffer {

// Index and terms go through their own debug helpers, not plain number formatting.
std::string Log::debug() const {
  return fmt::format("Log {{ index: {}, term: {}, prev_log_term: {}, payload: {} }}", base::log_index_debug(index),
                     base::term_debug(term), base::term_debug(prev_log_term), payload.debug());
}

}  // namespace tandel::state::log_buffer
