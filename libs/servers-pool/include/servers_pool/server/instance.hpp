#pragma once
// One backend address of a server: the primary's or a replica's. It keeps its
// pooled backends, connection attempts and given-away backends in a state
// shared with its heart-beat task and its connection tasks, and a gauge of
// the backends it has given away ("<name>.in_use").
//
// Only the pool manager task calls these operations, one at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>

#include "metrics_collector/helper.hpp"
#include "rt/task.hpp"
#include "servers_pool/cluster/up_down_reporter.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/server_address.hpp"
#include "servers_pool/server/server_id.hpp"
#include "servers_pool/server/settings.hpp"
#include "servers_pool/server/shared.hpp"
#include "stats/statistics.hpp"

namespace servers_pool::server::instance {

using backend::Backend;
using Clock = std::chrono::steady_clock;

// What connection attempts take from the server that asks for them. Borrowed
// for the duration of one call.
struct Companions {
  const pool::PutSender& put_tx;
  const cluster::up_down_reporter::UpDownReporter& up_down_reporter;
  const stats::BackendsManager& stats;
  const settings::ServerSettings& settings;
  server_id::ServerId server_id;
};

// How many attempts to start so that an instance with `current` connections
// asked for `requested` more ends between `min` and `max` (the maximum wins
// when the two disagree).
std::size_t connections_to_open(std::size_t current, std::size_t requested, std::size_t min,
                                std::size_t max) noexcept;

class ServerInstance {
 public:
  // Registers the gauge "<name>.in_use" at 0 and starts the heart-beat task
  // (on the current runtime). `capacity` sizes the collections;
  // `slot_freed` (may be null) hears of every backend or attempt of the
  // instance that goes for good; `put_tx` (may be absent) is where the
  // heart-beat sends a backend whose server reported a setting (see
  // `shared::Shared::create`).
  ServerInstance(server_address::ServerAddress address, std::size_t capacity, Clock::duration heart_beat_interval,
                 std::string name, std::shared_ptr<rt::Notify> slot_freed = nullptr,
                 std::optional<pool::PutSender> put_tx = std::nullopt);
  ServerInstance(ServerInstance&&) noexcept = default;
  ServerInstance& operator=(ServerInstance&& other) noexcept;
  // An instance released without `terminate` still ends its heart-beat task
  // (at its next pass); its given-away backends stay with their clients.
  ~ServerInstance();

  // The display form of the address with every '.' replaced by '_':
  // 10_0_0_5:5432, /run/pg/_s_PGSQL_5432.
  static std::string instance_name(const server_address::ServerAddress& address);

  const server_address::ServerAddress& address() const noexcept { return address_; }
  // Moves the instance to another server; its state, gauge (and its name)
  // and down flag stay.
  void set_address(server_address::ServerAddress address) { address_ = std::move(address); }
  const std::string& name() const noexcept { return name_; }
  const std::shared_ptr<shared::Shared>& shared() const noexcept { return shared_; }
  metrics_collector::helper::Gauge in_use() const noexcept { return in_use_; }

  // Set and cleared by the pool manager from up/down reports; a down
  // instance serves no take.
  bool down = false;

  std::size_t active_connections() const { return shared_->active_connections(); }
  std::size_t connections_count() const { return shared_->connections_count(); }

  // Closes idle backends, aborts attempts and the clients holding backends;
  // the instance stays in use.
  void close_connections() { shared_->close_all(); }
  // The same, then ends the heart-beat task; the instance is gone.
  void terminate() &&;

  // The backend idle longest, recorded as given away to `client_abort`;
  // the handle comes back when none is idle. Never waits.
  std::expected<Backend, rt::AbortHandle> try_pop(rt::AbortHandle client_abort);

  // Starts attempts so that the instance ends within its `min`..`max`
  // counts, asked for `count` more; returns how many were started.
  rt::Task<std::size_t> enqueue_connections(std::size_t count, const Companions& companions);
  // Starts attempts up to the connection's `initial` count.
  rt::Task<void> enqueue_initial_connections(const Companions& companions);
  // Prepares and starts `count` connection tasks, each counted at once; each
  // task resolves the address (within `host_resolution_timeout`) and
  // registers its backend with the statistics on its own, so this call
  // never waits on a peer.
  rt::Task<void> enqueue_connections_with_delay(std::size_t count, Clock::duration delay,
                                                const Companions& companions);

  // Takes a backend back: it leaves the given-away map, then it is dropped
  // when expired (after a cancel when `cancel`), reset in a task of its own
  // when the Put asks for a reset, a cancel or a discard of its session
  // state or a client's answer reported a setting (`reset::Plan::wanted`),
  // or put at the back of the idle queue with a fresh expiration.
  void return_back(pool::Put put, Clock::duration inactive_timeout, const pool::PutSender& put_tx);

  // The same for a backend that needs no reset and has not expired at
  // `now`, on any thread, without the instance itself: what the client-side
  // give-back does when it passes the pool manager by. It leaves the
  // given-away books and joins the idle queue in one step; a backend whose
  // queue was swept since it was taken (`Backend::taken_in`) is closed
  // instead (see `Shared::return_from_client`).
  static void return_idle(shared::Shared& shared, metrics_collector::helper::Gauge in_use, Backend&& backend,
                          Clock::time_point now, Clock::duration inactive_timeout);

 private:
  // Out of the given-away books, counted as travelling until it is pooled
  // again; status Waiting.
  static void leave_given_away(const std::shared_ptr<shared::Shared>& shared, metrics_collector::helper::Gauge in_use,
                               Backend& backend);
  // A fresh expiration, then the back of the idle queue.
  static void pool_idle(shared::Shared& shared, Backend&& backend, Clock::time_point now,
                        Clock::duration inactive_timeout, std::optional<std::uint64_t> taken_in);

 private:
  server_address::ServerAddress address_;
  std::shared_ptr<shared::Shared> shared_;
  metrics_collector::helper::Gauge in_use_;
  std::string name_;
};

}  // namespace servers_pool::server::instance
