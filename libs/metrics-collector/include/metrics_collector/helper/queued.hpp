#pragma once
// Names registered while the thread had no working connection, announced
// when one opens.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ipc_spsc/client.hpp"
#include "metrics_collector/ipc/sender.hpp"

namespace metrics_collector::helper::queued {

// One deadline for a whole pass over the queue.
inline constexpr std::chrono::seconds kPassTimeLimit{2};

class Storage {
 public:
  void remember(std::string_view name) { names_.emplace(name); }
  bool empty() const noexcept { return names_.empty(); }
  std::size_t size() const noexcept { return names_.size(); }
  bool contains(std::string_view name) const { return names_.contains(std::string(name)); }

  // Announces every queued name. At the first failure the name that failed
  // and those not yet sent stay queued and the error is returned.
  std::expected<void, ipc_spsc::client::Error> register_(ipc::sender::Sender& sender);

 private:
  std::unordered_set<std::string> names_;
};

// Adds a copy of `name` to the calling thread's queue (nothing once the
// thread is ending).
void remember(std::string_view name);

}  // namespace metrics_collector::helper::queued
