#include "metrics_collector/helper.hpp"

#include <atomic>

namespace metrics_collector::helper {

namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

MetricId register_metric(std::string_view name, TimeLimit) noexcept { return MetricId::from_name(name); }

void reset_senders() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

void disable_local_sender() noexcept {}

namespace detail {
void record(MetricId, SlotKind, std::uint64_t) noexcept {}
}  // namespace detail

}  // namespace metrics_collector::helper
