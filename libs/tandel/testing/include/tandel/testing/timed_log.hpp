#pragma once
// Collects log lines with the steady time each was written at, for tests of
// when things happen (ticks, hellos) rather than only what was logged. Waits
// on the lines are bounded. Takes the process-wide log facade for its life,
// like base::testing::LogCapture: one capture at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tandel::testing {

class TimedLog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    Clock::time_point at;
    ::base::log::Level level;
    std::string target;
    std::string message;
  };

  explicit TimedLog(::base::log::Level most_verbose = ::base::log::Level::Trace) {
    ::base::log::set_max_level(most_verbose);
    ::base::log::set_filter([](::base::log::Level, std::string_view) { return true; });
    ::base::log::set_sink([this](::base::log::Level level, std::string_view target, std::string_view message) {
      const auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        lines_.push_back({now, level, std::string(target), std::string(message)});
      }
      cv_.notify_all();
    });
  }
  ~TimedLog() {
    ::base::log::set_sink(nullptr);
    ::base::log::set_filter(nullptr);
    ::base::log::set_max_level(::base::log::Level::Info);
  }
  TimedLog(const TimedLog&) = delete;
  TimedLog& operator=(const TimedLog&) = delete;

  // When each line starting with `prefix` was written, in order.
  std::vector<Clock::time_point> times_of(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return times_locked(prefix);
  }
  // Waits until `count` lines start with `prefix`, at most `limit`; their times.
  std::vector<Clock::time_point> wait_for(std::string_view prefix, std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return times_locked(prefix).size() >= count; });
    return times_locked(prefix);
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<Clock::time_point> times_locked(std::string_view prefix) const {
    std::vector<Clock::time_point> out;
    for (const auto& l : lines_) {
      if (std::string_view(l.message).starts_with(prefix)) out.push_back(l.at);
    }
    return out;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace tandel::testing
