/*
 * Builds the client's errors: each function pairs an ErrorKind with a fixed or formatted message,
 * and all but the version mismatch attach the lower-level cause as the error's source.
 */
#include "ipc_spsc/client.hpp"

#include <fmt/format.h>

#include "ipc_spsc/protocol.hpp"

namespace ipc_spsc::client {

Error domain_socket(const base::Source& cause) {
  return Error(ErrorKind::DomainSocket, "Domain socket initialization error", cause);
}
Error hello(const base::Source& cause) {
  return Error(ErrorKind::Hello, "Unable to send a `Hello` message to the server", cause);
}
Error reply(const base::Source& cause) {
  return Error(ErrorKind::Reply, "Unable to receive a reply from the server", cause);
}
// Carries no source, because no system call or decoder failed; both version numbers go into the
// message instead, as in "server version is 3, ours is 2".
Error version_mismatch(std::uint64_t supported_version) {
  return Error(ErrorKind::VersionMismatch, fmt::format("Protocol mismatch: server version is {}, ours is {}",
                                                       supported_version, protocol::kProtocolVersion));
}
Error open_producer(std::string_view name, const base::Source& cause) {
  return Error(ErrorKind::OpenProducer, fmt::format("Unable to open a producer at {}", name), cause);
}
Error send_user_message(const base::Source& cause) {
  return Error(ErrorKind::SendUserMessage, "Unable to send user-defined message", cause);
}

}  // namespace ipc_spsc::client
