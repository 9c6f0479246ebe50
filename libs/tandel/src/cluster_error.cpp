/*
 * Builds the cluster's Error values and their texts. One table maps each kind to a message and a
 * fixed description; error copies the message from it, while the helpers for a particular log,
 * node or address format their own text with the value in it. Both ways set the same kinds, so
 * callers can branch on the kind and need not parse the text.
 */
#include <fmt/format.h>

#include "tandel/cluster/error.hpp"

namespace tandel::cluster::internal {
namespace {

// Both views point at string literals, so a Names value may be copied and kept freely.
struct Names {
  std::string_view text;
  std::string_view description;
};

// The switch has no default, which lets a compiler that warns about unhandled enumerators point at
// a newly added kind.
Names names(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::UdpConfig: return {"udp configuration error", "Error :: UdpConfig"};
    case ErrorKind::UdpSend: return {"udp error, while sending", "Error :: UdpSend"};
    case ErrorKind::UdpReceive: return {"udp error, while receiving", "Error :: UdpReceive"};
    case ErrorKind::UpdateAppliedIndex: return {"error while updating applied index", "Error :: UpdateAppliedIndex"};
    case ErrorKind::PushLog: return {"error while pushing log to state", "Error :: PushLog"};
    case ErrorKind::ApplyLog: return {"error while applying log", "Error :: ApplyLog"};
    case ErrorKind::MissingPayload: return {"missing payload error", "Error :: MissingPayload"};
    case ErrorKind::NotLeader: return {"node is not leader", "Error :: NotLeader"};
    case ErrorKind::NodeNotInCluster: return {"node not in cluster", "Error :: NodeNotInCluster"};
    case ErrorKind::NodeInCluster: return {"node already in cluster", "Error :: NodeInCluster"};
    case ErrorKind::IpInCluster: return {"node with ip already in cluster", "Error :: IpInCluster"};
    case ErrorKind::RemoveLeader: return {"trying to remove leader", "Error :: RemoveLeader"};
    case ErrorKind::VarelDownLeader: return {"trying to varel-down leader", "Error :: VarelDownLeader"};
    case ErrorKind::NotVarel: return {"node is not varel", "Error :: NotVarel"};
    case ErrorKind::VarelReadyRequired: return {"varel ready node required", "Error :: VarelReadyRequired"};
    case ErrorKind::AlreadyLeader: return {"our node is leader already", "Error :: AlreadyLeader"};
    case ErrorKind::MissingLeader: return {"cannot set leader to missing node", "Error :: MissingLeader"};
    case ErrorKind::Stopped: return {"node is stopped", "Error :: Stopped"};
    case ErrorKind::NotCommitted: return {"log is not commited", "Error :: NotCommitted"};
  }
  // Reached only for a value outside the listed kinds; it keeps the function from running off its
  // end.
  return {"error", "Error"};
}

}  // namespace

// The view is copied into an owned string, and source carries the underlying cause, such as the
// refusal from state.push_log.
Error error(ErrorKind kind, ::base::Source source) { return Error(kind, std::string(names(kind).text), std::move(source)); }
Error apply_log(base::LogIndex index) {
  return Error(ErrorKind::ApplyLog, fmt::format("error while applying log(#{}) to state", index));
}
Error missing_payload(base::LogIndex index, base::Term term) {
  return Error(ErrorKind::MissingPayload, fmt::format("missing payload error (log index: {}, term: {})", index, term));
}
Error node_not_in_cluster(base::NodeId id) {
  return Error(ErrorKind::NodeNotInCluster, fmt::format("node@{} not in cluster", id));
}
Error node_in_cluster(base::NodeId id) {
  return Error(ErrorKind::NodeInCluster, fmt::format("node@{} already in cluster", id));
}
Error ip_in_cluster(const IpAddr& ip) {
  return Error(ErrorKind::IpInCluster, fmt::format("node with ip {} already in cluster", ip.to_string()));
}
// Returns a view of a literal, so nothing is allocated and the result stays valid for the whole
// run.
std::string_view description(ErrorKind kind) noexcept { return names(kind).description; }

}  // namespace tandel::cluster::internal
