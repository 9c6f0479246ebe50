#pragma once
// Joining the cluster as a listener node: discovery over the group, then the
// REST API of the map's leader (register, or read the state when this
// address is already a member), then the node itself.
#include <expected>
#include <string_view>

#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tandel/base.hpp"
#include "tandel/cluster/command.hpp"
#include "tandel/cluster/events.hpp"
#include "tandel/config.hpp"
#include "tandel/node.hpp"
#include "tandel/rest/client.hpp"
#include "tandel/rpc_tap.hpp"

namespace tandel::init {

enum class ErrorKind {
  Api,        // "unexpected rest api error" (the REST client's error as source)
  Discovery,  // "cannot get cluster map" (the DiscoveryError as source)
  Start,      // "cannot start listener node" (why the join answer cannot start one, as source)
};
using Error = ::base::Error<ErrorKind>;
// "Error :: Api", "Error :: Discovery", "Error :: Start"
std::string_view description(ErrorKind kind) noexcept;

struct Joined {
  base::NodeId id = 0;  // this node's id in the cluster
  cluster::controller::ClusterCtl ctl;
  rest::client::ApiClient client;  // holds the map the join ended with
  rt::mpsc::Receiver<cluster::events::Event> events;
  rpc::TapReceiver tap;
  bool found = false;  // true: this address was already a member
};

// `role` is sent only when registering. `limits` bound each REST request.
rt::Task<std::expected<Joined, Error>> init_listener(config::NodeConfig config, node::NodeRole role,
                                                      rest::client::Limits limits = {});

}  // namespace tandel::init
