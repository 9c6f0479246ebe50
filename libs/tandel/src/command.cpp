/*
 * Fails write commands towards the callers waiting on their two answer channels, and passes
 * commands from the controller handle into its queue. `fail_if_write` either uses a command up,
 * returning nothing, or gives it back unchanged; the handle turns a failed send into a `Stopped`
 * error.
 */
#include "tandel/cluster/command.hpp"

namespace tandel::cluster::commands {
namespace {

template <class C>
std::optional<Command> refuse(C& c) {
  // The reply first, then `applied`; a receiver that is gone loses its answer.
  (void)c.reply.send(std::unexpected(internal::error(internal::ErrorKind::NotCommitted)));
  (void)c.applied.send(std::unexpected(std::monostate{}));
  return std::nullopt;
}

}  // namespace

std::optional<Command> Command::fail_if_write(Command command) {
  if (auto* c = std::get_if<AddNode>(&command.value)) return refuse(*c);
  if (auto* c = std::get_if<VarelReady>(&command.value)) return refuse(*c);
  if (auto* c = std::get_if<RemoveNode>(&command.value)) return refuse(*c);
  if (auto* c = std::get_if<SetLeader>(&command.value)) return refuse(*c);
  // Kinds not tested here come back to the caller as commands still to be processed, so a new
  // write kind needs its own line.
  if (auto* c = std::get_if<UpdateConfiguration>(&command.value)) return refuse(*c);
  return command;
}

}  // namespace tandel::cluster::commands

namespace tandel::cluster::controller {

std::expected<void, internal::Error> ClusterCtl::update_varel_prob(nodeset::NodeSet failed) {
  if (!tx_.send(commands::Command::UpdateVarelProbe{std::move(failed)})) {
    return std::unexpected(internal::error(internal::ErrorKind::Stopped));
  }
  return {};
}

// The failed send that the neighbours report as `Stopped` is dropped here: nobody is left to be
// stopped.
void ClusterCtl::stop() { (void)tx_.send(commands::Command::Stop{}); }

std::expected<void, internal::Error> ClusterCtl::send(commands::Command command) {
  if (!tx_.send(std::move(command))) return std::unexpected(internal::error(internal::ErrorKind::Stopped));
  return {};
}

}  // namespace tandel::cluster::controller
