#pragma once
// Collects log lines for the life of the object (from any thread) and
// restores the facade's defaults afterwards.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace servers_pool::testing {

struct LogLine {
  base::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    base::log::set_max_level(base::log::Level::Trace);
    base::log::set_filter([](base::log::Level, std::string_view) { return true; });
    base::log::set_sink([this](base::log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() {
    base::log::set_sink(nullptr);
    base::log::set_filter(nullptr);
    base::log::set_max_level(base::log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines of `target` at `level`, in order.
  std::vector<std::string> messages(base::log::Level level, std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level && l.target == target) out.push_back(l.message);
    }
    return out;
  }
  // True when any line contains `text`.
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

}  // namespace servers_pool::testing
