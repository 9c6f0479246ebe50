#pragma once
// Starting the pooler's listener node: one task that owns the whole cluster
// state and its transport, driven by the transport's events and by commands
// from `ClusterCtl` copies; it reports through an unbounded event channel
// and taps its replication traffic into a small overwriting ring.
#include <expected>

#include "rt/mpsc.hpp"
#include "tandel/cluster/command.hpp"
#include "tandel/cluster/commands.hpp"
#include "tandel/cluster/core.hpp"
#include "tandel/cluster/events.hpp"
#include "tandel/config.hpp"
#include "tandel/rpc_tap.hpp"

namespace tandel::cluster {

struct ListenerNode {
  controller::ClusterCtl ctl;
  // Ends (Closed) after the node's last event: after Event::Removed, or
  // without any event when the transport could not be built or an invariant
  // of the cluster state broke.
  rt::mpsc::Receiver<events::Event> events;
  rpc::TapReceiver tap;
};

// Checks the join answer (entries present, consecutive and chained, the
// applied index held, a member at `config.ip`, a leader the node accepts)
// and starts the node task; a refused answer starts nothing. Returns at once;
// the transport is built by the task. Runtime thread only.
std::expected<ListenerNode, internal::StartError> run_listener_node(commands::NewNode answer,
                                                                    config::NodeConfig config);

}  // namespace tandel::cluster
