#include "metrics_collector/helper.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "metric_types/metric_meta.hpp"
#include "metrics_collector/helper/attempt.hpp"
#include "metrics_collector/helper/queued.hpp"
#include "metrics_collector/helper/report.hpp"
#include "metrics_collector/ipc/sender.hpp"

namespace metrics_collector::helper {

namespace {

constexpr std::string_view kTarget = "metrics_collector::helper";

using collector_address::CollectorAddress;
using ipc::sender::Sender;
using metric_types::metric_meta::Meta;

// The only lock of the metrics path, taken only to copy or replace the
// address, and copied only for a connection attempt that is due: never per
// recorded value, even while the thread has no connection.
std::mutex g_address_mutex;
std::optional<CollectorAddress> g_address;
// Set once the address is; never cleared.
std::atomic<bool> g_address_present{false};

std::atomic<std::uint64_t> g_generation{0};

// Everything below belongs to one thread and is used without locks.
struct LocalData {
  std::optional<Sender> sender;
  std::uint64_t generation = 0;
  attempt::Attempt attempt{Clock::now()};
  bool in_use = false;
  queued::Storage queue;

  // The connection is current: it exists and no reset was asked since it
  // was made.
  bool connected() const noexcept {
    return sender.has_value() && generation >= g_generation.load(std::memory_order_relaxed);
  }
};

// Plain thread-locals with constant initialisation: the hot path reads them
// without a guard call. The reaper, touched when the state is created, tears
// the state down when the thread ends.
enum class Phase : unsigned char { None, Alive, Destroyed };
thread_local constinit LocalData* t_local = nullptr;
thread_local constinit Phase t_phase = Phase::None;

struct Reaper {
  bool armed = false;
  ~Reaper() {
    // Calls made while the state goes away (and after) do nothing.
    t_phase = Phase::Destroyed;
    delete std::exchange(t_local, nullptr);
  }
};
thread_local Reaper t_reaper;

// The thread's state, made at its first metric call; null once it is ending.
LocalData* local_data() {
  if (t_local != nullptr) [[likely]] return t_local;
  if (t_phase == Phase::Destroyed) return nullptr;
  t_reaper.armed = true;
  t_local = new LocalData();
  t_phase = Phase::Alive;
  return t_local;
}

class InUse {
 public:
  explicit InUse(LocalData& data) noexcept : data_(data) { data_.in_use = true; }
  ~InUse() { data_.in_use = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  LocalData& data_;
};

std::optional<CollectorAddress> copy_address() {
  std::lock_guard lock(g_address_mutex);
  return g_address;
}

void disable(LocalData& data) {
  data.sender.reset();
  data.attempt = attempt::Attempt(Clock::now());
}

// Announces the queued names over the current connection. A connection that
// cannot take them is dropped like one whose registration failed, instead
// of being retried (and waited on) at every later call.
bool announce_queued(LocalData& data) {
  if (data.queue.empty()) return true;
  if (data.queue.register_(*data.sender)) return true;
  disable(data);
  return false;
}

// The slow path: (re)connect when an attempt is due, then run `op` on the new
// connection. False when `op` did not run.
template <typename Op>
bool with_sender_cold(LocalData& data, Op&& op) {
  data.generation = g_generation.load(std::memory_order_relaxed);
  data.sender.reset();

  if (!g_address_present.load(std::memory_order_acquire)) return false;
  const auto now = Clock::now();
  if (!data.attempt.due(now)) return false;
  auto address = copy_address();
  if (!address) return false;

  auto outcome = data.attempt.try_run(now, address->unix_address());
  if (auto* failed = std::get_if<attempt::Failed>(&outcome)) {
    LOG_WARN(kTarget, "Failed to open a metrics sender (attempt {}): {}", failed->attempt,
             trimmed_report_form(failed->error));
    return false;
  }
  auto* opened = std::get_if<attempt::Opened>(&outcome);
  if (opened == nullptr) return false;

  if (!data.queue.empty() && !data.queue.register_(opened->sender)) {
    // A collector that accepts but does not read: count the attempt as
    // failed so that the back-off spaces the next ones.
    data.attempt.back_off();
    return false;
  }
  data.sender.emplace(std::move(opened->sender));
  op(*data.sender);
  if (opened->attempt >= 2) LOG_INFO(kTarget, "Connection established after attempt #{}", opened->attempt);
  return true;
}

Deadline deadline_of(const TimeLimit& limit) {
  if (const auto* d = std::get_if<Deadline>(&limit)) return *d;
  return Clock::now() + std::get<Clock::duration>(limit);
}

}  // namespace

void set_collector_address(CollectorAddress address) {
  std::lock_guard lock(g_address_mutex);
  g_address = std::move(address);
  g_address_present.store(true, std::memory_order_release);
}

void reset_senders() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

void disable_local_sender() noexcept {
  // A call nested in one of this thread's metric calls (from a log sink, say)
  // must not close the connection that call is using.
  if (t_local != nullptr && !t_local->in_use) disable(*t_local);
}

namespace queued {
void remember(std::string_view name) {
  if (LocalData* data = local_data()) data->queue.remember(name);
}
}  // namespace queued

MetricId register_metric(std::string_view name, TimeLimit limit) noexcept {
  const Deadline deadline = deadline_of(limit);
  const Meta meta = Meta::of(name);
  LocalData* data = local_data();
  if (data == nullptr || data->in_use) {
    LOG_DEBUG(kTarget, "Not registering metric {} due to inactive sender", meta);
    queued::remember(name);
    return meta.id;
  }
  InUse guard(*data);

  std::optional<std::expected<void, ipc_spsc::client::Error>> sent;
  auto send = [&](Sender& sender) { sent = sender.send(meta, deadline); };
  if (data->connected()) {
    if (announce_queued(*data)) send(*data->sender);
  } else {
    with_sender_cold(*data, send);
  }

  if (!sent) {
    LOG_DEBUG(kTarget, "Not registering metric {} due to inactive sender", meta);
    data->queue.remember(name);
  } else if (*sent) {
    LOG_DEBUG(kTarget, "Registered metric {}", meta);
  } else {
    LOG_WARN(kTarget, "Unable to send metric metadata {}: {}", meta, base::chain_form(sent->error()));
    data->queue.remember(name);
    disable(*data);
  }
  return meta.id;
}

namespace detail {

void record(MetricId id, SlotKind kind, std::uint64_t value) noexcept {
  LocalData* data = local_data();
  if (data == nullptr || data->in_use) return;
  InUse guard(*data);
  const auto push = [&](Sender& sender) { sender.push(id.value(), static_cast<std::uint64_t>(kind), value); };
  if (data->connected()) [[likely]] {
    if (data->queue.empty() || announce_queued(*data)) [[likely]] push(*data->sender);
    return;
  }
  with_sender_cold(*data, push);
}

}  // namespace detail

}  // namespace metrics_collector::helper
