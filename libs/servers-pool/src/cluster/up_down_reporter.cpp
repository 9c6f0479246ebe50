/*
 * Carries server up and down reports over an unbounded queue to a single receiver; reporting does
 * not wait, and a report that cannot be sent is logged and dropped.
 */
#include "servers_pool/cluster/up_down_reporter.hpp"

#include "base/log.hpp"

namespace servers_pool::cluster::up_down_reporter {

std::pair<UpDownReporter, rt::mpsc::Receiver<ServerState>> UpDownReporter::channel() {
  auto [tx, rx] = rt::mpsc::unbounded<ServerState>();
  return {UpDownReporter(std::move(tx)), std::move(rx)};
}

void UpDownReporter::report(const server::server_address::ServerAddress& address, bool down) {
  auto sent = tx_.send(ServerState{address, down});
  if (!sent) LOG_WARN("servers_pool::cluster::up_down_reporter", "Can't update server state {}", sent.error().what());
}

}  // namespace servers_pool::cluster::up_down_reporter
