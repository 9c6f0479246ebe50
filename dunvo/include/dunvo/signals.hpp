#pragma once
// Signals caught for the rest of the process's life.
//
// Once caught, a signal never gets its default action back: a second SIGINT
// during the orderly stop, or a SIGUSR1 after the reload task ended or
// before it started, is caught and does nothing more than its waiters make
// of it. (The runtime's own signal streams restore the default action when
// the last stream goes, which would let such a late signal kill the process.)
//
// The handler only writes a byte to a pipe; `Caught::wait` turns the pipe's
// content into one notification however many signals arrived meanwhile.
#include <expected>
#include <memory>

#include "base/io_error.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace dunvo::signals {

class Caught {
 public:
  // Installs the handler for `sig` (once per signal; later calls return the
  // same object) and unblocks the signal in the calling thread (call it
  // before other threads exist to unblock it everywhere). Signals arriving
  // from now on, and one pending while blocked, are kept until waited for.
  static std::expected<std::shared_ptr<Caught>, base::IoError> install(int sig);

  // Waits until the signal has arrived at least once since the previous
  // wait, on the current runtime. One waiter at a time. Cancellable.
  rt::Task<void> wait();

  // Starts a detached task that turns every arrival into a notify_one() on
  // the returned Notify (one stored permit: arrivals while nobody waits
  // count once), for a select loop.
  std::shared_ptr<rt::Notify> notifications();

  ~Caught();
  Caught(const Caught&) = delete;
  Caught& operator=(const Caught&) = delete;

 private:
  Caught(int sig, int read_fd) : sig_(sig), read_fd_(read_fd) {}
  int sig_;
  int read_fd_;
};

}  // namespace dunvo::signals
