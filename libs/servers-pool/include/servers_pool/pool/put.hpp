#pragma once
// The give-back message: a backend on its way to the pool manager, from a
// client's guard, from a connection task that has just opened it, or from a
// reset task that has cleaned it.
#include <cstdint>

#include "rt/mpsc.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::pool {

struct Put {
  server::backend::Backend backend;
  // The connection must be reset (rolled back) before it is used again.
  bool reset = false;
  // A request may still be running on it.
  bool cancel = false;
  // ReadyForQuery messages it still owes the requests its client sent: the
  // reset reads past exactly these before its own answers.
  std::uint64_t ready_pending = 0;
  // It waits for the data of a COPY FROM STDIN that a Query started: the
  // reset ends the copy with CopyFail first.
  bool copy_in = false;
  // Its session state (settings, prepared statements, temporary tables,
  // listens, advisory locks, held cursors) is discarded before another
  // client gets it.
  bool discard = false;
};

// The sending side of the pool manager's unbounded give-back channel. A send
// never waits; on a closed channel the Put comes back in the error and its
// backend is released by whoever holds it.
using PutSender = rt::mpsc::UnboundedSender<Put>;

}  // namespace servers_pool::pool
