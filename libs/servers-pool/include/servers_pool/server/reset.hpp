#pragma once
// The tasks that take a given-back backend off the pool manager's hands: the
// reset task (cancel what may still run, roll back, restore or discard its
// settings, send it back) and the drop task (cancel what may still run,
// close it).
#include <chrono>
#include <cstdint>

#include "rt/task.hpp"
#include "servers_pool/pool/put.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server::reset {

// How long a cancel may take before the backend is given up.
inline constexpr std::chrono::seconds kCancelTimeLimit{10};
// How long the server may take to answer the reset. A server that never
// answers must not keep the backend (counted nowhere) for ever.
inline constexpr std::chrono::seconds kResetTimeLimit{10};

// Where the departed client left the backend, as its session saw it (the
// fields of the `Put` it came back in).
struct Plan {
  // A request may still be running: it is cancelled first.
  bool cancel = false;
  // ReadyForQuery messages the backend still owes the client's requests.
  std::uint64_t ready_pending = 0;
  // The backend waits for data of a COPY FROM STDIN.
  pool::CopyIn copy_in = pool::CopyIn::None;
  // The backend may be inside a transaction: "ROLLBACK".
  bool rollback = true;
  // The session state goes too: "DISCARD ALL" (after the rollback).
  bool discard = false;
  // A client's answer reported a setting (`Backend::answer_reported`): its
  // settings go back to its login's, "RESET ALL" (after the rollback), and
  // what the server reports then is heard. DISCARD ALL does as much.
  bool restore = false;

  // A backend that only comes back for its session state or its settings
  // reported Idle last and owes nothing: a ROLLBACK would only add a
  // warning to the server's log.
  static Plan of(const pool::Put& put) noexcept {
    return {put.cancel,
            put.ready_pending,
            put.copy_in,
            put.reset || put.cancel || put.ready_pending != 0 || put.copy_in != pool::CopyIn::None,
            put.discard,
            put.backend.answer_reported && !put.discard};
  }

  // Whether the backend needs any of it before it is pooled again.
  static bool wanted(const pool::Put& put) noexcept {
    return put.reset || put.cancel || put.discard || put.backend.answer_reported;
  }
};

// Ends what the backend still owes its departed client and rolls back: a
// CopyFail when a copy waits for data (and a Sync after one that Execute
// started: the copy's error leaves nothing for it to commit), then
// "ROLLBACK" and "DISCARD ALL" or "RESET ALL" as asked, as Query messages of
// their own. After either of the last two every ParameterStatus read is
// heard, and on success the names a client's answer told join the heard
// ones (`Backend::restored`).
// It reads past exactly the ReadyForQuery messages owed, then wants the
// completion of each of its own statements followed by ReadyForQuery Idle,
// and nothing else behind them; true when that is what came. No other Sync is sent: on a
// backend inside an extended-protocol sequence it would commit what the
// client had not committed, so such a backend never comes here (its session
// closes it). No time limit here. False leaves the connection unusable.
rt::Task<bool> rollback(backend::Backend& backend, const Plan& plan);

// Detached tasks; each ends by itself.
rt::Task<void> reset_task(backend::Backend backend, pool::PutSender put_tx, Plan plan,
                          std::chrono::nanoseconds reset_time_limit = kResetTimeLimit);
rt::Task<void> drop_task(backend::Backend backend, bool cancel);

}  // namespace servers_pool::server::reset
