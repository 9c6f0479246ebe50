#pragma once
// The relay engine of one authenticated client: it reads the client's
// messages in batches, takes a backend from the pool for them, writes the
// batch to the backend and passes the answers back, until the client sends
// Terminate or something fails.
//
//   relay::Relay relay(client, pool, arena, RelayMode::Smart, 300s, 60s, std::move(cancel_rx), task);
//   auto done = co_await relay.run();   // success: the client sent Terminate
//
// Between exchanges the relay is in `WaitForClient` (maybe still holding a
// backend); after a batch went out it is in `WaitForBackend` until the last
// ReadyForQuery the batch asked for has come back. A batch's first message
// is read whole (as far as a window holds it) before a backend is taken for
// it, and a client that pauses inside a message longer than the message wait
// limit ends its session: a slow client holds no backend that others need. Messages pass through
// windows on arena chunks (msg_relay) unchanged; no message is copied except
// into the batch's copy, kept so that a batch a backend never saw can be sent
// again on another one.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "async_fixed_arena/arena.hpp"
#include "c_strings/c_str.hpp"
#include "metrics_collector/helper.hpp"
#include "msg_relay/error.hpp"
#include "msg_relay/inner.hpp"
#include "relay/cancel_signal.hpp"
#include "relay/client_connection.hpp"
#include "relay/error.hpp"
#include "relay/obtain.hpp"
#include "relay/relay_mode.hpp"
#include "relay/startup_parameters.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "servers_pool/handler/backend_socket_handler.hpp"
#include "servers_pool/handler/pool_handler.hpp"
#include "servers_pool/statement_kind.hpp"

namespace msg_relay {
class Relay;
class Message;
}

namespace relay {

using servers_pool::StatementKind;
using servers_pool::handler::BackendSocketHandler;
using servers_pool::handler::PoolHandler;

// The read-only marker a Query may start with to ask for a replica.
inline constexpr std::string_view kReadonlyMarker = "/*dunvo:readonly*/";
// A batch is sent again at most this often.
inline constexpr std::uint8_t kMaxRepeats = 3;

// The most arena chunks a session holds at once: a window each way (the
// duplex; every other step holds one, and a step's chunk goes back before
// the next step takes its own). The arena keeps this many back for every
// backend that can be held at once.
inline constexpr std::size_t kChunksPerSession = 2;

// An idle session waits for its client by reading the start of the next
// batch into a buffer of this size in the relay (a typical short query fits
// whole): the read is its own proof of data, where a readiness wait costs a
// re-arm of the descriptor and a peek to confirm it.
inline constexpr std::size_t kFirstReadLen = 128;

// A batch's copy buffer is kept for the next batch of the session, so that
// ordinary batches allocate none; one that grew past this many bytes (a batch
// far larger than usual) is freed instead, so that an idle session keeps no
// large buffer.
inline constexpr std::size_t kSpareCopyLimit = 4096;

// Puts the copy buffer of a finished batch aside as `spare`, by the rule
// above.
void keep_spare_copy(std::vector<std::uint8_t>& spare, std::vector<std::uint8_t>&& used) noexcept;

// What one batch written to a backend carries into the wait for its answer.
struct Batch {
  // The query identifier of a batch classified as a statement.
  std::optional<std::int64_t> query_id;
  // Every byte written to the backend, while the batch can be repeated.
  msg_relay::CopyBuffer copy;
  // How often this batch has been sent again already.
  std::uint8_t repeats = 0;
  // A replica refused it as a write: it goes to the primary from now on.
  bool to_primary = false;
  // The last Query, FunctionCall or Sync of the batch was a Query or a
  // FunctionCall (a copy from the client it starts ends with its own
  // ReadyForQuery; one started by Execute ends with the next Sync).
  bool last_counted_query = false;
  // Messages follow the last Query or Sync: the backend is inside an
  // extended-protocol sequence that no ReadyForQuery will close.
  bool open_after_sync = false;
  // The batch carries copy data: the ReadyForQuery it waits for may need
  // more of it from the client first.
  bool carries_copy = false;
};

// A parameter's value as the server reported it (ParameterStatus).
// Kept as the server's bytes: written back as they are.
struct ReportedValue {
  c_strings::CString name;
  c_strings::CString value;
};

// A batch to send again, in the state between exchanges.
struct Replay {
  std::vector<std::uint8_t> bytes;
  std::uint8_t repeats = 0;
  bool to_primary = false;
};

// A state names where the session stands; what it holds lives in the relay
// itself, so that a step moves no guard and no buffer: the backend held
// between exchanges or answering a batch (`Relay::backend_`), the batch
// written to it (`Relay::batch_`) and the copy of a batch to send again
// (`Relay::replay_`).
namespace state {
// No exchange runs; the relay may still hold a backend from the last one,
// and a batch copy to send again to another backend.
struct WaitForClient {
  // The held backend may send more without a new batch (the last one asked
  // for no ReadyForQuery, or left messages after its last Sync): wait for
  // either side instead of reading the client alone.
  bool backend_may_speak = false;
};
// A batch was written to the held backend; its answers are awaited.
struct WaitForBackend {};
struct Busy {};
struct Terminated {};
}  // namespace state

using State = std::variant<state::WaitForClient, state::WaitForBackend, state::Busy, state::Terminated>;

class Relay {
 public:
  // Signals of the client's cancellation token (relay/cancel_signal.hpp).
  using CancelReceiver = relay::CancelReceiver;

  // `arena` must outlive the relay; `task` is the client task's own handle,
  // handed to the pool with every take so that a switch-over can abort it.
  // `message_wait_limit`: the longest the client may pause inside one of its
  // messages.
  Relay(ClientConnection client, PoolHandler pool, const async_fixed_arena::ArenaRef& arena, RelayMode mode,
        std::chrono::nanoseconds client_wait_limit, std::chrono::nanoseconds message_wait_limit,
        CancelReceiver cancel_rx, rt::AbortHandle task);

  // Bytes of the client's read before the relay (with its login): the start
  // of its first batch, ahead of anything read from the client. And, when
  // the client's start-up parameters are to be put in force first (Session
  // mode), the rest of its login (ParameterStatus messages, BackendKeyData,
  // ReadyForQuery) as the handshake composed it: the relay takes the
  // backend, puts them in force and sends it with the session's values.
  // `told`: the values the client was told at login (see `told_`).
  // Before `run`.
  void start_with(std::vector<std::uint8_t> ahead, std::vector<std::uint8_t> login_report = {},
                  servers_pool::server::reported_parameters::SharedReportedParameters told = nullptr) noexcept {
    ahead_ = std::move(ahead);
    login_report_ = std::move(login_report);
    told_ = std::move(told);
  }

  // Until the client sends Terminate (success) or an error ends the session.
  // Dropping the relay where it stands gives a held backend back.
  rt::Task<std::expected<void, error::Error>> run();

  const State& state() const noexcept { return state_; }

  // How an exchange with a backend ended, and an exchange that carries both
  // directions at once (internal).
  struct Outcome;
  struct Duplex;
  const ClientConnection& client() const noexcept { return client_; }

  // Whether the client's stream ends between two messages: false only while
  // a message of an answer is passed on in pieces. What ends the session from
  // outside (the pooler's shutdown) may add a message of its own then.
  bool client_at_message_boundary() const noexcept { return !client_mid_message_; }

 private:
  using Step = std::expected<State, error::Error>;

  // Between exchanges with nothing held: the session waits for its client.
  bool idle() const noexcept;

  // The steps from an idle state (the client is readable) or a held one
  // until the relay is idle again or ends: the error that ends it, if any.
  rt::Task<std::unique_ptr<error::Error>> run_exchange();
  // The client step; a plain function that hands out the coroutine of the
  // step, `client_to_backend`, which also takes the backend.
  rt::Task<Step> process_wait_for_client(bool backend_may_speak);
  // The held backend may speak first: whichever side has data goes.
  rt::Task<Step> either_side_first();
  // Where a batch's first read goes when no window is there yet: the start
  // of `first_read_`, no more than a chunk holds (the window it seeds).
  std::span<std::uint8_t> first_read_room() noexcept;
  // From the client's first bytes to the batch written (plain, as above).
  rt::Task<Step> client_step();
  // Session mode's login when the client sent start-up parameters: the
  // take, the parameters put in force, the rest of the login sent; the
  // backend stays held. On failure what the client sent is dropped (the
  // close is then no reset that could destroy the FATAL).
  rt::Task<std::unique_ptr<error::Error>> log_in();
  // False when the client left while it waited for the backend.
  rt::Task<std::expected<bool, error::Error>> put_in_force(const std::vector<startup_parameters::Sent>& sent,
                                                           std::span<const std::uint8_t> report);
  // Runs `settings` on the held backend; the values its ParameterStatus
  // messages report go to `reported`, the last of each name.
  rt::Task<std::expected<void, error::Error>> apply_settings(const std::vector<startup_parameters::Setting>& settings,
                                                             std::vector<ReportedValue>& reported);
  // The server's first refusal of a setting: as the client gets it (a
  // FATAL), and its text.
  struct SettingsRefusal {
    std::vector<std::uint8_t> fatal;
    std::string message;
  };
  // The batch of `settings` written to the held backend and its answer read
  // up to its ReadyForQuery, as `apply_settings` and `sync_values` need it:
  // ParameterStatus messages go to `reported`, notices and notifications to
  // the client, a refusal to `refused`. An error: the backend failed, or
  // sent what is no message; it is then marked to be closed.
  rt::Task<std::expected<void, error::Error>> run_settings(const std::vector<startup_parameters::Setting>& settings,
                                                           const startup_parameters::BackendEncodings& encodings,
                                                           std::vector<ReportedValue>& reported,
                                                           std::optional<SettingsRefusal>& refused);
  // The names whose values the backend just taken must be brought to, the
  // values the client was told (none in Session mode, whose backend is the
  // session's own). Costs a compare of two pointers when the backend's
  // values are the very object the client was told; a compare of their
  // contents otherwise, after which, when they are the same, the backend
  // shares that object. No wait, no allocation.
  servers_pool::server::reported_parameters::NameSet values_to_sync() noexcept;
  // Puts the client's values of `names` in force on the held backend with
  // one set_config batch, before anything of the client's reaches it. A
  // refusal reaches the client as a FATAL; on any failure the backend is
  // marked to be closed.
  // The error, if any (by pointer: it waits in the client step's frame).
  rt::Task<std::unique_ptr<error::Error>> sync_values(servers_pool::server::reported_parameters::NameSet names);
  // A value the client is told from now on (a ParameterStatus it received).
  void tell(c_strings::CStr name, c_strings::CStr value);
  // Sends the client the login's FATAL `fatal` and gives the error that ends
  // the relay.
  rt::Task<error::Error> refuse_startup(std::vector<std::uint8_t> fatal, std::string message);
  // Writes a refusal that ends the session (the server's FATAL, as the
  // client gets it) within 10 s: a client that reads nothing does not hold
  // the session.
  rt::Task<void> send_refusal(std::span<const std::uint8_t> fatal);
  rt::Task<Step> client_to_backend(bool saved_reset_needed, bool saved_request_running);
  // The batch's chunk when none was free at once: from beyond the reserve
  // without a backend. None once the client's wait limit has passed, the
  // client told so as when its wait for a backend ends there.
  rt::Task<std::optional<async_fixed_arena::Chunk>> batch_chunk_waited();
  // The error that ends a wait for a chunk at the client's wait limit.
  error::Error chunk_wait_expired_error();
  // The pool's own idle take into `backend_`, without a wait; false when the
  // take must go through the manager (`obtain_queued`).
  bool obtain_idle(StatementKind kind, rt::Clock::time_point start);
  // CancelWhileObtain when the client asked to cancel while it waited.
  // With `client_left` (a login, whose client waits for its ReadyForQuery),
  // the client is watched while the answer is awaited: what it sends goes
  // onto `ahead_`, and when it leaves the take is given up, `*client_left`
  // set and no backend held.
  rt::Task<std::expected<void, error::Error>> obtain_queued(StatementKind kind, rt::Clock::time_point start,
                                                            bool* client_left = nullptr);
  // The client cancelled the batch at the window's front while it waited
  // for a backend: it gets the error of a cancelled statement. Success: the
  // batch was taken out of the window and answered as ended; otherwise the
  // session ends (the error went out as FATAL).
  rt::Task<std::expected<void, error::Error>> cancel_before_take(msg_relay::Relay& window,
                                                                 protocol::packet_kind::frontend::FrontendPacket first,
                                                                 std::size_t body_len);
  // A take's end: measured, logged, and the backend moved to this worker.
  void obtained(rt::Clock::time_point start);
  // Waits for the answer to the batch and passes it to the client.
  rt::Task<Step> process_wait_for_backend();
  // Backend output that arrived while no batch was waiting for it
  // (notifications, answers to a batch that asked for no ReadyForQuery).
  rt::Task<Step> pass_backend_output();
  // Passes backend messages to the client until the exchange ends (or, with
  // no batch, until nothing more is readable) at a message boundary.
  rt::Task<Outcome> backend_messages(msg_relay::Relay& window, Batch* batch);
  // `message.relay` from the backend to the client, marking the client's
  // stream as possibly cut inside a message (see `client_mid_message_`).
  connection::Task<std::expected<void, msg_relay::Error>> relay_to_client(msg_relay::Message& message,
                                                                          connection::Connection& backend);

  // The rest of an exchange with both directions at once (duplex.cpp), from
  // where one of them would wait: until the answer is complete and the
  // client's side is at a message boundary with nothing left to write.
  // `backend_ready`, `client_ready`: a read of that side is worth trying now.
  rt::Task<Outcome> duplex(Duplex& d, bool backend_ready, bool client_ready);
  // The same from an answer whose rest has not come yet.
  rt::Task<Outcome> duplex_after(msg_relay::Relay& window, Batch* batch);
  // The same from a batch whose rest the client has not sent yet, or whose
  // write the backend does not take at once.
  rt::Task<Outcome> duplex_after_request(msg_relay::Relay& window, bool client_ready);
  rt::Task<std::optional<Outcome>> answer_progress(Duplex& d, bool backend_ready);
  rt::Task<std::optional<Outcome>> request_progress(Duplex& d, bool client_ready);
  rt::Task<std::optional<Outcome>> write_request(Duplex& d);
  rt::Task<void> flush_request(Duplex& d, msg_relay::CopyBuffer* copy);
  rt::Task<void> answer_while_flushing(Duplex& d);
  // A signal (or, not `signalled`, the channel's end) in a duplex wait; an
  // end of the exchange when the forward was not seen through.
  rt::Task<std::optional<Outcome>> forward_cancel(Duplex& d, bool signalled);
  // Forwards a client's cancel to the held backend and returns once the
  // server has acted on it. False when that is not known within the limit
  // (a signal may still reach the backend): the backend is then retired.
  rt::Task<bool> forward_cancel_signal(std::chrono::nanoseconds limit);
  std::optional<Outcome> answer_step(Duplex& d);
  std::optional<Outcome> request_step(Duplex& d);
  bool answer_complete(const Duplex& d) const noexcept;
  bool watch_cancel(const Duplex& d) const noexcept;
  bool request_rest_fits(const Duplex& d) const noexcept;
  // A ParameterStatus (its body) passing in the held backend's answer.
  void note_parameter_status(std::span<const std::uint8_t> body);
  Outcome finish_duplex(Duplex& d, Outcome outcome);
  Outcome answer_read_failure(Duplex& d, msg_relay::inner::Error failure);
  Outcome request_write_failure(Duplex& d, msg_relay::Error failure);
  // Whether an ErrorResponse's body makes the batch go once more, to the
  // primary, instead of reaching the client (it reports and marks what the
  // error calls for either way).
  bool refused_as_replica(std::span<const std::uint8_t> body, Batch* batch, bool client_saw_answer);
  // The backend's readiness wait failed.
  Outcome backend_wait_failure(base::IoError failure, Batch* batch, bool client_saw_answer);
  // The state after an exchange that ended this way.
  Step exchange_end(Outcome outcome);

  rt::Task<StatementKind> classify(msg_relay::Relay& window, std::size_t body_len,
                                   protocol::packet_kind::frontend::FrontendPacket kind);
  // A failure while the batch was passed on or flushed: the next state (the
  // batch sent again elsewhere, the failed backend given back) or the error
  // that ends the relay.
  Step check_relay_result(msg_relay::Error failure, msg_relay::Relay& window);
  // The batch, of which the held backend took nothing, to be sent again on
  // another backend (`replay_`) when it may be repeated once more and its
  // bytes so far fit a window; the held backend is given back. False: it
  // may not.
  bool repeat_elsewhere(msg_relay::Relay& window);

  ClientConnection client_;
  // The executor of the task that runs the relay (set by `run`): taken
  // backends move to it.
  boost::asio::any_io_executor executor_;
  PoolHandler pool_;
  const async_fixed_arena::ArenaRef* arena_;
  std::chrono::nanoseconds client_wait_limit_;
  std::chrono::nanoseconds message_wait_limit_;
  CancelReceiver cancel_rx_;
  rt::AbortHandle task_;
  metrics_collector::helper::Timer obtain_timer_;
  metrics_collector::helper::Counter obtain_failed_;
  RelayMode mode_;
  State state_;
  // What the states hold (see `state`); the backend is given back when the
  // relay is dropped.
  std::optional<BackendSocketHandler> backend_;
  Batch batch_;
  std::optional<Replay> replay_;
  // What the idle wait read of the next batch (see `run`): its first bytes,
  // seeded into the batch's window, or the failure its header fetch reports.
  std::array<std::uint8_t, kFirstReadLen> first_read_{};
  std::uint8_t first_read_len_ = 0;
  boost::system::error_code first_read_error_;
  // What `start_with` handed over, until the first batch's window takes it.
  std::vector<std::uint8_t> ahead_;
  // The rest of the login for `log_in` to send (see `start_with`).
  std::vector<std::uint8_t> login_report_;
  // The values the client was told: at login, then by every ParameterStatus
  // passed on to it. Outside Session mode, a backend taken for it is
  // brought to them before its batch goes out (`values_to_sync`), so that
  // its statements run under what it was told whichever backend they
  // reach. Replaced, never changed in place; null when it was told none.
  servers_pool::server::reported_parameters::SharedReportedParameters told_;
  // The copy buffer of the last batch, kept for the next one so that a
  // session allocates it once (unless it outgrew kSpareCopyLimit).
  std::vector<std::uint8_t> spare_copy_;
  // Set while a message to the client is awaited in pieces (and left set
  // when the session is aborted there).
  bool client_mid_message_ = false;
  // The client sent Terminate behind other messages, or ended its stream
  // between two messages while answers were owed: they are answered as
  // PostgreSQL answers them before it reads the Terminate or the end, and
  // the session ends once the answers are out. Nothing the client sends
  // after it is read.
  bool terminating_ = false;
};

}  // namespace relay
