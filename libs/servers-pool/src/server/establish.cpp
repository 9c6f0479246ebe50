/*
 * Opens a server connection and brings it to the point where it takes queries, retrying until a
 * back-off policy gives up. One attempt connects, negotiates TLS unless it is switched off, logs
 * in and waits for ready, with a single deadline over all steps. Failures become errors whose
 * transport and refusal fields can carry the I/O error and the SQLSTATE beside the cause chain;
 * the retry loop hands them to the policy. The up/down reporter hears of a ready server from the
 * attempt and of a failed attempt from the loop.
 */
#include "servers_pool/server/establish.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/cursor.hpp"
#include "base/duration.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "connection/error.hpp"
#include "db_connection/establish.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/settings.hpp"

namespace servers_pool::server::establish {

namespace {

constexpr std::string_view kTarget = "servers_pool::server::establish";
constexpr std::string_view kLoginTarget = "db_connection::establish";
constexpr std::size_t kBufferSize = 65536;
constexpr std::uint32_t kSslRequestCode = 80877103;

using Clock = std::chrono::steady_clock;
using connection::Connection;
namespace login = db_connection::establish;

// The OS error nearest the system call in a cause chain; lower layers keep
// I/O errors as typed causes. Anything else (an early end of stream, a
// protocol or TLS failure) is no OS error.
std::optional<base::IoError> os_error_at_bottom(const base::Source& source) {
  // An I/O error without a positive OS code counts as none, which leaves the transport field
  // empty.
  auto io = base::io_error_in(source);
  if (!io || io->os_code <= 0) return std::nullopt;
  return io;
}

// The text names the limit of the whole attempt, not the time the cut-off step had: with a limit
// of 10 s and 9 s spent on connecting, a login stopped after 1 s still says 10 s.
base::IoError timed_out(std::chrono::nanoseconds limit) {
  return base::io_error(base::IoKind::TimedOut,
                        fmt::format("no answer from the server within {}", base::duration::format(limit)));
}

// ---- the attempt's errors ----

Error connection_establish(const connection::Error& e) {
  Error out(ErrorKind::ConnectionEstablish, "Connection establish error", e.as_source());
  // Only the Establish kind gets a transport error; for other kinds an OS error may still stand in
  // the source but is not singled out.
  if (e.kind == connection::ErrorKind::Establish) out.transport = os_error_at_bottom(e.source);
  return out;
}

Error connect_timed_out(const connection::addr::SocketAddr& address, std::chrono::nanoseconds limit) {
  const base::IoError io = timed_out(limit);
  Error out(ErrorKind::ConnectionEstablish, "Connection establish error",
            connection::establish_error(address, io).as_source());
  // Set directly, not looked up in the chain: this error was made here and came from no system
  // call.
  out.transport = io;
  return out;
}

// The login's failures that the back-off judges by their I/O error: sending
// the start-up or an authentication message, and reading a message.
bool judged_by_io(const login::Error& e) {
  switch (e.kind) {
    case login::ErrorKind::Startup:
    case login::ErrorKind::AuthSending:
    case login::ErrorKind::LoginPacketLoad:
    case login::ErrorKind::WaitReadyPacketLoad:
      return true;
    default:
      return false;
  }
}

Error login_error(const login::Error& e) {
  Error out(ErrorKind::Login, "Login error", e.as_source());
  if (judged_by_io(e)) out.transport = os_error_at_bottom(e.source);
  if (e.server_error) out.refusal = e.server_error->sqlstate_code;
  return out;
}

Error wait_for_ready_error(const login::Error& e) {
  Error out(ErrorKind::WaitForReady, "Packet loading error while waiting for ready-for-query", e.as_source());
  if (judged_by_io(e)) out.transport = os_error_at_bottom(e.source);
  if (e.server_error) out.refusal = e.server_error->sqlstate_code;
  return out;
}

Error timed_out_in(ErrorKind kind, std::string message, std::chrono::nanoseconds limit) {
  const base::IoError io = timed_out(limit);
  Error out(kind, std::move(message), io.as_source());
  out.transport = io;
  return out;
}

// Failures of this step and of the TLS upgrade, timeouts included, fill neither transport nor
// refusal; what happened stands in the cause chain only.
Error ssl_request_error(const login::Error& e) {
  return Error(ErrorKind::SslRequest, "Unable to request an SSL connection", e.as_source());
}

Error tls_upgrade_error(const connection::Error& e) {
  return Error(ErrorKind::TlsUpgrade, "Unable to upgrade connection to a TLS", e.as_source());
}

// True when the handshake failed because the server's certificate or its
// host name did not pass our checks. The TLS library reports both with one
// reason, whose text stands in the cause chain.
bool is_verification_failure(const connection::Error& e) {
  // Looked up once, on first use; the literal stands in when the library has no text for the code.
  static const std::string reason = [] {
    const char* r = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED));
    return std::string(r ? r : "certificate verify failed");
  }();
  if (e.message.find(reason) != std::string::npos) return true;
  for (const base::ErrorNode* n = e.source.get(); n != nullptr; n = n->source.get()) {
    if (n->message.find(reason) != std::string::npos) return true;
  }
  return false;
}

// Exactly one byte is read, since whatever follows the server's answer belongs to the TLS
// handshake or to the login.
rt::Task<std::expected<std::uint8_t, base::IoError>> read_byte(Connection& stream) {
  std::uint8_t byte = 0;
  auto [ec, n] = co_await boost::asio::async_read(stream, boost::asio::buffer(&byte, 1),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  if (n != 1) co_return std::unexpected(base::early_eof());
  co_return byte;
}

// A step run under the attempt's deadline ran out of time: the limit cut it
// off, or it failed when cut off (operations report their cancellation as
// an error of their own).
template <typename T>
bool out_of_time(const std::expected<T, rt::Elapsed>& step, Clock::time_point deadline) {
  // A step that succeeded is accepted even when the clock has passed the deadline. After false,
  // the outer expected holds a result, so callers may dereference it.
  return !step || (!step->has_value() && Clock::now() >= deadline);
}

std::string c_text(const c_strings::CString& s) { return base::escape::c_quoted(s.view()); }

}  // namespace

db_connection::ServerConfig login_config(connection::addr::SocketAddr socket_address,
                                         config::connection::ServerConnectionCfg connection_cfg) {
  db_connection::ServerConfig config{.address = std::move(socket_address),
                                     .user = settings::to_c_string(connection_cfg.username)};
  config.options.reserve(connection_cfg.options.size());
  for (const auto& [name, value] : connection_cfg.options) {
    config.options.emplace_back(settings::to_c_string(name), settings::to_c_string(value));
  }
  if (connection_cfg.database) config.database = settings::to_c_string(*connection_cfg.database);
  if (connection_cfg.password) config.password = settings::to_c_string(*connection_cfg.password);
  return config;
}

// One attempt without retries. It reports the server up itself but leaves down to its caller, and
// it holds references throughout, so the arguments must outlive the coroutine; establish keeps
// them in its own frame.
rt::Task<std::expected<Established, Error>> establish_once(const std::string& host,
                                                           const server_address::ServerAddress& address,
                                                           const db_connection::ServerConfig& config,
                                                           cluster::up_down_reporter::UpDownReporter& reporter,
                                                           const config::tls::TlsClientOptions& tls,
                                                           std::chrono::nanoseconds time_limit) {
  std::vector<std::uint8_t> buffer(kBufferSize, 0);
  const auto start = Clock::now();
  // Each step gets what the former ones left: with 10 s in all and 4 s gone on connecting and TLS,
  // login and ready share 6 s. A second, plain connection draws on the same rest.
  const auto deadline = start + time_limit;
  LOG_DEBUG(kTarget, "Connection to {} initiated", config.address);

  bool use_tls = !tls.no_tls;
  std::optional<Connection> stream;
  for (;;) {  // twice at most: a TLS fall-back opens one new plain connection
    // On the second pass this drops the connection whose handshake failed; it cannot carry the
    // plain protocol any more.
    stream.reset();
    auto connected = co_await rt::timeout_at(deadline, Connection::establish(config.address));
    if (out_of_time(connected, deadline)) co_return std::unexpected(connect_timed_out(config.address, time_limit));
    if (!*connected) co_return std::unexpected(connection_establish(connected->error()));
    stream.emplace(std::move(**connected));
    if (!use_tls) break;

    // Eight bytes without a type byte: the length, which counts itself, then the code, both
    // big-endian.
    base::Cursor request(buffer);
    auto prepared = request.put_u32_be(8);
    if (prepared) prepared = request.put_u32_be(kSslRequestCode);
    if (!prepared) co_return std::unexpected(ssl_request_error(login::prepare_ssl_request(prepared.error())));
    auto sent = co_await rt::timeout_at(deadline, stream->write_all(request.written()));
    if (out_of_time(sent, deadline)) {
      co_return std::unexpected(ssl_request_error(login::send_ssl_request(timed_out(time_limit))));
    }
    if (!*sent) co_return std::unexpected(ssl_request_error(login::send_ssl_request(sent->error())));
    LOG_TRACE(kLoginTarget, "SSL request sent");

    auto answer = co_await rt::timeout_at(deadline, read_byte(*stream));
    if (out_of_time(answer, deadline)) {
      co_return std::unexpected(ssl_request_error(login::read_ssl_response(timed_out(time_limit))));
    }
    if (!*answer) co_return std::unexpected(ssl_request_error(login::read_ssl_response(answer->error())));

    if (**answer == 'S') {
      // The handshake takes the configured host or its override, not the resolved socket address,
      // because the certificate is checked against a name.
      const std::string server_name = tls.domain_override ? *tls.domain_override : host;
      auto upgraded = co_await rt::timeout_at(deadline, stream->tls_connect(tls.connector, server_name));
      // A timeout never falls back to plain: the new connection would have the same spent
      // deadline.
      if (out_of_time(upgraded, deadline)) {
        co_return std::unexpected(tls_upgrade_error(connection::wrap_tls(timed_out(time_limit))));
      }
      if (*upgraded) break;
      Error failed = tls_upgrade_error(upgraded->error());
      // A server whose certificate or name fails our checks may be anyone:
      // it must never get the password in the clear.
      if (tls.only_tls || is_verification_failure(upgraded->error())) co_return std::unexpected(std::move(failed));
      LOG_ERROR(kTarget, "Unable to establish a TLS connection: {}\nFalling back to a non-TLS", base::chain_form(failed));
      // Makes the next pass leave the loop right after connecting; left true, a failing handshake
      // would be repeated until the deadline.
      use_tls = false;
      continue;
    }
    // After a refusal the same connection goes on in the clear; only a failed handshake needs a
    // new one.
    if (**answer == 'N') {
      LOG_DEBUG(kTarget, "Server refused to initialize a TLS connection");
      if (tls.only_tls) co_return std::unexpected(Error(ErrorKind::TlsRequired, "TLS is required, but the server refused"));
      break;
    }
    // Any other byte ends the attempt, for example the 'E' that opens an error response.
    co_return std::unexpected(ssl_request_error(login::unknown_ssl_response(**answer)));
  }

  auto logged_in = co_await rt::timeout_at(deadline, login::login(*stream, buffer, config));
  if (out_of_time(logged_in, deadline)) co_return std::unexpected(timed_out_in(ErrorKind::Login, "Login error", time_limit));
  if (!*logged_in) co_return std::unexpected(login_error(logged_in->error()));

  LOG_TRACE(kTarget, "Waiting for `ready` message from {}, buf.len() = {}", config.address, buffer.size());
  auto ready = co_await rt::timeout_at(deadline, login::wait_for_ready(*stream, buffer, true));
  if (out_of_time(ready, deadline)) {
    co_return std::unexpected(
        timed_out_in(ErrorKind::WaitForReady, "Packet loading error while waiting for ready-for-query", time_limit));
  }
  if (!*ready) co_return std::unexpected(wait_for_ready_error(ready->error()));
  LOG_TRACE(kTarget, "Server {} is ready: {}", config.address, (*ready)->status);

  // Only now, since a server that accepts connections may still refuse the login or never become
  // ready.
  reporter.up(address);

  std::shared_ptr<const c_strings::CString> server_version;
  auto reported = std::make_shared<reported_parameters::ReportedParameters>();
  for (auto& p : (*ready)->parameters) {
    if (p.name.view() == "server_version") {
      // The first server_version wins and a repeated one is dropped; neither goes into the
      // reported parameters.
      if (!server_version) server_version = std::make_shared<const c_strings::CString>(std::move(p.value));
      continue;
    }
    reported->keep(p.name, p.value);
  }

  const bool tls_enabled = stream->is_tls();
  const std::string user = c_text(config.user);
  // PostgreSQL takes the user name as the database when none is given, so the log shows that.
  const std::string database = c_text(config.database ? *config.database : config.user);
  const std::string elapsed = base::duration::debug_form(Clock::now() - start);
  const auto& key_data = (*ready)->key_data;
  if (key_data) {
    LOG_INFO(kTarget, "Connection to {} (user {}, db {}, pid {}, TLS {}) established in {}", config.address, user,
             database, key_data->process_id, tls_enabled ? "enabled" : "disabled", elapsed);
  } else {
    LOG_INFO(kTarget, "Connection to {} (user {}, db {}, TLS {}) established in {}", config.address, user, database,
             tls_enabled ? "enabled" : "disabled", elapsed);
  }
  co_return Established{std::move(*stream), key_data, std::move(server_version), std::move(reported)};
}

// Everything comes by value, because the coroutine may run long after the caller's own objects are
// gone. The address is fixed for all attempts: retries connect to the same socket address without
// resolving the host again.
rt::Task<std::expected<Opened, Error>> establish(std::string host, server_address::ServerAddress address,
                                                 connection::addr::SocketAddr socket_address,
                                                 config::connection::ServerConnectionCfg connection_cfg,
                                                 config::tls::TlsClientOptions tls, back_off::BackOffConfig back_off,
                                                 std::chrono::nanoseconds delay,
                                                 cluster::up_down_reporter::UpDownReporter reporter,
                                                 std::chrono::nanoseconds attempt_time_limit) {
  back_off::BackOff policy(back_off);
  const db_connection::ServerConfig config = login_config(std::move(socket_address), std::move(connection_cfg));
  // Waited once, ahead of the first attempt; pauses between attempts come from the policy.
  if (delay > std::chrono::nanoseconds::zero()) co_await rt::sleep(delay);
  for (;;) {
    // Each attempt gets the full limit anew, and the pauses do not count against it.
    auto attempt = co_await establish_once(host, address, config, reporter, tls, attempt_time_limit);
    if (attempt) co_return Opened{std::move(*attempt), std::move(reporter)};
    reporter.down(address);
    auto decision = policy.handle(std::move(attempt.error()));
    // The loop has no count of its own: it ends by success or by GiveUp, which returns the error.
    // WaitAndRetry pauses first; any other decision retries at once.
    if (auto* give_up = std::get_if<back_off::GiveUp>(&decision)) co_return std::unexpected(std::move(give_up->error));
    if (auto* wait = std::get_if<back_off::WaitAndRetry>(&decision)) co_await rt::sleep(wait->wait);
  }
}

}  // namespace servers_pool::server::establish
