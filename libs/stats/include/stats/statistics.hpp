#pragma once
// The registry of live connections behind the control commands Clients and
// Servers: one actor task owns a map of clients and a map of backend
// statuses and changes them only on commands from its unbounded channel.
//
//   stats::Statistics statistics;
//   auto clients = statistics.clients();      // for the listener
//   auto backends = statistics.backends();    // for the pool
//   auto snapshot = statistics.snapshots();   // for the control server
//   auto actor = rt::spawn(stats::Statistics::run(std::move(statistics)));
//
//   auto reg = co_await backends.register_backend(BackendStatus::establishing(addr));
//   reg->set_status(BackendStatus::waiting(peer));   // never waits
//   // dropping `reg` unregisters the backend
//
// Handles and registrations are cheap to move and usable from any task and
// thread. Registrations unregister when dropped, without waiting; if the
// actor is gone that does nothing. A client's registration and unregistration
// are not commands of their own (see `ClientChanges`).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "connection/connection.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "stats/backend_status.hpp"

namespace stats {

using ClientId = std::uint64_t;
using BackendId = std::uint64_t;

struct ConnectionStats {
  connection::addr::SocketAddr address;
};

enum class ErrorKind { Terminated };
using Error = base::Error<ErrorKind>;
// "Statistics backend has terminated": the actor is gone or dropped a reply.
Error terminated();

struct Command;
using CommandSender = rt::mpsc::UnboundedSender<Command>;
class ClientChanges;

using BackendsMap = std::unordered_map<BackendId, BackendStatus>;
using ClientsMap = std::unordered_map<ClientId, ConnectionStats>;

// A registered client; dropping it unregisters the client.
class ClientRegistration {
 public:
  ClientRegistration(ClientId id, CommandSender tx, std::shared_ptr<ClientChanges> changes) noexcept
      : id_(id), tx_(std::move(tx)), changes_(std::move(changes)) {}
  ClientRegistration(ClientRegistration&&) noexcept = default;
  ClientRegistration& operator=(ClientRegistration&& other) noexcept;
  ~ClientRegistration();

  ClientId id() const noexcept { return id_; }
  // Gives up the registration without unregistering (for a registration
  // whose record nobody will ever fold in).
  void forget() noexcept;

 private:
  void unregister() noexcept;
  ClientId id_;
  CommandSender tx_;
  std::shared_ptr<ClientChanges> changes_;
};

// The count of changes to the registry, which only grows: a snapshot is
// refreshed when it moved. Bumped on every take and give-back from every
// worker, so it is spread over cache lines by thread (one line written by
// all workers would be a point they queue at); read as the sum, which grows
// with every bump that came before the read.
class ChangeCounter {
 public:
  void bump() noexcept;
  std::uint64_t read() const noexcept;

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> count{0};
  };
  std::array<Shard, kShards> shards_;
};

// The clients that joined and left since the actor last looked, in one
// list under a short lock. A client joins and leaves here, counting a change
// each time, instead of sending a command and waiting for an answer, which
// would wake the actor's worker twice per connection. Ids are handed out
// here, under the lock, from 0 upwards in the order of registration.
// The actor takes both lists at once before each command it handles and
// applies the joins before the leaves: a client's leave always comes after
// its join, so one that joined and left before the actor looked is neither
// shown nor left behind. A snapshot is asked for by a command too, once the
// count moved, so it shows exactly the clients live when it was asked for.
// A client that finds `kNudgeAt` changes waiting sends a command after all,
// so that changes made while no command comes wait here in bounded numbers.
class ClientChanges {
 public:
  static constexpr std::size_t kNudgeAt = 64;

  struct Join {
    ClientId id;
    ConnectionStats stats;
  };
  struct Joined {
    ClientId id;
    std::size_t waiting;  // changes waiting, this join included
  };

  explicit ClientChanges(std::shared_ptr<ChangeCounter> changes) noexcept : changes_(std::move(changes)) {}

  // Takes the next id for a client with `stats` and counts the change.
  Joined join(ConnectionStats stats);
  // Records that `id` left and counts the change; the changes waiting now.
  std::size_t leave(ClientId id);
  // Moves the waiting joins and leaves into `joins` and `leaves`, which must
  // be empty.
  void take(std::vector<Join>& joins, std::vector<ClientId>& leaves);
  // Forgets the waiting changes (nobody will take them: the actor is gone).
  void clear() noexcept;

 private:
  const std::shared_ptr<ChangeCounter> changes_;
  std::mutex mutex_;
  ClientId next_id_ = 0;
  std::vector<Join> joins_;
  std::vector<ClientId> leaves_;
};

// The kind of a registered backend's status, shared by its registration and
// the actor's record: a change of kind at the registered address is stored
// here (and counted in the actor's change counter) instead of being sent, so
// that a take/give-back cycle sends nothing; the actor reads it when it makes
// a snapshot, which therefore reads as if every change had been sent.
struct LiveStatus {
  LiveStatus(BackendStatus::Kind kind, connection::addr::SocketAddr address,
             std::shared_ptr<ChangeCounter> changes) noexcept
      : kind(static_cast<std::uint32_t>(kind)), address(std::move(address)), changes(std::move(changes)) {}
  std::atomic<std::uint32_t> kind;
  // Set once a status with another address or an Error went by message: the
  // record the actor keeps is the one to read from then on.
  std::atomic<bool> detached{false};
  const connection::addr::SocketAddr address;
  const std::shared_ptr<ChangeCounter> changes;
};

// A registered backend; dropping it unregisters the backend.
class BackendRegistration {
 public:
  BackendRegistration(BackendId id, CommandSender tx) noexcept : id_(id), tx_(std::move(tx)) {}
  // As the actor makes it: status changes of kind go through `live`.
  BackendRegistration(BackendId id, CommandSender tx, std::shared_ptr<LiveStatus> live) noexcept
      : id_(id), tx_(std::move(tx)), live_(std::move(live)) {}
  BackendRegistration(BackendRegistration&& other) noexcept
      : id_(other.id_),
        tx_(std::move(other.tx_)),
        live_(std::move(other.live_)),
        last_kind_(other.last_kind_.load(std::memory_order_relaxed)) {}
  BackendRegistration& operator=(BackendRegistration&& other) noexcept;
  ~BackendRegistration();

  BackendId id() const noexcept { return id_; }
  // Replaces the backend's status without waiting. When the actor is gone it
  // logs "Unable to change status of a backend." and returns. A status of the
  // kind last sent is not sent again: a backend's address never changes, so
  // the actor's record would not change either. A change of kind at the
  // registered address is stored in the shared `LiveStatus` and sends
  // nothing.
  void set_status(BackendStatus status) const;
  // The same for a status without an error text, built only when it must be
  // sent.
  void set_status(BackendStatus::Kind kind, const connection::addr::SocketAddr& address) const;
  void forget() noexcept;

 private:
  void unregister() noexcept;
  BackendId id_;
  // Sending never changes the registration; set_status is a shared operation.
  mutable CommandSender tx_;
  std::shared_ptr<LiveStatus> live_;
  mutable std::atomic<int> last_kind_{-1};  // kind of the last status sent
};

struct SnapshotData {
  BackendsMap backends;
  ClientsMap clients;
};

// The actor's commands; handled one at a time, in the order each sender sent them.
struct Command {
  // Only the nudge of `ClientChanges`: the actor folds the waiting client
  // changes before every command.
  struct FoldClients {};
  struct RegisterBackend {
    BackendStatus status;
    rt::oneshot::Sender<BackendRegistration> reply;
  };
  struct SetBackendStatus {
    BackendId id;
    BackendStatus status;
  };
  struct UnregisterBackend {
    BackendId id;
  };
  struct TakeSnapshot {
    rt::oneshot::Sender<SnapshotData> reply;
  };

  std::variant<FoldClients, RegisterBackend, SetBackendStatus, UnregisterBackend, TakeSnapshot> value;
};

// An accepted client's connection with its registration. Dropping it
// closes the connection, then unregisters the client.
struct ClientConnection {
  ClientRegistration registration;
  connection::Connection connection;
};

class ClientsManager {
 public:
  ClientsManager(CommandSender tx, std::shared_ptr<ClientChanges> changes) noexcept
      : tx_(std::move(tx)), changes_(std::move(changes)) {}

  // Registers an accepted client under its peer address. Terminated when the
  // actor is gone; the connection is then closed.
  rt::Task<std::expected<ClientConnection, Error>> wrap(connection::Connection connection) const;

  // Registers a client with its peer address; never waits for the actor.
  // Terminated when the actor is gone.
  rt::Task<std::expected<ClientRegistration, Error>> register_client(ConnectionStats stats) const;

 private:
  std::expected<ClientRegistration, Error> join(ConnectionStats stats) const;

  // Sending never changes the sender; registering is a shared operation.
  mutable CommandSender tx_;
  std::shared_ptr<ClientChanges> changes_;
};

class BackendsManager {
 public:
  explicit BackendsManager(CommandSender tx) noexcept : tx_(std::move(tx)) {}

  // Registers a backend with its first status and waits for the actor's
  // answer; Terminated when the actor is gone.
  rt::Task<std::expected<BackendRegistration, Error>> register_backend(BackendStatus status) const;

 private:
  CommandSender tx_;
};

// The control server's cached copy of both maps. `update` asks the actor for
// fresh copies only when the change counter moved since the last refresh.
// Copies of a Snapshot are refreshed independently.
class Snapshot {
 public:
  using Clock = std::chrono::steady_clock;

  Snapshot(SnapshotData data, CommandSender tx, std::shared_ptr<const ChangeCounter> changes,
           std::uint64_t version) noexcept
      : data_(std::move(data)), tx_(std::move(tx)), changes_(std::move(changes)), version_(version),
        refreshed_at_(Clock::now()) {}

  // Never fails: when the actor is gone it logs
  // "Statistics update failed: Statistics backend has terminated" and keeps
  // the old copies.
  rt::Task<void> update();

  // In no particular order.
  std::vector<connection::addr::SocketAddr> clients() const;
  std::vector<BackendStatus> backends() const;

  // The change counter value the copies were taken at, and when.
  std::uint64_t version() const noexcept { return version_; }
  Clock::time_point refreshed_at() const noexcept { return refreshed_at_; }

 private:
  SnapshotData data_;
  CommandSender tx_;
  std::shared_ptr<const ChangeCounter> changes_;
  std::uint64_t version_;
  Clock::time_point refreshed_at_;
};

// The actor's state before it runs. Take the handles and the snapshot first,
// then hand the state to `run`.
class Statistics {
 public:
  Statistics();
  Statistics(Statistics&&) noexcept = default;
  Statistics& operator=(Statistics&&) noexcept = default;

  ClientsManager clients() const { return ClientsManager(tx_, client_changes_); }
  BackendsManager backends() const { return BackendsManager(tx_); }
  Snapshot snapshots() const;

  // The actor. Keeps a sender of its own, so it serves until the task is
  // aborted or the runtime ends; should the channel ever close it ends normally.
  static rt::Task<void> run(Statistics self);

 private:
  BackendsMap backends_;
  ClientsMap clients_;
  std::shared_ptr<ChangeCounter> changes_;
  std::shared_ptr<ClientChanges> client_changes_;
  rt::mpsc::Receiver<Command> rx_;
  CommandSender tx_;
};

}  // namespace stats
