/*
 * Gives cluster events a text form and replays them onto a cluster map. Applying events one by
 * one, in the order they occurred, keeps the map's node records and leader id current; events that
 * touch neither leave it unchanged.
 */
#include "tandel/cluster/events.hpp"

#include <fmt/format.h>

#include "tandel/cluster_map.hpp"

namespace tandel::cluster::events {
namespace {
// Merges the lambdas into one callable for `std::visit`. There is no catch-all among them, so an
// event kind without a matching lambda stops the build instead of printing nothing.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string Event::debug() const {
  return std::visit(
      Overload{
          [](const OwnVarelReady&) { return std::string("OwnVarelReady"); },
          [](const Removed&) { return std::string("Removed"); },
          [](const NodeAdded& e) { return fmt::format("NodeAdded({})", e.node.to_string()); },
          [](const VarelReady& e) { return fmt::format("VarelReady({})", e.node.to_string()); },
          [](const VarelDown& e) { return fmt::format("VarelDown({})", e.node.to_string()); },
          [](const NodeRemoved& e) { return fmt::format("NodeRemoved({})", e.id); },
          [](const LogPushed& e) { return fmt::format("LogPushed({})", e.log.debug()); },
          [](const LeaderLost& e) { return fmt::format("LeaderLost({})", e.term); },
          [](const LeaderChanged& e) { return fmt::format("LeaderChanged({}, {})", e.id, e.term); },
          [](const LeaderReady& e) { return fmt::format("LeaderReady({})", e.id); },
          [](const MissingLeft& e) { return fmt::format("MissingLeft({})", e.ids.debug()); },
          [](const MissingEntered& e) { return fmt::format("MissingEntered({})", e.ids.debug()); },
      },
      value);
}

}  // namespace tandel::cluster::events

namespace tandel::cluster_map {

void ClusterMap::apply_event(const cluster::events::Event& event) {
  using cluster::events::Event;
  // The three events that carry a full record replace the stored one or add it if absent, so
  // applying the same event twice gives the same map.
  if (const auto* e = event.get_if<Event::NodeAdded>()) {
    nodes.insert_or_assign(e->node.id, e->node);
  } else if (const auto* e = event.get_if<Event::VarelReady>()) {
    nodes.insert_or_assign(e->node.id, e->node);
  } else if (const auto* e = event.get_if<Event::VarelDown>()) {
    nodes.insert_or_assign(e->node.id, e->node);
  } else if (const auto* e = event.get_if<Event::NodeRemoved>()) {
    // A removed leader must not stay named: with nodes 1, 2, 3 and leader 2, removing 2 leaves
    // nodes 1 and 3 and leader 0.
    if (e->id == leader) leader = 0;
    nodes.erase(e->id);
  } else if (event.is<Event::LeaderLost>()) {
    leader = 0;
  } else if (const auto* e = event.get_if<Event::LeaderChanged>()) {
    // Stored without looking the id up in `nodes`, so readers have to check that a record exists.
    leader = e->id;
  }
}

}  // namespace tandel::cluster_map
