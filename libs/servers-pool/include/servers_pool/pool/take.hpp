#pragma once
// The take message: a client session asking the pool manager for a backend.
#include <expected>

#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "servers_pool/handler/backend_socket_handler.hpp"
#include "servers_pool/pool/no_backend.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/statement_kind.hpp"

namespace servers_pool::pool {

// The manager's answer: the backend already wrapped in its guard, so that an
// answer nobody receives any more (the client gave up after it was sent)
// still gives the backend back through the manager when it is dropped.
using TakeAnswer = std::expected<handler::BackendSocketHandler, NoBackendForUserDb>;

struct Take {
  // Routing: primary, replica, or the cluster back end's choice. Rewritten
  // to Readonly or Master once the take waits in a queue.
  StatementKind kind;
  server::backend::SharedCString username;
  server::backend::SharedCString database;
  // The requesting client task, aborted should its backend's server move.
  rt::AbortHandle client;
  // Answered at most once; dropped unanswered when the take cannot be served.
  rt::oneshot::Sender<TakeAnswer> reply;
};

}  // namespace servers_pool::pool
