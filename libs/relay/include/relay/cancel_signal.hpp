#pragma once
// A client's cancel requests, from the connection that brings one to the
// session that runs the client's statements.
//
// Whoever brought a request learns when it has been dealt with: the signal
// carries the sending end of a one-shot channel and is dropped then, at once
// when it had nothing to stop, or once the server closed the CancelRequest
// connection it was forwarded on (by then the server has signalled its
// backend). So a cancel connection closes as PostgreSQL closes its own: a
// client's cancel call that returns has had its effect.
//
// The session says whether it will look at its signals (from a batch's start
// until its exchange ends): a request that comes between exchanges has
// nothing to stop, and its connection closes at once; the session drops it
// before its next batch. One request waits in the channel at a time: another
// that comes meanwhile adds nothing and closes at once.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"

namespace relay {

struct CancelSignal {
  // Dropped (never sent on) when the request has been dealt with.
  rt::oneshot::Sender<std::monostate> done;
};

// What a requester waits on: it closes when the request has been dealt with.
using CancelDone = rt::oneshot::Receiver<std::monostate>;

class CancelReceiver;

class CancelSender {
 public:
  CancelSender() = default;

  // Hands a request to the session. The wait comes back when there is one:
  // none when a request waits already, the session is between exchanges or
  // is gone.
  std::optional<CancelDone> send();

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_channel();
  rt::mpsc::Sender<CancelSignal> tx_;
  std::shared_ptr<std::atomic<bool>> watching_;
};

class CancelReceiver {
 public:
  CancelReceiver() = default;

  // A batch starts: requests from now on are its own. Those that came
  // before had nothing to stop: they are dropped.
  void watch() noexcept;
  // The exchange has ended: requests have nothing to stop until the next
  // batch. Those that came during the exchange and were not forwarded are
  // dropped.
  void unwatch() noexcept;

  // The signals, for a select (`rt::recv(signals())`).
  rt::mpsc::Receiver<CancelSignal>& signals() noexcept { return rx_; }

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_channel();
  void drop_waiting() noexcept;

  rt::mpsc::Receiver<CancelSignal> rx_;
  std::shared_ptr<std::atomic<bool>> watching_;
};

// A session's cancel channel (one waiting request at most).
std::pair<CancelSender, CancelReceiver> cancel_channel();

}  // namespace relay
