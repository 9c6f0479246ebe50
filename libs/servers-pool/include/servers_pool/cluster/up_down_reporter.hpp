#pragma once
// Up/down reports about database servers, from connection attempts and
// established backends to the pool manager, which applies them to the
// matching primary or replica instance.
//
// The reporter is the sending side of one unbounded channel: it is cloned
// into every connection attempt and every backend, and a report never waits.
// When the pool manager is gone the report is dropped with a warning and the
// caller goes on.
#include <utility>

#include "rt/mpsc.hpp"
#include "servers_pool/server/server_address.hpp"

namespace servers_pool::cluster::up_down_reporter {

struct ServerState {
  // A copy of the address the backend or attempt was made for.
  server::server_address::ServerAddress address;
  // True reports the server down, false up.
  bool down = false;
};

class UpDownReporter {
 public:
  explicit UpDownReporter(rt::mpsc::UnboundedSender<ServerState> tx) : tx_(std::move(tx)) {}

  // A new channel: the reporter and the pool manager's receiving side.
  static std::pair<UpDownReporter, rt::mpsc::Receiver<ServerState>> channel();

  // Puts one report on the channel; on a closed channel logs WARN
  // "Can't update server state channel closed" (target
  // servers_pool::cluster::up_down_reporter) and returns.
  void report(const server::server_address::ServerAddress& address, bool down);
  void up(const server::server_address::ServerAddress& address) { report(address, false); }
  void down(const server::server_address::ServerAddress& address) { report(address, true); }

  bool same_channel(const UpDownReporter& other) const noexcept { return tx_.same_channel(other.tx_); }

 private:
  rt::mpsc::UnboundedSender<ServerState> tx_;
};

}  // namespace servers_pool::cluster::up_down_reporter
