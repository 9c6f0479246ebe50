/*
 * Keeps the state of one server connection as it moves between waiting and active use. Status
 * changes go to the stats registration, and up or down verdicts to the cluster's reporter.
 * Parameter reports from the server update a shared set of values, while bit masks track which
 * names were heard directly and which came in an answer, until a restore merges the two.
 */
#include "servers_pool/server/backend.hpp"

#include <atomic>
#include <string_view>

#include "base/utf8.hpp"
#include "protocol/packet_kind.hpp"
#include "stats/backend_status.hpp"

namespace servers_pool::server::backend {

namespace {

std::atomic<std::size_t> next_backend_id{0};

}  // namespace

// Relaxed order is enough: the atomic add alone makes the ids distinct, and no other data is
// published through the counter. The first id is 0.
BackendId BackendId::next() noexcept { return BackendId(next_backend_id.fetch_add(1, std::memory_order_relaxed)); }

std::string BackendId::to_string() const { return fmt::format("Backend #{}", value_); }

std::string BackendDisplay::to_string() const {
  std::string_view version = "unknown";
  // A version that is absent or not valid UTF-8 is shown as "unknown", so raw bytes from the
  // server don't reach the formatted text.
  if (server_version && base::utf8::is_utf8(server_version->view())) version = server_version->view();
  return fmt::format("backend at {} ({}, user {}, db {}, server version {})", address, pid,
                     c_strings::debug(user ? user->as_c_str() : c_strings::CStr::literal("")),
                     c_strings::debug(database ? database->as_c_str() : c_strings::CStr::literal("")), version);
}

Backend::Backend(BackendId id_, server_id::ServerId server_id_, server_address::ServerAddress address_,
                 connection::Connection connection_,
                 std::optional<protocol::cancellation::CancelRequest> cancel_request_,
                 stats::BackendRegistration registration_, Clock::time_point deadline_,
                 cluster::up_down_reporter::UpDownReporter up_down_reporter_, SharedCString user_,
                 SharedCString database_, SharedCString server_version_)
    : id(id_),
      server_id(server_id_),
      address(std::move(address_)),
      connection(std::move(connection_)),
      cancel_request(cancel_request_),
      registration(std::move(registration_)),
      deadline(deadline_),
      up_down_reporter(std::move(up_down_reporter_)),
      user(std::move(user_)),
      database(std::move(database_)),
      server_version(std::move(server_version_)),
      idle_since(Clock::now()),
      expiration(deadline_) {}

// Restarts the idle clock that `ended_while_idle` measures from; `set_active` leaves it alone.
void Backend::set_waiting(Clock::time_point now) {
  registration.set_status(stats::BackendStatus::Kind::Waiting, connection.peer_address());
  idle_since = now;
}

void Backend::set_active() const {
  registration.set_status(stats::BackendStatus::Kind::Active, connection.peer_address());
}

void Backend::down() {
  down_ = true;
  up_down_reporter.down(address);
}

void Backend::up() {
  down_ = false;
  up_down_reporter.up(address);
}

// Tells whether a backend can no longer be used, without consuming a client's request. Pending
// input alone doesn't mean an end: only a closed stream or a waiting ErrorResponse does, and any
// other first packet gives false.
bool Backend::ended_while_idle(Clock::time_point now) noexcept {
  using Waiting = connection::Connection::IdleWaiting;
  // A backend that went idle moments ago was drained by its last client's
  // read on the worker it lives on: the reactor's record is as good as a
  // look. The ends a take must catch come to backends idle for longer
  // (terminated, timed out idle, a server going down), where a look costs
  // nothing worth counting.
  const auto input = connection.idle_input(now - idle_since < kIdleLookAfter);
  if (input.waiting == Waiting::Nothing) return false;
  if (input.waiting == Waiting::Ended) return true;
  return input.first == protocol::packet_kind::backend::BackendPacket(
                            protocol::packet_kind::backend::BackendPacket::ErrorResponse)
                            .id();
}

void Backend::heard(c_strings::CStr name, c_strings::CStr value) {
  const auto index = reported_parameters::index_of(name.view());
  if (!index) return;
  // Fresh even when the value is the one it holds: the report is what counts.
  fresh |= reported_parameters::name_bit(*index);
  keep_reported(name, value);
}

// Unlike `heard`, this doesn't mark the name fresh, since the value may be a client's. The two
// flags are set before the name lookup, so even a report of an untracked name counts.
void Backend::heard_in_answer(c_strings::CStr name, c_strings::CStr value) {
  answer_reported = true;
  carries_client_values = true;
  const auto index = reported_parameters::index_of(name.view());
  if (!index) return;
  answer_names |= reported_parameters::name_bit(*index);
  keep_reported(name, value);
}

// Names reported in answers become fresh only here. If `fresh` is 0b001 and `answer_names` is
// 0b110, `fresh` ends as 0b111 and `answer_names` as 0.
void Backend::restored() noexcept {
  fresh |= answer_names;
  answer_names = 0;
  answer_reported = false;
  carries_client_values = false;
}

void Backend::keep_reported(c_strings::CStr name, c_strings::CStr value) {
  const c_strings::CString* known = reported ? reported->find(name.view()) : nullptr;
  if (known != nullptr && known->view() == value.view()) return;
  // Copies the set and swaps the pointer instead of editing in place, so whoever else holds the
  // old set keeps seeing it unchanged. The equality check above spares that copy when a value is
  // merely repeated.
  auto next = reported ? std::make_shared<reported_parameters::ReportedParameters>(*reported)
                       : std::make_shared<reported_parameters::ReportedParameters>();
  next->keep(name, value);
  reported = std::move(next);
}

BackendDisplay Backend::display() const {
  // The process id comes from the cancel request, so a backend without one is displayed with no
  // pid.
  return BackendDisplay{
      .pid = pid_fmt::PidFmt{cancel_request ? std::optional<std::int32_t>(cancel_request->process_id) : std::nullopt},
      .address = address,
      .user = user,
      .database = database,
      .server_version = server_version,
  };
}

}  // namespace servers_pool::server::backend
