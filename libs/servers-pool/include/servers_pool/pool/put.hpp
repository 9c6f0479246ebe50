#pragma once
// The give-back message: a backend on its way to the pool manager, from a
// client's guard, from a connection task that has just opened it, or from a
// reset task that has cleaned it.
#include "rt/mpsc.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::pool {

struct Put {
  server::backend::Backend backend;
  // The connection must be reset (rolled back) before it is used again.
  bool reset = false;
  // A request may still be running on it.
  bool cancel = false;
};

// The sending side of the pool manager's unbounded give-back channel. A send
// never waits; on a closed channel the Put comes back in the error and its
// backend is released by whoever holds it.
using PutSender = rt::mpsc::UnboundedSender<Put>;

}  // namespace servers_pool::pool
