#pragma once
// Helpers for the metrics client tests: a thread that runs steps on request
// (metrics state is per thread, so each test drives its own).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

}  // namespace metrics_test
