#pragma once
// A taken backend in a client session's hands. Releasing the guard (or
// destroying it) is the only way a session gives a backend back: it sends a
// `Put` to the pool manager without waiting, with the reset flag the relay
// set, the cancel flag set when a request was marked running or a
// ReadyForQuery is still outstanding, the count of those, and what the
// reset must end or discard besides. A backend marked down goes back the
// same way: the manager takes it out of its instance's books and closes it,
// so that no backend is ever lost from the count of the instance that gave
// it away. When the manager has stopped taking give-backs the backend is
// closed here.
//
// A guard of a primary's backend carries the route it was taken by: a
// backend that needs no reset or cancel then goes back to the idle queue on
// the releasing thread when the route still decides it (see `fast_path`),
// without a `Put`.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "servers_pool/pool/put.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::pool::fast_path {
struct Route;
}  // namespace servers_pool::pool::fast_path

namespace servers_pool::handler {

class PoolHandler;

// Opens the guard's constructor for the handle's own take (only the handle
// can make one).
class FastTakeKey {
  friend class PoolHandler;
  FastTakeKey() = default;
};

class BackendSocketHandler {
 public:
  // A guard of the handle's own take, before the backend is moved in (see
  // `PoolHandler::take_idle`). Its give-backs that need the manager use the
  // route's sender.
  BackendSocketHandler(FastTakeKey, std::shared_ptr<const pool::fast_path::Route> route) noexcept
      : route_(std::move(route)), replica_requested_(false), replica_(false) {}

  BackendSocketHandler(server::backend::Backend&& backend, pool::PutSender put_tx, bool replica,
                       bool replica_requested,
                       std::shared_ptr<const pool::fast_path::Route> route = nullptr) noexcept
      : backend_(std::move(backend)),
        put_tx_(std::move(put_tx)),
        route_(std::move(route)),
        replica_requested_(replica_requested),
        replica_(replica) {}

  BackendSocketHandler(BackendSocketHandler&& o) noexcept
      : ready_for_query_pending(o.ready_for_query_pending),
        reset_needed(o.reset_needed),
        request_running(o.request_running),
        keep(o.keep),
        retire(o.retire),
        unsynced(o.unsynced),
        copy_in(o.copy_in),
        discard_session(o.discard_session),
        finish_requests(o.finish_requests),
        backend_(std::move(o.backend_)),
        put_tx_(std::move(o.put_tx_)),
        route_(std::move(o.route_)),
        replica_requested_(o.replica_requested_),
        replica_(o.replica_) {
    o.backend_.reset();
  }
  BackendSocketHandler& operator=(BackendSocketHandler&& o) noexcept {
    if (this != &o) {
      release();
      ready_for_query_pending = o.ready_for_query_pending;
      reset_needed = o.reset_needed;
      request_running = o.request_running;
      keep = o.keep;
      retire = o.retire;
      unsynced = o.unsynced;
      copy_in = o.copy_in;
      discard_session = o.discard_session;
      finish_requests = o.finish_requests;
      backend_ = std::move(o.backend_);
      o.backend_.reset();
      put_tx_ = std::move(o.put_tx_);
      route_ = std::move(o.route_);
      replica_requested_ = o.replica_requested_;
      replica_ = o.replica_;
    }
    return *this;
  }
  BackendSocketHandler(const BackendSocketHandler&) = delete;
  BackendSocketHandler& operator=(const BackendSocketHandler&) = delete;
  ~BackendSocketHandler() { release(); }

  // Written by the relay while it exchanges messages.
  std::uint64_t ready_for_query_pending = 0;  // ReadyForQuery messages still expected
  bool reset_needed = false;                  // roll back before reuse
  bool request_running = false;               // a request was sent whose end was not seen
  bool keep = false;                          // stays with the session; the release ignores it
  // The backend cannot be reset for another client: a message is half-way
  // through in either direction, or the session left a named prepared
  // statement on it. The release then closes its connection, and the
  // manager closes the backend without a reset and without a down report.
  bool retire = false;
  // Extended-protocol messages went out after the last Sync: the backend is
  // inside an implicit transaction that only a Sync ends, by committing it,
  // or, after an error, ignores everything up to that Sync. No reset can
  // know which; the release closes it like a retired one, unless a copy
  // waits for data (below).
  bool unsynced = false;
  // A COPY FROM STDIN waits for the client's data: the reset ends it with
  // CopyFail, whose error leaves nothing to commit, then (a copy Execute
  // started) a Sync, which is safe after that error.
  pool::CopyIn copy_in = pool::CopyIn::None;
  // The session state goes with the client (Session mode): the release
  // always goes through the reset, which discards it.
  bool discard_session = false;
  // The client said Terminate behind its last requests: as on a direct
  // connection they run to their end (the reset waits for their answers
  // within its limit) instead of being cancelled.
  bool finish_requests = false;

  // Valid until released.
  server::backend::Backend& backend() noexcept { return *backend_; }
  const server::backend::Backend& backend() const noexcept { return *backend_; }
  bool holds_backend() const noexcept { return backend_.has_value(); }
  server::backend::BackendDisplay display() const { return backend_->display(); }

  // The take was routed to replicas.
  bool replica_requested() const noexcept { return replica_requested_; }
  // The backend belongs to a replica instance.
  bool replica() const noexcept { return replica_; }

  // Gives the backend back now, as destroying the guard would. Never waits.
  void release() noexcept;

  // The backend, without giving it back: for the pool manager, which made
  // the guard and found nobody to hand it to.
  server::backend::Backend into_backend() && {
    server::backend::Backend b = std::move(*backend_);
    backend_.reset();
    return b;
  }

 private:
  friend class PoolHandler;

  std::optional<server::backend::Backend> backend_;
  // Empty when the route's is the one to use.
  pool::PutSender put_tx_;
  std::shared_ptr<const pool::fast_path::Route> route_;
  bool replica_requested_;
  bool replica_;
};

}  // namespace servers_pool::handler
