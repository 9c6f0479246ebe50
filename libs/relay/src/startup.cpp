// Session mode: the client's start-up parameters put in force on the backend
// it keeps, taken at login, as PostgreSQL puts them in force at login. Only
// then is the client told the rest of its login (the ParameterStatus
// messages with its session's values, BackendKeyData, ReadyForQuery), so
// that it writes its first statement in the encoding its session reads. A
// value the server refuses reaches the client as the FATAL it would get at
// login, before any ReadyForQuery, and the session ends.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "base/duration.hpp"
#include "c_strings/as_c_string.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "postgre_sql_errors/error.hpp"
#include "protocol/parameter_status.hpp"
#include "base/cursor.hpp"
#include "relay/relay.hpp"
#include "relay/startup_parameters.hpp"

namespace relay {

namespace {

// `write_all` as a task of the runtime's, for its time limit.
rt::Task<std::expected<void, base::IoError>> write_refusal(connection::Connection& client,
                                                           std::span<const std::uint8_t> bytes) {
  co_return co_await client.write_all(bytes);
}

using protocol::packet_kind::backend::BackendPacket;

// The ErrorResponse of a refusal, as a login's FATAL.
std::vector<std::uint8_t> as_fatal(postgre_sql_errors::PostgreErrorBorrowed refusal) {
  refusal.severity = postgre_sql_errors::ErrorSeverity::FATAL;
  std::vector<std::uint8_t> bytes(refusal.encoded_len().value_or(0));
  if (auto written = refusal.write_to(std::span<std::uint8_t>(bytes)); written) {
    bytes.resize(*written);
  } else {
    bytes.clear();
  }
  return bytes;
}

std::vector<std::uint8_t> as_fatal(const startup_parameters::Refusal& refusal) {
  const std::array<char, 6> code{refusal.sqlstate[0], refusal.sqlstate[1], refusal.sqlstate[2],
                                 refusal.sqlstate[3], refusal.sqlstate[4], '\0'};
  const auto sqlstate = postgre_sql_errors::ErrorCode::from_bytes(std::string_view(code.data(), code.size()));
  const c_strings::CString message = c_strings::into_c_string(refusal.message);
  return as_fatal(postgre_sql_errors::PostgreErrorBorrowed{
      .severity = postgre_sql_errors::ErrorSeverity::FATAL,
      .sqlstate_code = *sqlstate,
      .message = message.as_c_str(),
      .other_fields = {},
  });
}

// Writes what stays processed in `window` to the client when the socket
// takes it at once; false when the awaited flush must follow.
bool flushed_now(msg_relay::Relay& window, connection::Connection& client) noexcept {
  return window.inner().to_flush_len() == 0 || window.flush_now(client, false, nullptr);
}

// Whether the client's first bytes are a Terminate's header.
bool leaves_first(std::span<const std::uint8_t> first) noexcept {
  return first.size() >= detail::kHeaderLen && first[0] == 'X';
}

// The most of what a refused client sent that is read and dropped before
// its connection closes.
constexpr std::size_t kDiscardLimit = 256 * 1024;

// Reads and drops what the client has sent by now, without a wait: a socket
// closed with bytes unread is reset, and the reset can destroy the FATAL
// just written before the client reads it. Bounded, so that a client that
// keeps writing cannot hold the task here.
void discard_sent(connection::Connection& client) noexcept {
  std::array<std::uint8_t, 4096> sink;
  boost::system::error_code ec;
  for (std::size_t total = 0; total < kDiscardLimit;) {
    const std::size_t n = client.read_now(sink, ec);
    if (n == 0 || ec) break;
    total += n;
  }
}

// The ParameterStatus messages the session's own values call for: `report`
// (the login's block as the handshake composed it: ParameterStatus
// messages, BackendKeyData, ReadyForQuery) with each value `told` replaced
// where the name is there, and the other names of `told` after the block's
// last ParameterStatus.
std::vector<std::uint8_t> session_report(std::span<const std::uint8_t> report,
                                         const std::vector<ReportedValue>& told) {
  using protocol::parameter_status::ParameterStatus;
  std::size_t room = report.size();
  for (const auto& t : told) room += detail::kHeaderLen + t.name.size_with_nul() + t.value.size_with_nul();
  std::vector<std::uint8_t> out(room);
  base::Cursor cursor(out);
  std::vector<bool> used(told.size(), false);
  const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < told.size(); ++i) {
      if (told[i].name.view() == name) return i;
    }
    return std::nullopt;
  };
  bool rest_written = false;
  std::size_t at = 0;
  while (at + detail::kHeaderLen <= report.size()) {
    const auto header = report.subspan(at, detail::kHeaderLen);
    const std::int32_t length = detail::length_field(header);
    // Composed by the handshake: whole messages only.
    if (length < 4 || report.size() - at - 1 < static_cast<std::size_t>(length)) break;
    const auto message = report.subspan(at, 1 + static_cast<std::size_t>(length));
    at += message.size();
    if (message[0] == 'S') {
      if (auto parsed = ParameterStatus::parse(message.subspan(detail::kHeaderLen)); parsed) {
        if (const auto i = find(parsed->first.view())) {
          used[*i] = true;
          (void)ParameterStatus::write_to(told[*i].name, told[*i].value, cursor);
          continue;
        }
      }
    } else if (!rest_written) {
      rest_written = true;
      for (std::size_t i = 0; i < told.size(); ++i) {
        if (!used[i]) (void)ParameterStatus::write_to(told[i].name, told[i].value, cursor);
      }
    }
    (void)cursor.write(message);
  }
  if (!rest_written) {
    for (std::size_t i = 0; i < told.size(); ++i) {
      if (!used[i]) (void)ParameterStatus::write_to(told[i].name, told[i].value, cursor);
    }
  }
  out.resize(cursor.written().size());
  return out;
}

// The value a ParameterStatus message of the server reports, recorded as
// the last one of its name.
void record(std::vector<ReportedValue>& told, std::span<const std::uint8_t> body) {
  auto parsed = protocol::parameter_status::ParameterStatus::parse(body);
  if (!parsed) return;
  for (auto& t : told) {
    if (t.name.view() == parsed->first.view()) {
      t.value = c_strings::CString(parsed->second);
      return;
    }
  }
  told.push_back(ReportedValue{c_strings::CString(parsed->first), c_strings::CString(parsed->second)});
}

}  // namespace

rt::Task<std::unique_ptr<error::Error>> Relay::log_in() {
  // Once per session, whatever comes of it.
  const std::vector<startup_parameters::Sent> sent = std::move(client_.startup_parameters);
  client_.startup_parameters.clear();
  const std::vector<std::uint8_t> report = std::move(login_report_);
  login_report_ = std::vector<std::uint8_t>();
  // A client whose Terminate came with its start-up has left: it is told
  // nothing more, and its batch ends the session without a take.
  if (leaves_first(ahead_)) co_return nullptr;
  auto done = co_await put_in_force(sent, report);
  if (done && !*done) {
    // Gone while it waited for a backend: nothing to tell it.
    state_ = state::Terminated{};
    co_return nullptr;
  }
  if (done) {
    // Bytes the client sent ahead are its first batch; otherwise the held
    // backend may speak first, as between any two batches of a session.
    state_ = state::WaitForClient{ahead_.empty()};
    co_return nullptr;
  }
  backend_.reset();
  ahead_ = std::vector<std::uint8_t>();
  discard_sent(client_.stream());
  co_return std::make_unique<error::Error>(std::move(done.error()));
}

rt::Task<std::expected<bool, error::Error>> Relay::put_in_force(const std::vector<startup_parameters::Sent>& sent,
                                                                 std::span<const std::uint8_t> report) {
  auto settings = startup_parameters::settings_of(sent);
  if (!settings)
    co_return std::unexpected(co_await refuse_startup(as_fatal(settings.error()), settings.error().message));
  const auto start = rt::Clock::now();
  if (!obtain_idle(StatementKind::master(), start)) {
    // The client waits for the end of its login: one that gives up (a
    // connect timeout, a Terminate) leaves the queue at once.
    bool left = false;
    if (auto taken = co_await obtain_queued(StatementKind::master(), start, &left); !taken) {
      co_return std::unexpected(std::move(taken.error()));
    }
    if (left) co_return false;
  }
  std::vector<ReportedValue> told;
  if (!settings->empty()) {
    if (auto applied = co_await apply_settings(*settings, told); !applied)
      co_return std::unexpected(std::move(applied.error()));
  }
  // The settings stay until the Session's reset discards them.
  const std::vector<std::uint8_t> out = session_report(report, told);
  connection::Connection& client = client_.stream();
  if (!client.write_now(out)) {
    if (auto written = co_await client.write_all(out); !written) {
      co_return std::unexpected(error::relay(msg_relay::unexpected_io(written.error())));
    }
  }
  co_return true;
}

rt::Task<error::Error> Relay::refuse_startup(std::vector<std::uint8_t> fatal, std::string message) {
  LOG_DEBUG(detail::kTarget, "Start-up parameters of {} refused", client_);
  co_await send_refusal(fatal);
  co_return error::startup_refused(message);
}

rt::Task<void> Relay::send_refusal(std::span<const std::uint8_t> fatal) {
  constexpr auto kLimit = std::chrono::seconds(10);
  connection::Connection& client = client_.stream();
  if (fatal.empty() || client.write_now(fatal)) co_return;
  auto sent = co_await rt::timeout(kLimit, write_refusal(client, fatal));
  if (!sent || !*sent) {
    LOG_WARN("relay::response_error", "Unable to send an error to a client: {}",
             sent ? sent->error().message : fmt::format("it took nothing for {}", base::duration::format(kLimit)));
  }
}

rt::Task<std::expected<void, error::Error>> Relay::apply_settings(
    const std::vector<startup_parameters::Setting>& settings, std::vector<ReportedValue>& reported) {
  // The encodings the backend reported at its login decide what the server
  // can be given as text and what its client_encoding goes back to.
  startup_parameters::BackendEncodings encodings;
  if (const auto* values = backend_->backend().reported.get(); values != nullptr) {
    if (const auto* v = values->find("server_encoding")) encodings.server_encoding = v->view();
    if (const auto* v = values->find("client_encoding")) encodings.client_encoding = v->view();
  }
  std::optional<SettingsRefusal> refused;
  if (auto ran = co_await run_settings(settings, encodings, reported, refused); !ran)
    co_return std::unexpected(std::move(ran.error()));
  if (refused) co_return std::unexpected(co_await refuse_startup(std::move(refused->fatal), std::move(refused->message)));
  LOG_DEBUG(detail::kTarget, "Applied {} start-up parameters of {}", settings.size(), client_);
  co_return std::expected<void, error::Error>{};
}

rt::Task<std::expected<void, error::Error>> Relay::run_settings(
    const std::vector<startup_parameters::Setting>& settings, const startup_parameters::BackendEncodings& encodings,
    std::vector<ReportedValue>& reported, std::optional<SettingsRefusal>& refused) {
  BackendSocketHandler& handler = *backend_;
  auto& backend = handler.backend();
  connection::Connection& stream = backend.connection;
  connection::Connection& client = client_.stream();
  // The backend's state is the client's from here on: a Session's backend
  // is reset with its state discarded (`discard_session`, set by the take),
  // or, cut off half-way, closed, when it goes back.
  handler.reset_needed = true;
  handler.request_running = true;
  handler.retire = true;

  std::vector<std::uint8_t> batch;
  startup_parameters::apply_batch(settings, encodings, batch);
  if (!stream.write_now(batch)) {
    if (auto written = co_await stream.write_all(batch); !written) {
      backend.down();
      co_return std::unexpected(error::wait(std::move(written.error())));
    }
  }

  std::optional<async_fixed_arena::Chunk> chunk = arena_->try_acquire();
  if (!chunk) chunk.emplace(co_await arena_->acquire());
  msg_relay::Relay window(chunk->bytes());
  auto& in = window.inner();
  const auto failed = [&](msg_relay::Error e) {
    if (e.is_read_failure()) backend.down();
    return std::unexpected(error::relay(std::move(e)));
  };
  for (;;) {
    // What stays processed reaches the client before the relay waits.
    if (in.readable_len() < detail::kHeaderLen && !flushed_now(window, client)) {
      if (auto flushed = co_await window.flush(client, false); !flushed) co_return failed(std::move(flushed.error()));
    }
    std::optional<msg_relay::Header> header = window.header_now(stream, detail::kHeaderLen);
    if (!header) {
      auto fetched = co_await window.header(stream, detail::kHeaderLen);
      if (!fetched) co_return failed(std::move(fetched.error()));
      header = *fetched;
    }
    const auto view = header->view();
    auto kind = BackendPacket::try_from(view[0]);
    if (!kind) co_return std::unexpected(error::prepare_server_message(transfer::invalid_packet(kind.error())));
    const std::int32_t length = detail::length_field(view);
    if (length < 4) co_return std::unexpected(error::prepare_server_message(transfer::invalid_length(length)));
    const std::size_t body_len = static_cast<std::size_t>(length) - 4;
    const std::size_t total = detail::kHeaderLen + body_len;
    msg_relay::Message message(window, body_len, detail::kHeaderLen);

    // A parameter's value, the end and a refusal are read whole (when they
    // fit the window) to be looked at.
    const bool ready = *kind == BackendPacket::ReadyForQuery;
    const bool looked_at =
        (ready || *kind == BackendPacket::ParameterStatus || *kind == BackendPacket::ErrorResponse) &&
        total <= in.capacity();
    if (looked_at && in.readable_len() < total) {
      if (!flushed_now(window, client)) {
        if (auto flushed = co_await window.flush(client, false); !flushed) co_return failed(std::move(flushed.error()));
      }
      auto pulled = co_await in.pull(stream, total, total);
      if (!pulled) co_return failed(msg_relay::body_error(std::move(pulled.error())));
    }

    // The values the settings give are told in the login's report, once
    // every setting is in force.
    if (*kind == BackendPacket::ParameterStatus && looked_at) {
      record(reported, in.readable().subspan(detail::kHeaderLen, body_len));
      in.remove_readable_front(total);
      continue;
    }
    if (*kind == BackendPacket::ParameterStatus || *kind == BackendPacket::NoticeResponse ||
        *kind == BackendPacket::NotificationResponse) {
      if (!message.relay_now()) {
        if (auto passed = co_await relay_to_client(message, stream); !passed)
          co_return failed(std::move(passed.error()));
        client_mid_message_ = false;
      }
      continue;
    }
    if (looked_at) {
      if (!ready && !refused) {
        auto parsed =
            postgre_sql_errors::PostgreErrorBorrowed::parse(in.readable().subspan(detail::kHeaderLen, body_len));
        if (parsed) {
          refused.emplace(SettingsRefusal{as_fatal(*parsed),
                                          parsed->message ? std::string(parsed->message->view()) : std::string()});
        }
      }
      // Taken out of the window unsent: the client asked for neither.
      in.remove_readable_front(total);
      if (ready) break;
      continue;
    }
    if (*kind == BackendPacket::ErrorResponse && !refused) {
      // Too long to look at: the refusal in general terms.
      refused.emplace(SettingsRefusal{as_fatal(startup_parameters::Refusal{"22023", "invalid start-up parameters"}),
                                      "invalid start-up parameters"});
    }
    // The statement's own answers (ParseComplete, BindComplete, DataRow,
    // CommandComplete, CloseComplete) are the pooler's, not the client's.
    if (in.readable_len() >= total) {
      in.remove_readable_front(total);
      continue;
    }
    if (!flushed_now(window, client)) {
      if (auto flushed = co_await window.flush(client, false); !flushed) co_return failed(std::move(flushed.error()));
    }
    if (auto dropped = co_await message.discard(stream); !dropped) co_return failed(std::move(dropped.error()));
  }
  if (!flushed_now(window, client)) {
    if (auto flushed = co_await window.flush(client, false); !flushed) co_return failed(std::move(flushed.error()));
  }
  handler.request_running = false;
  handler.retire = false;
  co_return std::expected<void, error::Error>{};
}

}  // namespace relay
