#pragma once
// Collects the log facade's lines for the life of the object, from any
// thread, and restores the facade's defaults (no sink, no filter, Info)
// afterwards. The facade's state is process-wide: one capture at a time.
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
    base::log::set_sink([this](base::log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(target), std::string(message)});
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
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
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
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace base::testing
