#pragma once
// Collects the log facade's lines for the life of the object, from any
// thread, and restores the facade's defaults (no sink, no filter, Info)
// afterwards. The facade's state is process-wide: one capture at a time.
// A thread that had already picked up the sink when the capture ended (a
// pool task still logging as a test tears down) writes into lines that
// outlive the capture, not into a destroyed object.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace base::testing {

struct LogLine {
  base::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Captures every target's lines at `most_verbose` and more severe levels;
  // more verbose calls are not even formatted.
  explicit LogCapture(base::log::Level most_verbose = base::log::Level::Trace) {
    base::log::set_max_level(most_verbose);
    base::log::set_filter([](base::log::Level, std::string_view) { return true; });
    base::log::set_sink(
        [store = store_](base::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(store->mu);
          store->lines.push_back({level, std::string(target), std::string(message)});
        });
  }
  ~LogCapture() {
    base::log::set_sink(nullptr);
    base::log::set_filter(nullptr);
    base::log::set_max_level(base::log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in order.
  std::vector<LogLine> lines() const {
    std::lock_guard lock(store_->mu);
    return store_->lines;
  }
  std::size_t count() const {
    std::lock_guard lock(store_->mu);
    return store_->lines.size();
  }
  // The messages of `target` at `level`, in order.
  std::vector<std::string> messages(base::log::Level level, std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level && l.target == target) out.push_back(l.message);
    }
    return out;
  }
  // True when any message contains `text`.
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<LogLine> lines;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace base::testing
