#pragma once
// The pool handle of client sessions and of the accept task: senders to the
// one pool-manager task and two values the manager publishes. Cloned once
// per client; every clone reaches the same manager.
//
// The take channel is bounded (10 takes): it is the only place, besides the
// answer itself, where a session waits on the manager. Give-backs and
// writable-statement reports never wait. A take that an idle backend of its
// server's primary can serve, while no take waits in the manager, passes
// the manager by (`take_idle`, see `pool::fast_path`).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "servers_pool/handler/backend_socket_handler.hpp"
#include "servers_pool/pool/fast_path.hpp"
#include "servers_pool/pool/no_backend.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/pool/take.hpp"
#include "servers_pool/statement_kind.hpp"

namespace servers_pool::handler {

// The manager is gone, or dropped the take without an answer.
struct PoolUnavailable {
  static constexpr std::string_view what() noexcept { return "the pool manager is unavailable"; }
};

using TakeError = std::variant<pool::NoBackendForUserDb, PoolUnavailable>;

// The server version text that backends report (server_version), null until
// the manager has learnt it.
using ServerVersion = server::backend::SharedCString;

// Run-time parameters the backends of a user/database pair report (at
// login, and when the server changes one) that its clients must be told as
// well (server/reported_parameters.hpp).
using ReportedParameters = server::reported_parameters::ReportedParameters;
using SharedReportedParameters = server::reported_parameters::SharedReportedParameters;

class PoolHandler {
 public:
  using TakeSender = rt::mpsc::Sender<pool::Take>;
  using WritableSender = rt::mpsc::UnboundedSender<std::int64_t>;
  using ServerVersionReceiver = rt::watch::Receiver<ServerVersion>;

  // The guards of taken backends carry the manager's own give-back sender
  // (the manager makes them), so the handle needs none.
  PoolHandler(TakeSender take_tx, ServerVersionReceiver server_version, WritableSender writable_tx)
      : take_tx_(std::move(take_tx)),
        writable_tx_(std::move(writable_tx)),
        published_(std::make_shared<Published>()),
        waiting_takes_(std::make_shared<std::atomic<std::size_t>>(0)),
        fast_(std::make_shared<pool::fast_path::Index>()),
        server_version_(std::move(server_version)) {}

  // A backend for `username` and `database`: the guard, NoBackendForUserDb,
  // or PoolUnavailable. Waits for room in the take channel and then for the
  // answer, without a limit of its own: the caller bounds it and may abandon
  // it at any point (a backend answered meanwhile goes back to the pool).
  rt::Task<std::expected<BackendSocketHandler, TakeError>> take(StatementKind kind,
                                                                server::backend::SharedCString username,
                                                                server::backend::SharedCString database,
                                                                rt::AbortHandle client);

  // A take served on the caller's thread from the idle backends of the
  // server's primary, as the manager would serve it, when the manager's
  // published routes decide it: a take the primary serves (not one the
  // cluster back end could route to a replica), the primary not reported
  // down, no take of that server waiting in the manager, and a backend
  // idle. None otherwise: the take goes to the manager (`try_take`/`take`).
  // Never waits.
  std::optional<BackendSocketHandler> take_idle(StatementKind kind, const server::backend::SharedCString& username,
                                                const server::backend::SharedCString& database,
                                                const rt::AbortHandle& client);

  // The first half of `take`, for a caller that races the answer against
  // its own signals without a task of its own: the receiver the answer
  // comes on and, when the take channel had no room, the take itself as an
  // `rt::select` source that queues it once a slot is free for it (in the
  // order such takes came; dropping it unsent gives the take up).
  // PoolUnavailable when the manager is gone.
  using TakeReceiver = rt::oneshot::Receiver<pool::TakeAnswer>;
  struct SentTake {
    TakeReceiver reply;
    std::optional<rt::mpsc::SendSource<pool::Take>> unsent;
  };
  std::expected<SentTake, PoolUnavailable> send_take(StatementKind kind, server::backend::SharedCString username,
                                                     server::backend::SharedCString database,
                                                     rt::AbortHandle client);
  // Gives the reply slot of a take sent by `send_take` back for the next
  // take, once its receive has completed (an answer, or Closed): a slot
  // whose take may still be answered must be dropped instead.
  void reuse_reply(TakeReceiver reply);

  // Whether a new client can be served; written by the manager alone.
  bool has_connections() const noexcept { return published_->has_connections.load(std::memory_order_relaxed); }
  // The same flag, for the manager.
  std::shared_ptr<std::atomic<bool>> has_connections_atomic() const {
    return std::shared_ptr<std::atomic<bool>>(published_, &published_->has_connections);
  }

  // What clients of `username` and `database` are told at login: the
  // values a fresh session of that pair has, null until one of its backends
  // has logged in (or for a pair the pool does not serve). Written by the
  // manager alone; never waits.
  SharedReportedParameters reported_parameters(std::string_view username, std::string_view database) const;
  // The same, waiting while a login under way since a switch-over owes
  // them, until they are known, that login has ended without them, or
  // `until` has passed (null then, as for a pair the pool does not serve).
  rt::Task<SharedReportedParameters> wait_reported_parameters(std::string_view username, std::string_view database,
                                                              std::chrono::steady_clock::time_point until) const;
  // Takes queued in the manager for want of a free backend (what the queue
  // gauge reports); written by the manager alone.
  std::size_t waiting_takes() const noexcept { return waiting_takes_->load(std::memory_order_relaxed); }
  std::shared_ptr<std::atomic<std::size_t>> waiting_takes_atomic() const { return waiting_takes_; }

  // The routes the manager publishes for `take_idle`; written by the manager
  // alone.
  std::shared_ptr<pool::fast_path::Index> fast_index() const { return fast_; }

  // A copy of the current value (null until known).
  ServerVersion server_version() const { return server_version_.borrow(); }

  // Never waits; lost without a word when the manager is gone.
  void report_writable_statement(std::int64_t query_id) { (void)writable_tx_.send(query_id); }

 private:
  rt::Task<std::expected<BackendSocketHandler, TakeError>> take_from_manager(StatementKind kind,
                                                                             server::backend::SharedCString username,
                                                                             server::backend::SharedCString database,
                                                                             rt::AbortHandle client);

  TakeSender take_tx_;
  WritableSender writable_tx_;
  // The values the manager publishes besides the server version; every
  // clone of the handle shares them.
  struct Published {
    std::atomic<bool> has_connections{false};
  };
  std::shared_ptr<Published> published_;
  std::shared_ptr<std::atomic<std::size_t>> waiting_takes_;
  std::shared_ptr<pool::fast_path::Index> fast_;
  ServerVersionReceiver server_version_;
  // The reply slot of the last take that ended, reused by the next one.
  // Under its own lock: one handle may serve takes of several tasks; shared
  // with the takes under way, which may end after the handle has gone. A
  // copy (or move) of the handle starts with a slot of its own.
  // Under the same lock, the handle's copy of the manager's routes with
  // their version (0: none yet).
  // Under the same lock, the route of the last take for the names it was
  // found by (held, so that no other names can take their place): guards
  // share this handle's hold of the route rather than the route's own count,
  // which every client on every worker would write.
  struct RouteHold {
    std::shared_ptr<const pool::fast_path::Route> route;
  };
  struct SpareReply {
    std::mutex mu;
    rt::oneshot::Receiver<pool::TakeAnswer> reply;
    std::uint64_t routes_version = 0;
    std::shared_ptr<const pool::fast_path::Snapshot> routes;
    server::backend::SharedCString held_user;
    server::backend::SharedCString held_database;
    std::shared_ptr<const RouteHold> held;
  };
  struct OwnSpare {
    std::shared_ptr<SpareReply> slot = std::make_shared<SpareReply>();
    OwnSpare() = default;
    OwnSpare(const OwnSpare&) : OwnSpare() {}
    OwnSpare& operator=(const OwnSpare&) noexcept { return *this; }
  };
  OwnSpare spare_;
};

}  // namespace servers_pool::handler
