#pragma once
// A stream of POSIX signals (SIGINT, SIGTERM, SIGUSR1, ...).
//
//   rt::SignalStream usr1({SIGUSR1});
//   for (;;) { int sig = co_await usr1.recv(); ... }
//
// Signals that arrive while nobody waits are queued and delivered by later
// `recv` calls. A stream belongs to one task. `recv` is cancellable.
#include <initializer_list>
#include <memory>

#include "rt/detail/wait.hpp"

namespace rt {

class SignalStream {
 public:
  // On the current runtime.
  explicit SignalStream(std::initializer_list<int> signals);
  SignalStream(const boost::asio::any_io_executor& ex, std::initializer_list<int> signals);
  ~SignalStream();
  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;

  // The number of the next signal.
  Task<int> recv();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt
