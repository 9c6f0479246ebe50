#pragma once
// One open connection to a database server, with what the pool keeps about
// it: its identity, the server and address it belongs to, its cancel key, its
// statistics entry, its deadlines and where it reports its server up or down.
//
// A backend is always in exactly one place: an instance's idle queue, with a
// client (its id in the instance's given-away map), out for a heart-beat
// check, or with a reset, drop or connection task on its way back. It is
// move-only; destroying it closes the connection without a closing message
// and removes its statistics entry.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "c_strings/c_str.hpp"
#include "connection/connection.hpp"
#include "protocol/cancellation.hpp"
#include "servers_pool/cluster/up_down_reporter.hpp"
#include "servers_pool/pid_fmt.hpp"
#include "servers_pool/server/reported_parameters.hpp"
#include "servers_pool/server/server_address.hpp"
#include "servers_pool/server/server_id.hpp"
#include "servers_pool/server/slot.hpp"
#include "stats/statistics.hpp"

namespace servers_pool::server::backend {

using Clock = std::chrono::steady_clock;
// Names shared by every backend of one server, never changed once made.
using SharedCString = std::shared_ptr<const c_strings::CString>;

// The number of one backend for the life of the process, taken when its
// connection attempt is prepared (so ids of failed attempts are never seen on
// a backend). Shows as "Backend #12".
class BackendId {
 public:
  // The next number of the process-wide counter.
  static BackendId next() noexcept;

  explicit constexpr BackendId(std::size_t value) noexcept : value_(value) {}
  constexpr std::size_t value() const noexcept { return value_; }
  std::string to_string() const;

  friend constexpr auto operator<=>(const BackendId&, const BackendId&) = default;

 private:
  std::size_t value_;
};

// An owned snapshot of a backend for log lines:
// backend at 10.0.0.5:5432 (pid 4711, user "alice", db "sales", server version 15.4)
struct BackendDisplay {
  pid_fmt::PidFmt pid;
  server_address::ServerAddress address;
  SharedCString user;
  SharedCString database;
  SharedCString server_version;  // null when the server reported none

  std::string to_string() const;
};

class Backend {
 public:
  // Built by a connection task once the login succeeded: idle since now, its
  // idle expiration equal to its lifetime deadline, not marked down.
  Backend(BackendId id, server_id::ServerId server_id, server_address::ServerAddress address,
          connection::Connection connection, std::optional<protocol::cancellation::CancelRequest> cancel_request,
          stats::BackendRegistration registration, Clock::time_point deadline,
          cluster::up_down_reporter::UpDownReporter up_down_reporter, SharedCString user, SharedCString database,
          SharedCString server_version);

  Backend(Backend&&) noexcept = default;
  Backend& operator=(Backend&&) noexcept = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() = default;

  // Its place in its instance's count while it is out of the instance's
  // collections (empty otherwise). First, so that it goes after the
  // connection has closed.
  shared::Slot slot;
  BackendId id;
  server_id::ServerId server_id;
  // The instance address it was opened for; decides where it is given back.
  server_address::ServerAddress address;
  // Its peer address is the resolved server address.
  connection::Connection connection;
  // From the BackendKeyData of the login; none when the server sent none.
  std::optional<protocol::cancellation::CancelRequest> cancel_request;
  stats::BackendRegistration registration;
  // End of its lifetime.
  Clock::time_point deadline;
  cluster::up_down_reporter::UpDownReporter up_down_reporter;
  SharedCString user;
  SharedCString database;
  SharedCString server_version;  // null when the server reported none
  // The other parameters it reported at login that clients are told as
  // well, with every change it reported since (`heard`, `heard_in_answer`,
  // `keep_reported`): the values it has in force. Null for a backend made
  // without a login. Replaced, never changed in place; a client's relay
  // puts the very set its client was told here when the contents are the
  // same, so that its next take compares one pointer.
  reported_parameters::SharedReportedParameters reported;
  // The names of `reported` the server told since the pool manager last
  // looked: all of them at login, then each that a ParameterStatus brought.
  // The manager publishes them from here and clears the set.
  reported_parameters::NameSet fresh = 0;
  // `fresh` holds a login's values: the whole set a fresh session of its
  // pair has now, which replaces the pair's; a ParameterStatus is news of
  // the names it told.
  bool fresh_from_login = false;
  // A ParameterStatus went past in a client's answer while it held the
  // backend: its own SET, or a change the server made (a reload) that the
  // pool's own exchanges may never hear under load. Its give-back then goes
  // through the pool manager, which has its settings restored (RESET ALL,
  // off the client's path) before it is pooled again; what the server
  // reports there and the values the answer told are then what new
  // clients of the pair are told (`restored`).
  bool answer_reported = false;
  // The names of `reported` that a ParameterStatus in a client's answer
  // told since the pool manager last looked (`heard_in_answer`).
  reported_parameters::NameSet answer_names = 0;
  // `reported` may hold values a client put in force (its SET, or its own
  // values brought to the backend it took) since its login or its last
  // restore: its whole set is then no fresh session's, only the names the
  // server itself told since.
  bool carries_client_values = false;
  // When it last became idle.
  Clock::time_point idle_since;
  // End of its current idle period; set each time it goes back to the idle
  // queue, not changed when it is taken.
  Clock::time_point expiration;
  // The generation of its instance's idle queue when it was last taken
  // (`Shared::give_away`): a give-back that passes the pool manager by
  // finds the queue swept since when it differs.
  std::uint64_t taken_in = 0;

  // At or past its lifetime deadline or its idle expiration.
  bool expired(Clock::time_point now) const noexcept { return now >= deadline || now >= expiration; }
  bool expired() const noexcept { return expired(Clock::now()); }

  // Statistics status Waiting (with the peer address); idle since now.
  void set_waiting() { set_waiting(Clock::now()); }
  // The same with the caller's reading of the clock.
  void set_waiting(Clock::time_point now);
  // Statistics status Active.
  void set_active() const;

  // Marks the backend broken (its client-side guard then closes it instead
  // of giving it back) and reports its server down.
  void down();
  // Clears the mark and reports its server up.
  void up();
  bool is_down() const noexcept { return down_; }

  // Whether PostgreSQL ended the backend while it sat idle: its socket
  // holds the end of the stream (or a failure), or an ErrorResponse, the
  // FATAL a backend sends before it closes (terminated, timed out idle, the
  // server shutting down). Other messages an idle backend may be sent (a
  // notice, a notification, a parameter change) leave it usable. A backend
  // idle for less than `kIdleLookAfter` costs no system call while the
  // reactor knows its socket drained (see `Connection::idle_input`); one
  // idle longer, whose end may have come while a busy or starved worker
  // had not yet handled it, is looked at (one non-blocking peek).
  bool ended_while_idle(Clock::time_point now) noexcept;
  static constexpr Clock::duration kIdleLookAfter = std::chrono::milliseconds(20);

  // A ParameterStatus the pool read from it in an exchange of its own (the
  // heart-beat, a reset that discards the session): a name clients are told
  // joins `fresh`, and `reported` takes its value (a new set, only when the
  // value differs).
  void heard(c_strings::CStr name, c_strings::CStr value);

  // A ParameterStatus that went past in a client's answer: `reported` takes
  // the value (so that it always says what the session has in force), a
  // kept name joins `answer_names`, and `answer_reported` is set.
  void heard_in_answer(c_strings::CStr name, c_strings::CStr value);

  // Its settings were brought back to its login's (DISCARD ALL, RESET ALL)
  // and every ParameterStatus since was heard. A name a client's answer
  // told that the restore did not report again holds the value the answer
  // told (a reload's change, which no session setting hides): that is a
  // fresh session's now as well, so `answer_names` joins `fresh`, and the
  // answer's marks are cleared.
  void restored() noexcept;

  // `reported` with `value` for `name` (a new set, only when it differs),
  // and nothing else: for a value its holder put in force itself (a client's
  // own value, brought back to the backend it took), which is no news of
  // the pair's.
  void keep_reported(c_strings::CStr name, c_strings::CStr value);

  BackendDisplay display() const;

 private:
  bool down_ = false;
};

}  // namespace servers_pool::server::backend

template <>
struct std::hash<servers_pool::server::backend::BackendId> {
  std::size_t operator()(servers_pool::server::backend::BackendId id) const noexcept {
    return std::hash<std::size_t>{}(id.value());
  }
};

template <>
struct fmt::formatter<servers_pool::server::backend::BackendId> : fmt::formatter<std::string_view> {
  auto format(servers_pool::server::backend::BackendId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<servers_pool::server::backend::BackendDisplay> : fmt::formatter<std::string_view> {
  auto format(const servers_pool::server::backend::BackendDisplay& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
  }
};
