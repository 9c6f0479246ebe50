#pragma once
// The way past the pool manager for the common case of a client transaction:
// a take that finds an idle backend of its server's primary, and the
// give-back of a backend that needs nothing but to go back to the idle
// queue. Both sides work on the instance's shared state directly, on the
// client's own thread, so that neither wakes the manager task (with several
// workers each hop to the manager is a cross-thread wake-up, and at one
// worker the round trip through it costs more than the rest of a short
// transaction).
//
// The manager stays the one owner of the servers: it publishes what clients
// may use as an immutable snapshot (one `Route` per server), swapped whenever
// its servers change, and per server a few atomics only it writes (the
// primary's down flag, the takes it keeps waiting, the current route's
// version). Whatever a route cannot decide — a replica, a reset, a cancel,
// an expired or broken backend, a server that a reload or switch-over
// changed, takes waiting in the manager — goes through the manager as before.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "metrics_collector/helper.hpp"
#include "rt/notify.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/reported_parameters.hpp"
#include "servers_pool/server/server_address.hpp"
#include "servers_pool/server/server_id.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool::pool::fast_path {

using Clock = std::chrono::steady_clock;

// A server by user name and database, found without building a string.
struct UserDb {
  std::string user;
  std::string database;
};
struct UserDbView {
  std::string_view user;
  std::string_view database;
};
struct UserDbHash {
  using is_transparent = void;
  std::size_t operator()(UserDbView k) const noexcept;
  std::size_t operator()(const UserDb& k) const noexcept { return (*this)(UserDbView{k.user, k.database}); }
};
struct UserDbEq {
  using is_transparent = void;
  static UserDbView view(const UserDb& k) noexcept { return {k.user, k.database}; }
  static UserDbView view(UserDbView k) noexcept { return k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a).user == view(b).user && view(a).database == view(b).database;
  }
};

// One server's live flags, written by the pool manager alone and read by
// clients. Lives as long as the server and any route of it.
struct ServerState {
  // Takes of this server the manager keeps waiting, plus one while the
  // manager tries to serve a take from the idle queue. Raised before that
  // try (sequentially consistent), so that a give-back that pushed to the
  // idle queue and then reads zero knows the manager's try saw its backend.
  std::atomic<std::size_t> waiting{0};
  // The primary instance is reported down: it serves no take.
  std::atomic<bool> master_down{false};
  // The version of the server's current route; bumped before anything a
  // route names changes (switch-over, reload, shutdown), and for good when
  // the server is retired.
  std::atomic<std::uint64_t> version{0};
  // What the server's clients are told at login: the values a fresh session
  // of this user and database has (its database's and role's own settings
  // included), null until a backend of it has logged in. Kept per server,
  // never pooler-wide: one pair's encoding or standard_conforming_strings
  // told to another's clients makes them write in the wrong form.
  std::atomic<server::reported_parameters::SharedReportedParameters> reported;
  // Set by a switch-over that cleared `reported` while a login to the new
  // primary is under way to tell them again; cleared once it has, or when
  // no login is under way any more. A client's login that finds no values
  // waits for them while this is set, and only then.
  std::atomic<bool> values_coming{false};
  // Rung for every waiter when `reported` is stored or `values_coming`
  // cleared.
  rt::Notify told;
};

// What a client needs to take from and give back to one server's primary
// instance. Immutable; valid while its version is the server's.
struct Route {
  server::server_id::ServerId server;
  std::uint64_t version;
  std::shared_ptr<ServerState> state;
  std::shared_ptr<server::shared::Shared> shared;
  server::server_address::ServerAddress address;
  metrics_collector::helper::Gauge in_use;
  Clock::duration inactive_timeout;
  PutSender put_tx;
  // The manager's wake-up for freed places: a give-back that finds a take
  // waiting after it pushed its backend rings it.
  std::shared_ptr<rt::Notify> slot_freed;

  bool current() const noexcept { return state->version.load(std::memory_order_acquire) == version; }
};

struct Snapshot {
  std::unordered_map<UserDb, std::shared_ptr<const Route>, UserDbHash, UserDbEq> routes;
  // The cluster back end never sends a statement to a replica (only the
  // in-house one keeps a read-only statement set).
  bool statements_to_master = true;
};

// The manager's published snapshot. Readers keep a copy and look at the
// version, one atomic load, before each use; they take the lock only when it
// moved.
class Index {
 public:
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  std::pair<std::shared_ptr<const Snapshot>, std::uint64_t> load() const {
    std::lock_guard lock(mu_);
    return {current_, version_.load(std::memory_order_relaxed)};
  }
  void publish(std::shared_ptr<const Snapshot> snapshot) {
    std::shared_ptr<const Snapshot> old;
    std::lock_guard lock(mu_);
    old = std::exchange(current_, std::move(snapshot));
    version_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;
  // 0 until the first snapshot.
  std::atomic<std::uint64_t> version_{0};
};

// The give-back without the manager, when `route` decides it: a usable
// backend of the route's primary that has not expired, with no take waiting
// for its server and nothing changed since it was taken. True when it took
// the backend (it is then moved from); false leaves it untouched for a `Put`.
bool give_back(const Route& route, server::backend::Backend& backend);

}  // namespace servers_pool::pool::fast_path
