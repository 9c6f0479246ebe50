#pragma once
// The tasks that take a given-back backend off the pool manager's hands: the
// reset task (cancel what may still run, roll back, send it back) and the
// drop task (cancel what may still run, close it).
#include <chrono>

#include "rt/task.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server::reset {

// How long a cancel may take before the backend is given up.
inline constexpr std::chrono::seconds kCancelTimeLimit{10};
// How long the server may take to answer the ROLLBACK. A server that never
// answers must not keep the backend (counted nowhere) for ever.
inline constexpr std::chrono::seconds kResetTimeLimit{10};

// Sends Sync and "ROLLBACK" and reads the answers up to the ROLLBACK's
// ReadyForQuery, skipping whatever an earlier request still had to say;
// true when the server completed the ROLLBACK and then reported Idle.
// No time limit here. False leaves the connection unusable.
rt::Task<bool> rollback(backend::Backend& backend);

// Detached tasks; each ends by itself.
rt::Task<void> reset_task(backend::Backend backend, pool::PutSender put_tx, bool cancel,
                          std::chrono::nanoseconds reset_time_limit = kResetTimeLimit);
rt::Task<void> drop_task(backend::Backend backend, bool cancel);

}  // namespace servers_pool::server::reset
