#pragma once
// The give-back message: a backend on its way to the pool manager, from a
// client's guard, from a connection task that has just opened it, or from a
// reset task that has cleaned it.
#include <cstdint>

#include "rt/mpsc.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::pool {

// A COPY FROM STDIN waiting for the client's data, and what started it.
enum class CopyIn : std::uint8_t {
  None,
  // A Query: its failure ends with a ReadyForQuery of its own.
  Query,
  // Execute: after its failure the backend ignores everything up to a Sync.
  Execute,
};

struct Put {
  server::backend::Backend backend;
  // The connection must be reset (rolled back) before it is used again.
  bool reset = false;
  // A request may still be running on it.
  bool cancel = false;
  // ReadyForQuery messages it still owes the requests its client sent: the
  // reset reads past exactly these before its own answers.
  std::uint64_t ready_pending = 0;
  // It waits for the data of a COPY FROM STDIN: the reset ends the copy
  // with CopyFail first.
  CopyIn copy_in = CopyIn::None;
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
