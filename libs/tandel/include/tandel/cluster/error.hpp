#pragma once
// The listener node's errors, as command replies and log lines show them.
#include <string_view>

#include "base/error.hpp"
#include "tandel/base.hpp"
#include "tandel/ip_addr.hpp"

namespace tandel::cluster::internal {

enum class ErrorKind {
  UdpConfig,           // "udp configuration error"
  UdpSend,             // "udp error, while sending"
  UdpReceive,          // "udp error, while receiving"
  UpdateAppliedIndex,  // "error while updating applied index"
  PushLog,             // "error while pushing log to state"
  ApplyLog,            // "error while applying log(#{}) to state"
  MissingPayload,      // "missing payload error (log index: {}, term: {})"
  NotLeader,           // "node is not leader"
  NodeNotInCluster,    // "node@{} not in cluster"
  NodeInCluster,       // "node@{} already in cluster"
  IpInCluster,         // "node with ip {} already in cluster"
  RemoveLeader,        // "trying to remove leader"
  VarelDownLeader,     // "trying to varel-down leader"
  NotVarel,            // "node is not varel"
  VarelReadyRequired,  // "varel ready node required"
  AlreadyLeader,       // "our node is leader already"
  MissingLeader,       // "cannot set leader to missing node"
  Stopped,             // "node is stopped"
  NotCommitted,        // "log is not commited"
};
using Error = ::base::Error<ErrorKind>;

// The fixed texts; the variants with data take it here.
Error error(ErrorKind kind, ::base::Source source = nullptr);
Error apply_log(base::LogIndex index);
Error missing_payload(base::LogIndex index, base::Term term);
Error node_not_in_cluster(base::NodeId id);
Error node_in_cluster(base::NodeId id);
Error ip_in_cluster(const IpAddr& ip);
// "Error :: IpInCluster"
std::string_view description(ErrorKind kind) noexcept;

}  // namespace tandel::cluster::internal
