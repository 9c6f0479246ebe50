/*
 * Manages the connections to one server address: works out how many to open, spawns a task for
 * each, lends idle backends to clients and takes them back. The books live in a Shared object that
 * the tasks hold too, so a task can finish after the instance has gone. A new backend leaves its
 * task through the put channel; a returned one ends in a drop, a reset or the idle pool. An
 * attempt's abort entry must be in the books before its task starts.
 */
#include "servers_pool/server/instance.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/reset.hpp"
#include "servers_pool/futures_util/abort.hpp"
#include "servers_pool/randomness.hpp"
#include "servers_pool/server/establish.hpp"
#include "stats/backend_status.hpp"

namespace servers_pool::server::instance {

namespace {

constexpr std::string_view kTarget = "servers_pool::server::instance";
// Spread for lifetimes and idle timeouts: backends opened in one batch should not all expire at
// the same moment.
constexpr double kSpread = 0.2;

using futures_util::abort::Aborted;
using EstablishResult = std::expected<establish::Opened, establish::Error>;

// Everything one connection task holds from its preparation to its end.
// Copies throughout: the instance and its server may change or go while the
// task runs.
struct Attempt {
  futures_util::abort::AbortReceiver abort;
  // Drawn when the attempt is prepared, so time spent resolving, queueing and connecting counts
  // toward the backend's lifetime.
  Clock::time_point deadline;
  server_address::ServerAddress address;
  std::string host;
  config::connection::ServerConnectionCfg connection_cfg;
  config::tls::TlsClientOptions tls;
  back_off::BackOffConfig back_off;
  Clock::duration delay;
  std::chrono::nanoseconds resolution_timeout;
  cluster::up_down_reporter::UpDownReporter reporter;
  stats::BackendsManager stats;
  async_rate_limit::RateLimit rate_limit;
  std::shared_ptr<shared::Shared> shared;
  backend::SharedCString user;
  backend::SharedCString database;
  pool::PutSender put_tx;
  backend::BackendId id;
  server_id::ServerId server_id;
};

std::string debug_instant(Clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return fmt::format("Instant {{ tv_sec: {}, tv_nsec: {} }}", secs.count(), nanos.count());
}

std::string quoted(const backend::SharedCString& s) { return c_strings::debug(s->as_c_str()); }

// The address is resolved and the backend registered here, on the attempt's
// own task: the pool manager that prepared it never waits on the resolver or
// the statistics actor. The attempt is counted from its preparation on.
rt::Task<void> connection_task(Attempt attempt) {
  // Whatever ends the attempt without a backend frees its place: made before
  // the attempt leaves the books, so that the count never misses it.
  auto leave = [&attempt]() -> bool {
    shared::Slot slot(attempt.shared);
    return attempt.shared->remove_abort(attempt.id);
  };

  // A failed or late resolution ends the attempt for good; the back-off policy works only inside
  // establish.
  auto resolved = co_await rt::timeout(attempt.resolution_timeout, attempt.address.resolve());
  if (!resolved) {
    LOG_ERROR(kTarget, "Host name \"{}\" resolution timed out", attempt.address);
    (void)leave();
    co_return;
  }
  if (!*resolved) {
    LOG_ERROR(kTarget, "Unable to resolve a hostname \"{}\": {}", attempt.address,
              base::chain_form((*resolved).error()));
    (void)leave();
    co_return;
  }
  const connection::addr::SocketAddr socket_address = **resolved;

  auto registration = co_await attempt.stats.register_backend(stats::BackendStatus::establishing(socket_address));
  if (!registration) {
    LOG_ERROR(kTarget, "Unable to obtain a backend registration handle: {}", registration.error().what());
    (void)leave();
    co_return;
  }

  // Built here but awaited only after the rate limit lets the task through. The address is copied
  // because the logs and the backend below still need it; connection settings and TLS options are
  // moved, as nothing reads them again.
  auto establishment = futures_util::abort::abortable(
      std::move(attempt.abort),
      establish::establish(attempt.host, attempt.address, socket_address, std::move(attempt.connection_cfg),
                           std::move(attempt.tls), attempt.back_off, attempt.delay, attempt.reporter));
  // Taken once per task: retries inside establish do not ask again.
  co_await attempt.rate_limit.acquire();
  auto outcome = co_await std::move(establishment);

  // The attempt's place passes to the backend it made.
  shared::Slot slot(attempt.shared);
  // Asked before the outcome is looked at, so an abort wins even over a connection that was opened
  // in the meantime.
  if (attempt.shared->remove_abort(attempt.id)) {
    // Aborted from outside while it ran or just after it ended: whatever it
    // opened is closed here and never reaches the pool.
    LOG_DEBUG(kTarget, "Aborting connection attempt to {}", attempt.address);
    co_return;
  }
  // No outer value means the abort handle stopped establish; an error in the inner result means
  // the back-off policy gave up.
  if (!outcome) {
    LOG_INFO(kTarget, "Connection to {} aborted", attempt.address);
    co_return;
  }
  if (!*outcome) {
    LOG_ERROR(kTarget, "Unable to establish connection to {} (user {}, db {}): {}", attempt.address,
              quoted(attempt.user), quoted(attempt.database), base::chain_form((*outcome).error()));
    co_return;
  }

  establish::Opened& opened = **outcome;
  std::optional<protocol::cancellation::CancelRequest> cancel;
  if (opened.established.key_data) cancel = protocol::cancellation::CancelRequest::from(*opened.established.key_data);
  // The moves wait until here because the failure logs above read the address, user and database.
  // The backend takes over the attempt's id.
  Backend backend(attempt.id, attempt.server_id, std::move(attempt.address), std::move(opened.established.connection),
                  cancel, std::move(*registration), attempt.deadline, std::move(opened.reporter),
                  std::move(attempt.user), std::move(attempt.database), std::move(opened.established.server_version));
  backend.reported = std::move(opened.established.reported);
  // All of it is news to the pool manager: a login reports the values in
  // force now.
  if (backend.reported) {
    backend.fresh = backend.reported->names();
    backend.fresh_from_login = true;
  }
  // With the slot inside, the place stays counted while the backend is in the channel;
  // leave_given_away sees it and takes no second one.
  backend.slot = std::move(slot);
  backend.set_waiting();
  // On a closed channel the backend comes back in the error and is released.
  (void)attempt.put_tx.send(pool::Put{std::move(backend), false, false});
}

}  // namespace

// Raises the target to min, then cuts it to max, so max wins over a larger min: with 3 open, 2
// requested, min 10 and max 8 the target goes 5, 10, 8 and 5 are opened. With 9 open and max 8 the
// result is 0; surplus connections are not closed here.
std::size_t connections_to_open(std::size_t current, std::size_t requested, std::size_t min,
                                std::size_t max) noexcept {
  // Saturates on overflow; a wrapped sum would be a small target and open too few.
  std::size_t target =
      requested > std::numeric_limits<std::size_t>::max() - current ? std::numeric_limits<std::size_t>::max()
                                                                    : current + requested;
  if (target < min) target = min;
  if (target > max) target = max;
  return target > current ? target - current : 0;
}

// Members are initialised in the order the class declares them, so in_use_, which reads name, has
// to be declared ahead of name_, which moves it away.
ServerInstance::ServerInstance(server_address::ServerAddress address, std::size_t capacity,
                               Clock::duration heart_beat_interval, std::string name,
                               std::shared_ptr<rt::Notify> slot_freed, std::optional<pool::PutSender> put_tx)
    : address_(std::move(address)),
      shared_(nullptr),
      in_use_(metrics_collector::helper::Gauge::register_(name + ".in_use")),
      name_(std::move(name)) {
  in_use_.update(0);
  shared_ = shared::Shared::create(capacity, heart_beat_interval, std::move(slot_freed), std::move(put_tx));
}

// The books held so far are terminated first, as in the destructor, since running tasks may share
// them and dropping the pointer would tell them nothing. The source is left without books, so its
// destructor skips terminate.
ServerInstance& ServerInstance::operator=(ServerInstance&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->terminate();
    address_ = std::move(other.address_);
    shared_ = std::move(other.shared_);
    in_use_ = other.in_use_;
    name_ = std::move(other.name_);
    down = other.down;
  }
  return *this;
}

ServerInstance::~ServerInstance() {
  if (shared_) shared_->terminate();
}

std::string ServerInstance::instance_name(const server_address::ServerAddress& address) {
  std::string name = address.to_string();
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// The instance is spent afterwards: the books are released, the destructor skips them, and methods
// that use shared_ must not be called again.
void ServerInstance::terminate() && {
  shared_->close_all();
  shared_->terminate();
  shared_.reset();
}

// On failure the client's abort handle comes back as the error, so the caller can use it again. On
// success the gauge takes the count returned by the same call.
std::expected<Backend, rt::AbortHandle> ServerInstance::try_pop(rt::AbortHandle client_abort) {
  auto taken = shared_->give_away(std::move(client_abort));
  if (!taken) return std::unexpected(std::move(taken.error()));
  in_use_.update(taken->given_away);
  return std::move(taken->backend);
}

rt::Task<std::size_t> ServerInstance::enqueue_connections(std::size_t count, const Companions& companions) {
  const auto& amount = companions.settings.connection_cfg().backends;
  const std::size_t current = connections_count();
  const std::size_t to_open = connections_to_open(current, count, amount.min, amount.max);
  if (to_open == 0) co_return 0;
  co_await enqueue_connections_with_delay(to_open, Clock::duration::zero(), companions);
  co_return to_open;
}

rt::Task<void> ServerInstance::enqueue_initial_connections(const Companions& companions) {
  const std::size_t initial = companions.settings.connection_cfg().backends.initial;
  const std::size_t current = connections_count();
  // The comparison also keeps the unsigned subtraction from wrapping: with initial 5 and 7 present
  // nothing is opened, with 3 present 2 are.
  if (current < initial) co_await enqueue_connections_with_delay(initial - current, Clock::duration::zero(), companions);
}

rt::Task<void> ServerInstance::enqueue_connections_with_delay(std::size_t count, Clock::duration delay,
                                                              const Companions& companions) {
  const settings::ServerSettings& settings = companions.settings;
  const auto user = std::make_shared<const c_strings::CString>(settings.user());
  const auto database = std::make_shared<const c_strings::CString>(settings.database());

  for (std::size_t i = 0; i < count; ++i) {
    const auto id = backend::BackendId::next();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(randomness::add_randomness(
                                             settings.global().lifetime, kSpread));
    auto [handle, receiver] = futures_util::abort::AbortHandle::create();
    // Before the spawn: a task that fails early removes its own entry, and one inserted after that
    // would stay in the books.
    shared_->insert_abort(id, std::move(handle));
    rt::spawn(connection_task(Attempt{
        .abort = std::move(receiver),
        .deadline = deadline,
        .address = address_,
        .host = address_.host_text(),
        .connection_cfg = settings.connection_cfg(),
        .tls = settings.tls_client(),
        .back_off = settings.back_off(),
        .delay = delay,
        .resolution_timeout = settings.global().host_resolution_timeout,
        .reporter = companions.up_down_reporter,
        .stats = companions.stats,
        .rate_limit = settings.rate_limit(),
        .shared = shared_,
        .user = user,
        .database = database,
        .put_tx = companions.put_tx,
        .id = id,
        .server_id = companions.server_id,
    }));
  }

  LOG_DEBUG(kTarget, "Enqueue {} connections to {} (user {}, db {})", count, address_, quoted(user), quoted(database));
  co_return;
}

void ServerInstance::leave_given_away(const std::shared_ptr<shared::Shared>& shared,
                                      metrics_collector::helper::Gauge in_use, Backend& backend) {
  // A backend back from a client is counted as travelling before it leaves
  // the given-away books; one back from a reset or a fresh attempt already is.
  if (!backend.slot) backend.slot = shared::Slot(shared);
  in_use.update(shared->remove_from_given_away(backend.id));
  backend.set_waiting();
}

void ServerInstance::pool_idle(shared::Shared& shared, Backend&& backend, Clock::time_point now,
                               Clock::duration inactive_timeout, std::optional<std::uint64_t> taken_in) {
  backend.expiration =
      now + std::chrono::duration_cast<Clock::duration>(randomness::add_randomness(inactive_timeout, kSpread));
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "Adding {} to the pool (expiration = {})", backend.display(), debug_instant(backend.expiration));
  }
  shared.return_back(std::move(backend), taken_in);
}

// Order matters: the backend leaves the given-away books first, then an expired one is dropped,
// one that needs it is reset, and the rest go idle. A reset gets put_tx to send the backend back,
// which brings it through here once more.
void ServerInstance::return_back(pool::Put put, Clock::duration inactive_timeout, const pool::PutSender& put_tx) {
  Backend& backend = put.backend;
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "Returning a {} back to the pool", backend.display());
  }
  leave_given_away(shared_, in_use_, backend);

  const auto now = Clock::now();
  // A copy waiting for data is ended first even on an expired backend:
  // closed in the middle of it, the server would log a broken protocol.
  // The reset sends it back here, where it is dropped then.
  if (backend.expired(now) && put.copy_in == pool::CopyIn::None) {
    rt::spawn(reset::drop_task(std::move(backend), put.cancel));
    return;
  }
  if (reset::Plan::wanted(put)) {
    LOG_DEBUG(kTarget, "Spawning backend reset task");
    // The plan is read from put while the backend is still whole; the next line moves it out.
    const reset::Plan plan = reset::Plan::of(put);
    rt::spawn(reset::reset_task(std::move(backend), put_tx, plan));
    return;
  }
  pool_idle(*shared_, std::move(backend), now, inactive_timeout, std::nullopt);
}

// A shorter way back for a backend straight from a client: books and pool are updated in one call.
// Neither lifetime nor reset is checked here, so the caller must have settled both.
void ServerInstance::return_idle(shared::Shared& shared, metrics_collector::helper::Gauge in_use, Backend&& backend,
                                 Clock::time_point now, Clock::duration inactive_timeout) {
  const bool debug = base::log::enabled(base::log::Level::Debug, kTarget);
  if (debug) LOG_DEBUG(kTarget, "Returning a {} back to the pool", backend.display());
  backend.set_waiting(now);
  backend.expiration =
      now + std::chrono::duration_cast<Clock::duration>(randomness::add_randomness(inactive_timeout, kSpread));
  if (debug) {
    LOG_DEBUG(kTarget, "Adding {} to the pool (expiration = {})", backend.display(), debug_instant(backend.expiration));
  }
  // Read ahead of the call: function arguments are evaluated in no fixed order, so the move could
  // come first.
  const std::uint64_t taken_in = backend.taken_in;
  in_use.update(shared.return_from_client(std::move(backend), taken_in));
}

}  // namespace servers_pool::server::instance
