#pragma once
// The watched up/down status of a primary.
//
// One task owns the sending side of a `ServerStatus` watch and sets it (the
// Patroni down detector, the in-house cluster's events task); the facade owns
// the `DownReceiver`, which remembers the primary the pool was given and
// tells when that primary is no longer up.
//
// Both waits are select sources as well as tasks, so that the facade's event
// wait can be abandoned at any moment: a wait that completes changes the
// receiver inside one `poll` and never leaves its node linked in the watch,
// so the receiver may be dropped right after it reported.
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "rt/watch.hpp"
#include "servers_pool/server/server_address.hpp"

namespace servers_pool::cluster::down_receiver {

class ServerStatus {
 public:
  using ServerAddress = server::server_address::ServerAddress;

  static ServerStatus up(ServerAddress address) { return ServerStatus(std::move(address)); }
  static ServerStatus down() { return ServerStatus(std::nullopt); }

  bool is_up() const noexcept { return address_.has_value(); }
  // The primary that is up; none when down.
  const std::optional<ServerAddress>& address() const noexcept { return address_; }
  // "Up(<address debug>)" or "Down".
  std::string debug() const;

  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;

 private:
  explicit ServerStatus(std::optional<ServerAddress> address) : address_(std::move(address)) {}
  std::optional<ServerAddress> address_;
};

using StatusSender = rt::watch::Sender<ServerStatus>;
using StatusReceiver = rt::watch::Receiver<ServerStatus>;

// The status sender is gone: nobody will ever report this primary again.
struct SenderGone {};

class DownReceiver {
 public:
  using ServerAddress = server::server_address::ServerAddress;

  DownReceiver(std::optional<ServerAddress> master, StatusReceiver status)
      : master_(std::move(master)), status_(std::move(status)) {}
  DownReceiver(DownReceiver&&) noexcept = default;
  DownReceiver& operator=(DownReceiver&&) noexcept = default;

  // The primary this receiver watches; none once it was reported down.
  const std::optional<ServerAddress>& master() const noexcept { return master_; }

  // Succeeds when the remembered primary is down: the status is Down, or Up
  // with another address (the current value counts, not only later
  // changes). Forgets the primary then, so that every later call succeeds at
  // once. Fails when the sender is gone first.
  rt::Task<std::expected<void, SenderGone>> wait_down();
  // The primary as soon as the status is Up (remembered from then on); fails
  // when the sender is gone while the status is not Up.
  rt::Task<std::expected<ServerAddress, SenderGone>> wait_up();

  struct WaitDownSource {
    using result_type = std::expected<void, SenderGone>;
    DownReceiver* r;
    std::optional<result_type> poll(rt::detail::WaitNode& node);
    bool arm(rt::detail::WaitNode& node) { return r->status_.changed_source().arm(node); }
    void disarm(rt::detail::WaitNode& node) noexcept { r->status_.changed_source().disarm(node); }
  };
  WaitDownSource wait_down_source() noexcept { return {this}; }

  struct WaitUpSource {
    using result_type = std::expected<ServerAddress, SenderGone>;
    DownReceiver* r;
    std::optional<result_type> poll(rt::detail::WaitNode& node);
    bool arm(rt::detail::WaitNode& node) { return r->status_.changed_source().arm(node); }
    void disarm(rt::detail::WaitNode& node) noexcept { r->status_.changed_source().disarm(node); }
  };
  WaitUpSource wait_up_source() noexcept { return {this}; }

 private:
  std::optional<ServerAddress> master_;
  StatusReceiver status_;
};

}  // namespace servers_pool::cluster::down_receiver
