#pragma once
// The metrics interface of the pooler: counters, gauges and timers made from
// a metric name. Recording a value writes one slot into the calling thread's
// own shared-memory ring to the external collector: no lock, no system call,
// and never an error for the caller (a value that cannot be written is
// dropped). Each thread connects lazily at its first metric call.
//
//   auto queue = metrics_collector::helper::Gauge::register_("async-fixed-arena.queue");
//   queue.update(waiting);
//
// Handles are plain ids: copy them freely and use them from any thread; the
// value goes to the ring of the thread that records it.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <variant>

#include "metric_types/metric_id.hpp"
#include "metrics_collector/helper/collector_address.hpp"

namespace metrics_collector::helper {

using metric_types::metric_id::MetricId;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long a registration may wait on the collector: relative or absolute.
// There is deliberately no unlimited form: a collector that stops reading
// must not hold a worker thread or the pool manager.
using TimeLimit = std::variant<Clock::duration, Deadline>;

// The limit of the handle constructors below, the same as that of the pass
// that announces remembered names.
inline constexpr std::chrono::seconds kRegisterTimeLimit{2};

// The slot kinds the collector distinguishes.
enum class SlotKind : std::uint64_t { Counter = 0, Gauge = 1, Timer = 4 };

// Announces `name` and its id to the collector over the calling thread's
// connection, or remembers the name until that connection works. Every call
// announces again. Never fails.
MetricId register_metric(std::string_view name, TimeLimit limit) noexcept;

// Replaces the process-wide collector address. Existing connections stay as
// they are until `reset_senders`.
void set_collector_address(collector_address::CollectorAddress address);

// Asks every thread to close and reopen its collector connection at its next
// metric call (used after a configuration reload).
void reset_senders() noexcept;

// Closes the calling thread's connection; its next metric call attempts a new
// one at once.
void disable_local_sender() noexcept;

namespace detail {
void record(MetricId id, SlotKind kind, std::uint64_t value) noexcept;
}

class Counter {
 public:
  static Counter register_(std::string_view name) noexcept { return Counter(register_metric(name, kRegisterTimeLimit)); }
  void increase() const noexcept { increase_by(1); }
  void increase_by(std::uint64_t increment) const noexcept { detail::record(id_, SlotKind::Counter, increment); }
  MetricId id() const noexcept { return id_; }

 private:
  explicit Counter(MetricId id) noexcept : id_(id) {}
  MetricId id_;
};

class Gauge {
 public:
  static Gauge register_(std::string_view name) noexcept { return Gauge(register_metric(name, kRegisterTimeLimit)); }
  void update(std::uint64_t level) const noexcept { detail::record(id_, SlotKind::Gauge, level); }
  MetricId id() const noexcept { return id_; }

 private:
  explicit Gauge(MetricId id) noexcept : id_(id) {}
  MetricId id_;
};

class Timer {
 public:
  static Timer register_(std::string_view name) noexcept { return Timer(register_metric(name, kRegisterTimeLimit)); }
  // A duration in nanoseconds, as the caller measured it.
  void custom(std::uint64_t nanoseconds) const noexcept { detail::record(id_, SlotKind::Timer, nanoseconds); }
  MetricId id() const noexcept { return id_; }

 private:
  explicit Timer(MetricId id) noexcept : id_(id) {}
  MetricId id_;
};

}  // namespace metrics_collector::helper
