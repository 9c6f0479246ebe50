#pragma once
// Helpers for the metrics client tests: a thread that runs steps on request
// (metrics state is per thread, so each test drives its own), and a capture
// of the log lines of the metrics client.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace metrics_test {

class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs `step` on the worker thread and returns when it is done.
  void run(std::function<void()> step) {
    std::unique_lock lock(mutex_);
    step_ = std::move(step);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !step_; });
  }
  // Runs `step` and returns how long it took.
  std::chrono::steady_clock::duration timed(std::function<void()> step) {
    const auto start = std::chrono::steady_clock::now();
    run(std::move(step));
    return std::chrono::steady_clock::now() - start;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || step_; });
      if (step_) {
        lock.unlock();
        step_();
        lock.lock();
        step_ = nullptr;
        cv_.notify_all();
        continue;
      }
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> step_;
  bool stop_ = false;
  std::thread thread_;
};

struct Line {
  base::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    base::log::set_max_level(base::log::Level::Trace);
    base::log::set_filter([](base::log::Level, std::string_view) { return true; });
    base::log::set_sink([this](base::log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(Line{level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() {
    base::log::set_sink(nullptr);
    base::log::set_filter(nullptr);
    base::log::set_max_level(base::log::Level::Info);
  }
  std::vector<Line> lines(base::log::Level level, std::string_view target = "metrics_collector::helper") const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.level == level && l.target == target) out.push_back(l);
    }
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace metrics_test
