#include "servers_pool/server/shared.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "servers_pool/randomness.hpp"
#include "servers_pool/server/heart_beat.hpp"

namespace servers_pool::server {

namespace detail {
std::uint64_t random_seed() noexcept { return randomness::thread_rng()(); }
}  // namespace detail

namespace shared {

namespace {
constexpr std::string_view kTarget = "servers_pool::server::shared";
constexpr std::string_view kHeartBeatTarget = "servers_pool::server::heart_beat";
// With a zero interval an empty queue would be looked at without a pause.
constexpr Clock::duration kEmptyQueuePause = std::chrono::milliseconds(100);
}  // namespace

Shared::Shared(std::size_t capacity, std::shared_ptr<rt::Notify> slot_freed, std::optional<pool::PutSender> put_tx)
    : capacity_(capacity),
      idle_(capacity),
      given_away_(detail::make_ordered_map<BackendId, rt::AbortHandle>(capacity)),
      attempts_(detail::make_ordered_map<BackendId, futures_util::abort::AbortHandle>(capacity)),
      slot_freed_(std::move(slot_freed)),
      put_tx_(std::move(put_tx)) {}

std::shared_ptr<Shared> Shared::create(std::size_t capacity, Clock::duration heart_beat_interval,
                                       std::shared_ptr<rt::Notify> slot_freed,
                                       std::optional<pool::PutSender> put_tx) {
  auto shared = std::make_shared<Shared>(capacity, std::move(slot_freed), std::move(put_tx));
  rt::spawn(heart_beat_loop(shared, heart_beat_interval));
  return shared;
}

std::shared_ptr<Shared> Shared::create_without_heart_beat(std::size_t capacity,
                                                          std::shared_ptr<rt::Notify> slot_freed) {
  return std::make_shared<Shared>(capacity, std::move(slot_freed));
}

void Shared::slot_freed() noexcept {
  if (slot_freed_) slot_freed_->notify_one();
}

Slot::Slot(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {
  if (shared_) shared_->travelling_.fetch_add(1, std::memory_order_acq_rel);
}

void Slot::settle() noexcept {
  if (!shared_) return;
  shared_->travelling_.fetch_sub(1, std::memory_order_acq_rel);
  shared_.reset();
}

void Slot::release() noexcept {
  if (!shared_) return;
  shared_->travelling_.fetch_sub(1, std::memory_order_acq_rel);
  shared_->slot_freed();
  shared_.reset();
}

std::size_t Shared::connections_count() const {
  std::size_t n = 0;
  {
    std::lock_guard lock(attempts_mu_);
    n += attempts_.size();
  }
  return n + settled_count();
}

std::size_t Shared::settled_count() const {
  // Clients move backends between the idle queue and the given-away books
  // on their own threads, in one step under this lock: a backend is seen in
  // one of them, or as travelling (a backend with a reset, drop or give-back
  // message holds a slot made before it left the books), never missed.
  std::lock_guard lock(mu_);
  return idle_.size() + given_away_.size() + checking() + travelling();
}

std::size_t Shared::active_connections() const {
  std::lock_guard attempts_lock(attempts_mu_);
  std::lock_guard lock(mu_);
  return attempts_.size() + given_away_.size() + checking();
}

std::size_t Shared::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t Shared::given_away_count() const {
  std::lock_guard lock(mu_);
  return given_away_.size();
}

std::size_t Shared::attempts_count() const {
  std::lock_guard lock(attempts_mu_);
  return attempts_.size();
}

void Shared::disable() {
  // Backends and handles are released after their lock: closing sockets and
  // unregistering from the statistics need no lock of ours.
  base::RingQueue<Backend> idle;
  {
    std::lock_guard lock(mu_);
    idle = std::move(idle_);
    idle_ = base::RingQueue<Backend>(capacity_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  AttemptsMap attempts = detail::make_ordered_map<BackendId, futures_util::abort::AbortHandle>(0);
  {
    std::lock_guard lock(attempts_mu_);
    std::swap(attempts, attempts_);
  }
  for (auto& entry : attempts.values_container()) entry.second.abort();
}

void Shared::close_all() {
  base::RingQueue<Backend> idle;
  {
    std::lock_guard lock(mu_);
    idle = std::move(idle_);
    idle_ = base::RingQueue<Backend>(capacity_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  while (!idle.empty()) {
    Backend b = idle.pop_front();
    LOG_DEBUG(kTarget, "Dropping {}", b.id);
  }

  AttemptsMap attempts = detail::make_ordered_map<BackendId, futures_util::abort::AbortHandle>(0);
  {
    std::lock_guard lock(attempts_mu_);
    std::swap(attempts, attempts_);
  }
  for (auto& [id, handle] : attempts.values_container()) {
    LOG_DEBUG(kTarget, "Aborting connection attempt ({})", id);
    handle.abort();
  }

  GivenAwayMap given_away = detail::make_ordered_map<BackendId, rt::AbortHandle>(0);
  {
    std::lock_guard lock(mu_);
    std::swap(given_away, given_away_);
  }
  for (auto& [id, client] : given_away.values_container()) {
    LOG_INFO(kTarget, "Aborting running backend ({})", id);
    client.abort();
  }
}

std::optional<Backend> Shared::take_longest_idle(const std::shared_ptr<Shared>& self) {
  std::optional<Backend> taken;
  std::lock_guard lock(mu_);
  if (idle_.empty()) return taken;
  taken.emplace(idle_.pop_front());
  // Counted as travelling before it leaves the queue's count.
  taken->slot = Slot(self);
  return taken;
}

void Shared::insert_abort(BackendId id, futures_util::abort::AbortHandle handle) {
  std::optional<futures_util::abort::AbortHandle> replaced;
  std::lock_guard lock(attempts_mu_);
  auto [it, inserted] = attempts_.try_emplace(id, std::move(handle));
  if (!inserted) {
    replaced.emplace(std::move(it.value()));
    it.value() = std::move(handle);
  }
}

bool Shared::remove_abort(BackendId id) {
  std::optional<futures_util::abort::AbortHandle> removed;
  std::lock_guard lock(attempts_mu_);
  auto it = attempts_.find(id);
  if (it == attempts_.end()) return true;
  removed.emplace(std::move(it.value()));
  attempts_.unordered_erase(it);
  return false;
}

std::size_t Shared::remove_from_given_away(BackendId id) {
  rt::AbortHandle removed;
  std::lock_guard lock(mu_);
  auto it = given_away_.find(id);
  if (it != given_away_.end()) {
    removed = std::move(it.value());
    given_away_.unordered_erase(it);
  }
  return given_away_.size();
}

void Shared::return_back(Backend&& backend, std::optional<std::uint64_t> taken_in) {
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "Adding {} to the pool", backend.display());
  }
  backend.set_waiting();
  // Counted by the queue from here on; the travelling place goes after it.
  Slot place = std::move(backend.slot);
  {
    std::lock_guard lock(mu_);
    if (!taken_in || *taken_in == generation_.load(std::memory_order_relaxed)) {
      idle_.push_back(std::move(backend));
      place.settle();
      return;
    }
  }
  // Swept while it was given away: closed here, outside the lock, before its
  // place is freed.
  LOG_DEBUG(kTarget, "Dropping {}", backend.id);
  Backend closing(std::move(backend));
  closing.slot = std::move(place);
}

std::size_t Shared::return_from_client(Backend&& backend, std::uint64_t taken_in) {
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "Adding {} to the pool", backend.display());
  }
  rt::AbortHandle client;  // released after the lock
  std::size_t given_away = 0;
  bool swept = false;
  {
    std::lock_guard lock(mu_);
    auto it = given_away_.find(backend.id);
    if (it != given_away_.end()) {
      client = std::move(it.value());
      given_away_.unordered_erase(it);
    }
    given_away = given_away_.size();
    if (taken_in == generation_.load(std::memory_order_relaxed)) [[likely]] {
      idle_.push_back(std::move(backend));
    } else {
      // Swept while it was given away: counted as travelling from before it
      // left the books until it has closed.
      swept = true;
      if (!backend.slot) backend.slot = Slot(weak_from_this().lock());
    }
  }
  if (swept) [[unlikely]] {
    LOG_DEBUG(kTarget, "Dropping {}", backend.id);
    Backend closing(std::move(backend));
  }
  return given_away;
}

std::optional<std::size_t> Shared::give_away_into(const rt::AbortHandle& client, std::optional<Backend>& into) {
  for (;;) {
    rt::AbortHandle replaced;  // released after the lock
    std::size_t given_away = 0;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) return std::nullopt;
      into.emplace(idle_.pop_front());
      into->taken_in = generation_.load(std::memory_order_relaxed);
      auto [it, inserted] = given_away_.try_emplace(into->id, client);
      if (!inserted) {
        replaced = std::move(it.value());
        it.value() = client;
      }
      given_away = given_away_.size();
    }
    // Looked at outside the lock: the look may cost a system call. Nothing
    // has been sent to the backend yet, so one PostgreSQL ended while it sat
    // idle is dropped, and the next one looked at, before any client sees it.
    if (!into->ended_while_idle(Clock::now())) [[likely]] {
      into->set_active();
      return given_away;
    }
    drop_ended(std::move(*into));
    into.reset();
  }
}

void Shared::drop_ended(Backend&& backend) {
  rt::AbortHandle client;  // released after the lock
  {
    std::lock_guard lock(mu_);
    auto it = given_away_.find(backend.id);
    if (it != given_away_.end()) {
      client = std::move(it.value());
      given_away_.unordered_erase(it);
    }
    // Counted until its socket has closed, then its place is freed and the
    // pool manager told (takes may wait for a backend).
    if (!backend.slot) backend.slot = Slot(weak_from_this().lock());
  }
  // Not a sign that the server is down (the heart-beat and the connection
  // attempts judge that): nothing is reported, and nothing is sent to it.
  LOG_INFO(kTarget, "Dropping {}: the server closed it while it was idle", backend.display());
  Backend closing(std::move(backend));
}

std::expected<Shared::GivenAway, rt::AbortHandle> Shared::give_away(rt::AbortHandle client) {
  std::optional<Backend> taken;
  auto given_away = give_away_into(client, taken);
  if (!given_away) return std::unexpected(std::move(client));
  return GivenAway{std::move(*taken), *given_away};
}

std::optional<Clock::time_point> Shared::front_idle_since() const {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return std::nullopt;
  return idle_.front().idle_since;
}

std::optional<Shared::Checked> Shared::pop_for_check() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return std::nullopt;
  // Counted before it leaves the queue's lock, so that the instance's
  // connection count never misses it.
  checking_.fetch_add(1, std::memory_order_acq_rel);
  return Checked{idle_.pop_front(), generation_.load(std::memory_order_relaxed)};
}

bool Shared::return_checked(Checked checked) {
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "Adding {} to the pool", checked.backend.display());
  }
  checked.backend.set_waiting();
  {
    std::lock_guard lock(mu_);
    if (checked.generation == generation_.load(std::memory_order_relaxed)) {
      idle_.push_back(std::move(checked.backend));
      return true;
    }
  }
  // Swept while it was out: it may belong to the server the instance has
  // just left. Closed here, outside the lock.
  LOG_DEBUG(kTarget, "Dropping {}", checked.backend.id);
  return false;
}

rt::Task<void> Shared::heart_beat_loop(std::shared_ptr<Shared> shared, Clock::duration interval) {
  for (;;) {
    if (shared->terminated()) co_return;
    const auto now = Clock::now();
    const auto tick_end = now + interval;

    const auto since = shared->front_idle_since();
    if (!since) {
      co_await rt::sleep_until(std::max(tick_end, now + kEmptyQueuePause));
      continue;
    }
    const auto idle_for = now > *since ? now - *since : Clock::duration::zero();
    if (idle_for < interval) {
      co_await rt::sleep_until(tick_end);
      continue;
    }

    auto popped = shared->pop_for_check();
    if (!popped) {
      co_await rt::sleep_until(std::max(tick_end, now + kEmptyQueuePause));
      continue;
    }
    std::optional<Backend> backend(std::move(popped->backend));
    if (backend->expired()) {
      backend.reset();
      shared->check_done();
      shared->slot_freed();
      continue;
    }

    auto checked = co_await heart_beat::heart_beat(*backend);
    if (checked) {
      backend->up();
      if (base::log::enabled(base::log::Level::Trace, kHeartBeatTarget)) {
        LOG_TRACE(kHeartBeatTarget, "{} is alive", backend->display());
      }
      if (Clock::now() >= backend->deadline) {
        LOG_INFO(kTarget, "Connection to {} is too old; dropping it", backend->address);
        backend.reset();
      } else if (shared->terminated()) {
        backend.reset();
      } else if (backend->fresh != 0 && shared->put_tx_) {
        // The server changed a setting that clients are told (a reload, a
        // promotion): the pool manager, which publishes those, hears of it
        // as it hears of a new backend's, and pools the backend itself. One
        // swept while it was out is closed here, as below.
        if (popped->generation == shared->generation()) {
          backend->slot = Slot(shared);  // counted on its way, before the check ends
          auto sent = shared->put_tx_->send(pool::Put{std::move(*backend), false, false});
          (void)sent;  // a closed channel hands the backend back; it is released here
        }
        backend.reset();
      } else {
        // With no manager to tell (a state driven on its own), what it
        // heard is no news later either.
        backend->fresh = 0;
        (void)shared->return_checked(Checked{std::move(*backend), popped->generation});
      }
    } else {
      backend->down();
      LOG_WARN(kHeartBeatTarget, "Connection {} is not alive anymore: {}", backend->address,
               base::chain_form(checked.error()));
      backend.reset();
    }
    shared->check_done();
    // Either way the manager hears of it: a place was freed, or a backend
    // is idle again without a give-back message, and takes waiting for this
    // instance would otherwise wait for the next tick.
    shared->slot_freed();
  }
}

}  // namespace shared
}  // namespace servers_pool::server
