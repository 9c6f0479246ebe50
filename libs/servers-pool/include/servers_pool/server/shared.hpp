#pragma once
// The state of one server instance that its background tasks touch too: the
// idle backends, the connection attempts under way with the handles that
// abort them, the backends given away to client tasks with the handles that
// abort those tasks, the count of backends out for a heart-beat check, and
// the flag that ends the heart-beat task.
//
// Held under shared ownership by the instance, its heart-beat task and its
// connection tasks. The idle queue and the given-away books share one lock
// (a take and a give-back change both at once), the attempts have their own;
// each is held for a few steps and never across a wait. Lock order:
// attempts before the idle queue and books (active_connections). Clients on
// every worker take the queue's lock for each take and give-back (see
// `pool::fast_path`): it spins a moment before it sleeps.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/ring_queue.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "servers_pool/futures_util/abort.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/slot.hpp"
#include "servers_pool/server/detail/seeded_hash.hpp"
#include "servers_pool/server/detail/short_mutex.hpp"

namespace servers_pool::server::shared {

using backend::Backend;
using backend::BackendId;
using Clock = std::chrono::steady_clock;

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  // A backend handed to a client by `give_away`, with the number of backends
  // given away after it.
  struct GivenAway {
    Backend backend;
    std::size_t given_away;
  };

  // Room for `capacity` entries in each collection; starts the heart-beat
  // task (detached, on the current runtime) with `heart_beat_interval`.
  // `slot_freed` (may be null) is notified whenever a counted backend or
  // attempt of this instance goes for good (see `Slot`), and whenever a
  // heart-beat check ends (its backend is idle again or closed). `put_tx`
  // (the pool manager's give-back channel; may be absent) takes a checked
  // backend whose server reported a setting during the check, so that the
  // manager learns of it.
  static std::shared_ptr<Shared> create(std::size_t capacity, Clock::duration heart_beat_interval,
                                        std::shared_ptr<rt::Notify> slot_freed = nullptr,
                                        std::optional<pool::PutSender> put_tx = std::nullopt);
  // The same without a heart-beat task, for code that drives the state alone.
  static std::shared_ptr<Shared> create_without_heart_beat(std::size_t capacity,
                                                           std::shared_ptr<rt::Notify> slot_freed = nullptr);

  explicit Shared(std::size_t capacity, std::shared_ptr<rt::Notify> slot_freed = nullptr,
                  std::optional<pool::PutSender> put_tx = std::nullopt);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Attempts + idle + given away + under check + travelling. A backend is
  // counted from the start of its attempt until its socket is closed: the
  // places between the collections are held by `Slot`s. The attempts are
  // read on their own, the rest under the queue's lock (see
  // `settled_count`); a backend moving meanwhile may be counted twice, never
  // missed.
  std::size_t connections_count() const;
  // Idle + given away + under check + travelling: the backends that exist,
  // read under the queue's lock.
  std::size_t settled_count() const;
  // Attempts + given away + under check (idle ones do not count), read with
  // the attempts and the queue locked together.
  std::size_t active_connections() const;

  std::size_t idle_count() const;
  std::size_t given_away_count() const;
  std::size_t attempts_count() const;
  std::size_t checking() const noexcept { return checking_.load(std::memory_order_acquire); }
  // Backends out of every collection, each held by a `Slot`.
  std::size_t travelling() const noexcept { return travelling_.load(std::memory_order_acquire); }

  // Closes every idle backend and aborts every attempt; given-away backends
  // stay with their clients. Logs nothing.
  void disable();
  // Closes every idle backend ("Dropping {}"), aborts every attempt
  // ("Aborting connection attempt ({})") and every client task holding a
  // backend of this instance ("Aborting running backend ({})").
  void close_all();

  // Takes the backend idle longest out of the queue, with a travelling
  // place in `self`'s count (the instance still counts it until it is
  // pooled again or closed); none when nothing is idle.
  std::optional<Backend> take_longest_idle(const std::shared_ptr<Shared>& self);

  // Records an attempt; a handle already stored under `id` is released
  // without aborting.
  void insert_abort(BackendId id, futures_util::abort::AbortHandle handle);
  // True when nothing was stored under `id` (the attempt was aborted in the
  // meantime); otherwise the handle is released without aborting.
  bool remove_abort(BackendId id);
  // The number of backends still given away after removing `id` (its client
  // handle is released, not used).
  std::size_t remove_from_given_away(BackendId id);

  // Appends a backend to the idle queue with status Waiting. With
  // `taken_in` (the queue's generation when the backend was given away), a
  // backend whose queue was swept since is closed instead: the sweep ended
  // the era it belongs to (a disabled or terminated instance, or one that
  // moved to another server).
  void return_back(Backend&& backend, std::optional<std::uint64_t> taken_in = std::nullopt);

  // A client's give-back of a backend that goes straight back to the idle
  // queue: it leaves the given-away books and joins the back of the queue in
  // one step, under both locks, so that no count can miss it and no place is
  // held for it meanwhile. The caller has set its status and expiration.
  // With `taken_in` as in `return_back`: a backend whose queue was swept
  // since is closed ("Dropping {}"), counted until then. Returns the number
  // of backends still given away.
  std::size_t return_from_client(Backend&& backend, std::uint64_t taken_in);

  // Bumped by every sweep of the idle queue (`disable`, `close_all`).
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // The take: the backend idle longest, recorded as given away to `client`
  // (a handle already stored under its id is released) with the queue's
  // generation in `Backend::taken_in`. The handle comes back when no backend
  // is idle.
  std::expected<GivenAway, rt::AbortHandle> give_away(rt::AbortHandle client);
  // The same take straight into `into` (empty before), with status Active:
  // the number of backends given away, none when no backend is idle (`into`
  // stays empty). The backend is moved once, from the queue to its holder.
  // A backend that the server ended while it sat idle (its socket holds the
  // end of the stream or an error, see `Backend::ended_while_idle`) is never
  // handed out: it is closed ("Dropping {}: the server closed it while it
  // was idle"), without a reset or a down report, and the next one is taken.
  std::optional<std::size_t> give_away_into(const rt::AbortHandle& client, std::optional<Backend>& into);

  // Ends the heart-beat task at the start of its next pass; once set, it
  // stays set.
  void terminate() noexcept { terminated_.store(true, std::memory_order_release); }
  bool terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

  // The heart-beat task: checks every backend idle for at least one
  // interval, oldest first, with "SELECT true"; puts live ones back at the
  // back of the queue (one whose server reported a setting during the check
  // through the pool manager, when there is a `put_tx`), releases dead and
  // too old ones and reports the server up or down with each check.
  static rt::Task<void> heart_beat_loop(std::shared_ptr<Shared> shared, Clock::duration interval);

 private:
  friend class Slot;
  // A counted backend went for good, or one came back from a check: the pool
  // manager hears of it (takes may wait for that place or that backend).
  void slot_freed() noexcept;

  using GivenAwayMap = detail::OrderedMap<BackendId, rt::AbortHandle>;
  using AttemptsMap = detail::OrderedMap<BackendId, futures_util::abort::AbortHandle>;

  // A backend of a take that the server ended while it was idle leaves the
  // books and closes, counted until then.
  void drop_ended(Backend&& backend);

  // For the heart-beat: when the front backend became idle (none when the
  // queue is empty).
  std::optional<Clock::time_point> front_idle_since() const;
  // A backend out of the queue for a check, with the queue's generation
  // when it left.
  struct Checked {
    Backend backend;
    std::uint64_t generation;
  };

  // For the heart-beat: the front backend, counted in `checking` from the
  // same moment on.
  std::optional<Checked> pop_for_check();
  // For the heart-beat: a backend that passed its check goes back to the
  // queue, unless the queue was closed (or the instance moved to another
  // server) while it was out; then it is closed. True when queued.
  bool return_checked(Checked checked);
  void check_done() noexcept { checking_.fetch_sub(1, std::memory_order_acq_rel); }

  const std::size_t capacity_;
  // What takes and give-backs touch, together and apart from the rest.
  // Guards `idle_` and `given_away_`.
  alignas(64) mutable detail::ShortMutex mu_;
  // Written under `mu_`: bumped by every sweep of the idle queue, so
  // that a backend out for a check, or given away, during a sweep is not
  // queued again.
  std::atomic<std::uint64_t> generation_{0};
  base::RingQueue<Backend> idle_;
  GivenAwayMap given_away_;
  alignas(64) mutable std::mutex attempts_mu_;
  AttemptsMap attempts_;
  std::atomic<std::size_t> checking_{0};
  std::atomic<std::size_t> travelling_{0};
  std::atomic<bool> terminated_{false};
  const std::shared_ptr<rt::Notify> slot_freed_;
  // Sent on by the heart-beat task alone.
  std::optional<pool::PutSender> put_tx_;
};

}  // namespace servers_pool::server::shared
