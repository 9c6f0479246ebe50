#include "metrics_collector/helper/queued.hpp"

#include <utility>

#include "metric_types/metric_meta.hpp"

namespace metrics_collector::helper::queued {

std::expected<void, ipc_spsc::client::Error> Storage::register_(ipc::sender::Sender& sender) {
  const auto deadline = ipc_spsc::Clock::now() + kPassTimeLimit;
  // Taken out first: a name remembered while this pass runs lands in the
  // (now empty) queue instead of under the loop.
  auto pending = std::exchange(names_, {});
  for (auto it = pending.begin(); it != pending.end();) {
    auto sent = sender.send(metric_types::metric_meta::Meta::of(*it), deadline);
    if (!sent) {
      names_.merge(pending);
      return std::unexpected(std::move(sent.error()));
    }
    it = pending.erase(it);
  }
  return {};
}

}  // namespace metrics_collector::helper::queued
