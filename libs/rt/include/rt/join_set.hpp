#pragma once
// A set of tasks with results of one type, joined in the order they end.
//
//   rt::JoinSet<int> set;
//   set.spawn(work(1));
//   while (auto r = co_await set.join_next()) { ... *r is expected<int, JoinError> ... }
//
// Dropping the set aborts the tasks still in it. A JoinSet belongs to one
// task; its tasks run anywhere.
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"
#include "rt/task.hpp"

namespace rt {

template <typename T>
class JoinSet {
  struct State : detail::TaskListener {
    std::mutex mu;
    std::unordered_map<detail::TaskCore*, std::shared_ptr<detail::TaskState<T>>> running;
    std::deque<std::shared_ptr<detail::TaskState<T>>> finished;
    detail::WaitList waiters;

    void task_finished(const std::shared_ptr<detail::TaskCore>& task) override {
      detail::Wakes wakes;
      std::lock_guard lock(mu);
      auto it = running.find(task.get());
      if (it == running.end()) return;
      finished.push_back(std::move(it->second));
      running.erase(it);
      waiters.wake_all(wakes);
    }
  };

 public:
  using result_type = std::optional<std::expected<T, JoinError>>;

  JoinSet() : st_(std::make_shared<State>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinSet() { abort_all(); }

  // Spawns `body` on the current runtime as a member of this set.
  AbortHandle spawn(Task<T> body) { return spawn_on(detail::current_context(), std::move(body)); }

  AbortHandle spawn_on(boost::asio::io_context& ctx, Task<T> body) {
    if (!st_) st_ = std::make_shared<State>();  // a moved-from set starts again empty
    auto task = std::make_shared<detail::TaskState<T>>();
    task->listener = std::weak_ptr<detail::TaskListener>(st_);
    {
      std::lock_guard lock(st_->mu);
      st_->running.emplace(task.get(), task);
    }
    detail::launch(ctx, task, detail::run_body<T>(task, std::move(body)));
    return AbortHandle(std::move(task));
  }

  // The result of the next task to end; none when the set is empty (at once:
  // in a select, disable this source while the set is empty).
  auto join_next() { return detail::wait_for(join_next_source()); }

  // A result that is already there, without waiting.
  result_type try_join_next() {
    detail::WaitNode n;
    auto r = join_next_source().poll(n);
    return r ? std::move(*r) : std::nullopt;
  }

  void abort_all() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::TaskState<T>>> tasks;
    {
      std::lock_guard lock(st_->mu);
      for (auto& [k, t] : st_->running) tasks.push_back(t);
    }
    for (auto& t : tasks) t->abort();
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->running.size() + st_->finished.size();
  }
  bool empty() const { return size() == 0; }

  struct Source {
    using result_type = JoinSet::result_type;
    State* st;  // null for a moved-from set, which is empty
    std::optional<result_type> poll(detail::WaitNode& n) {
      if (!st) return result_type{};
      std::shared_ptr<detail::TaskState<T>> task;
      {
        std::lock_guard lock(st->mu);
        if (st->finished.empty()) {
          if (!st->running.empty()) return std::nullopt;
          done(n);
          return result_type{};  // empty set
        }
        task = std::move(st->finished.front());
        st->finished.pop_front();
        done(n);
      }
      std::lock_guard lock(task->mu);
      return result_type(detail::take_result(*task));
    }
    bool arm(detail::WaitNode& n) {
      if (!st) return true;
      std::lock_guard lock(st->mu);
      if (!st->finished.empty() || st->running.empty()) return true;
      if (!n.linked) st->waiters.push_back(n);
      n.armed = true;
      return false;
    }
    void disarm(detail::WaitNode& n) noexcept {
      if (!st) return;
      std::lock_guard lock(st->mu);
      done(n);
    }

   private:
    void done(detail::WaitNode& n) noexcept {
      st->waiters.remove(n);
      n.woken = 0;
      n.armed = false;
    }
  };
  Source join_next_source() noexcept { return {st_.get()}; }

 private:
  std::shared_ptr<State> st_;
};

template <typename T>
auto join_next(JoinSet<T>& set) {
  return set.join_next_source();
}

}  // namespace rt
