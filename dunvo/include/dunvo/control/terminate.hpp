#pragma once
// The terminate channel: control sessions ask the process to stop (the
// command Quit); the signal watcher waits for the first such request next
// to SIGINT.
//
//   auto [tx, rx] = terminate::channel();
//   terminate::Wait wait(std::move(rx));      // for the signal watcher
//   co_await rt::select(rt::joined(sigint_task), wait.source());
//   tx.terminate();                           // from any session, never fails
#include <optional>
#include <utility>
#include <variant>

#include "rt/mpsc.hpp"

namespace dunvo::control::terminate {

struct Request {};

class Sender {
 public:
  explicit Sender(rt::mpsc::UnboundedSender<Request> tx) noexcept : tx_(std::move(tx)) {}

  // Sends one termination request. When the receiving end is gone (the
  // watcher has already fired) it logs a warning and returns: the caller
  // carries on.
  void terminate();

 private:
  rt::mpsc::UnboundedSender<Request> tx_;
};

class Receiver {
 public:
  explicit Receiver(rt::mpsc::Receiver<Request> rx) noexcept : rx_(std::move(rx)) {}

 private:
  friend class Wait;
  rt::mpsc::Receiver<Request> rx_;
};

std::pair<Sender, Receiver> channel();

// Completes on the first termination request. Once every sender is gone
// before one arrived, it says so in the log, lets the receiver go and never
// completes, so that a waiter is left with its other sources. Belongs to
// one task; keep it alive while a source made from it is in use.
class Wait {
 public:
  explicit Wait(Receiver receiver) noexcept : rx_(std::move(receiver.rx_)) {}

  rt::Task<void> wait();

  struct Source {
    using result_type = std::monostate;
    Wait* w;
    std::optional<result_type> poll(rt::detail::WaitNode& n);
    bool arm(rt::detail::WaitNode& n);
    void disarm(rt::detail::WaitNode& n) noexcept;
  };
  // For rt::select.
  Source source() noexcept { return Source{this}; }

 private:
  std::optional<rt::mpsc::Receiver<Request>> rx_;  // gone once every sender is
};

}  // namespace dunvo::control::terminate
