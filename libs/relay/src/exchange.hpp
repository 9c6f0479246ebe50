#pragma once
// What the sources of one exchange share: how an exchange ended, and the
// state of an exchange that carries both directions at once (duplex.cpp).
#include <cstddef>
#include <optional>

#include "async_fixed_arena/arena.hpp"
#include "msg_relay/relay.hpp"
#include "relay/relay.hpp"
#include "rt/notify.hpp"

namespace relay {

struct Relay::Outcome {
  enum class Kind { Finished, Repeat, Failure, Fatal, Terminated };
  Kind kind;
  bool keep = false;             // Finished: the backend stays with the session
  std::optional<Replay> replay;  // Repeat
  std::optional<error::Error> error;
  // A Parse of a named statement went out on the way (Finished): the backend
  // is closed when it goes back.
  bool named_statement = false;
  // Fatal: the session ends with both directions at a message boundary (a
  // client that left between messages), so the backend may go back as it
  // stands, to be reset (a copy under way is ended with CopyFail there).
  bool clean = false;

  static Outcome finished(bool keep) { return {Kind::Finished, keep, std::nullopt, std::nullopt}; }
  static Outcome fatal(error::Error e) { return {Kind::Fatal, false, std::nullopt, std::move(e)}; }
  static Outcome repeat(Replay r) { return {Kind::Repeat, false, std::move(r), std::nullopt}; }
  static Outcome terminated() { return {Kind::Terminated, false, std::nullopt, std::nullopt}; }
};

// A forwarded cancel that the server did not see through within `limit`:
// the backend is closed and the session ends.
inline Relay::Outcome cancel_unsettled(std::chrono::nanoseconds limit) {
  return {Relay::Outcome::Kind::Failure, false, std::nullopt, error::cancel_unsettled(limit)};
}

// The rest of an exchange once one direction would wait: the client's
// messages and the backend's answers pass at the same time, each through a
// window of its own, until the answer is complete and the client's side
// stands at a message boundary with nothing left to write.
struct Relay::Duplex {
  explicit Duplex(Batch* asked) noexcept : batch(asked) {}

  // The batch whose answer this is; null for backend output no batch asked
  // for (then what the client sends meanwhile is not kept for a repeat).
  Batch* batch;

  // Backend to client: the window the answer began in (borrowed), or one on
  // a chunk of its own, made when the backend first has data.
  msg_relay::Relay* answer = nullptr;
  std::optional<async_fixed_arena::Chunk> answer_chunk;
  std::optional<msg_relay::Relay> answer_window;
  // Bytes of the current backend message still to pass on (0: the next
  // byte starts a message).
  std::size_t answer_passing = 0;
  // The backend has sent something of this exchange.
  bool answer_began = false;
  // A copy from the client is under way (CopyInResponse passed on).
  bool copy_in = false;

  // Client to backend, likewise.
  msg_relay::Relay* request = nullptr;
  std::optional<async_fixed_arena::Chunk> request_chunk;
  std::optional<msg_relay::Relay> request_window;
  std::size_t request_passing = 0;
  // The backend took bytes of this exchange before the duplex began.
  bool backend_took = false;
  bool named_statement = false;
  // The client's stream ended or failed: the session ends with this.
  std::optional<error::Error> client_failure;
  bool cancel_closed = false;
  // While the client stands inside a message: when its silence ends the
  // session (the message wait limit after its last bytes).
  std::optional<rt::Clock::time_point> client_deadline;

  // A write to the backend that had to wait runs beside the answer, so that
  // a backend blocked on its own output is read meanwhile.
  bool flushing = false;
  std::optional<msg_relay::Error> flush_failure;
  std::optional<Outcome> answer_end;
  rt::Notify flushed;
};

namespace exchange {

using protocol::packet_kind::frontend::FrontendPacket;

// The counts a client message changes as it goes to the backend: a Query,
// FunctionCall or Sync asks for one more ReadyForQuery, a Parse keeps the
// backend with the session, and messages after the last of those leave an
// extended-protocol sequence open.
void count_request(FrontendPacket kind, BackendSocketHandler& handler, Batch& batch) noexcept;

// A CopyInResponse passed on: the copy the backend waits in, and what
// started it (a Query, or Execute whose sequence then waits for a Sync).
void note_copy_in(BackendSocketHandler& handler, bool started_by_query) noexcept;

// A ReadyForQuery with this status, counted off on the backend; the error
// for a status that is none of PostgreSQL's.
std::optional<error::Error> count_ready_for_query(BackendSocketHandler& handler, std::uint8_t status);

// The outcome of a backend that failed: the batch again elsewhere when that
// cannot run it twice and its client has seen nothing of the answer.
Relay::Outcome backend_failure(error::Error e, Batch* batch, const BackendSocketHandler& backend,
                               bool client_saw_answer);
// The answer's header could not be read.
Relay::Outcome header_failure(msg_relay::Error failure, Batch* batch, BackendSocketHandler& handler,
                              bool client_saw_answer);
// A failure while an answer's body was read or passed on.
Relay::Outcome answer_failure(msg_relay::Error failure, Batch* batch, BackendSocketHandler& handler,
                              bool client_saw_answer);

}  // namespace exchange
}  // namespace relay
