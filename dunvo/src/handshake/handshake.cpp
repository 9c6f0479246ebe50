#include "dunvo/handshake/handshake.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cursor.hpp"
#include "c_strings/as_c_string.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "postgre_sql_errors_generated/error_code.hpp"
#include "protocol/auth.hpp"
#include "protocol/cancellation.hpp"
#include "protocol/common.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/startup.hpp"

namespace dunvo::handshake {

using detail::kTarget;
using detail::load_body;
using detail::within;

namespace {

constexpr std::int32_t kSslRequestCode = 80877103;
constexpr std::int32_t kGssEncRequestCode = 80877104;
constexpr std::size_t kInitialHeaderLen = 8;
constexpr std::uint32_t kNewestProtocol = 3 << 16;  // 3.0

std::int32_t be_i32(std::span<const std::uint8_t> b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                                   static_cast<std::uint32_t>(b[2]) << 8 | b[3]);
}

bool debug_on() noexcept { return base::log::enabled(base::log::Level::Debug, kTarget); }

postgre_sql_errors::PostgreError fatal(std::string_view code, std::optional<std::string_view> message) {
  const std::array<char, 6> code_bytes{code[0], code[1], code[2], code[3], code[4], '\0'};
  return postgre_sql_errors::PostgreError{
      .severity = postgre_sql_errors::ErrorSeverity::FATAL,
      .sqlstate_code = *postgre_sql_errors::ErrorCode::from_bytes(std::string_view(code_bytes.data(), 6)),
      .message = message ? std::optional(c_strings::into_c_string(*message)) : std::nullopt,
      .other_fields = {},
  };
}

rt::Task<std::expected<void, Error>> send_single_byte(connection::Connection& client, std::uint8_t byte,
                                                      const Deadline& deadline) {
  co_return co_await detail::send(client, std::span<const std::uint8_t>(&byte, 1), deadline);
}

// Reads past `message`: what the window holds afterwards is what came
// behind it.
rt::Task<std::expected<void, Error>> skip(connection::Connection& client, msg_relay::Relay& window,
                                          msg_relay::Message& message, const Deadline& deadline) {
  if (auto body = message.load_now()) {
    window.inner().advance_processed(body->size());
    co_return std::expected<void, Error>{};
  }
  auto skipped = co_await within(deadline, message.discard(client));
  if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  if (!*skipped) co_return std::unexpected(error(ErrorKind::ReadBody, skipped->error().as_source()));
  co_return std::expected<void, Error>{};
}

// Reads into `room` what the client has sent by now, with no wait: the
// count, and in `failed` the end of the stream or the socket error a read
// met. Reads go on until one finds nothing (or the room is full), never
// stopping at a short one: a short read tells the reactor that the socket
// is drained, while the end of the stream may wait behind the bytes it
// took, and no new readiness would report it. A wait after such a read
// would last until the deadline; after a read that met the end it ends at
// once.
std::size_t read_sent(connection::Connection& client, std::span<std::uint8_t> room,
                      boost::system::error_code& failed) noexcept {
  failed.clear();
  std::size_t total = 0;
  while (total < room.size()) {
    const std::size_t n = client.read_now(room.subspan(total), failed);
    if (n == 0) break;
    total += n;
  }
  return total;
}

// The server side of the TLS handshake the client asked for, by the
// deadline; `end_point` takes the certificate's hash for channel binding
// when it can be computed.
rt::Task<std::expected<void, Error>> accept_tls(connection::Connection& client,
                                                const config::tls_server::TlsServerOptions& tls,
                                                const Deadline& deadline,
                                                scram_sha_256::server::TlsServerEndPoint& end_point) {
  auto upgraded = co_await within(deadline, client.tls_accept(*tls.acceptor));
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  if (!*upgraded) co_return std::unexpected(error(ErrorKind::TlsAccept, upgraded->error().as_source()));
  if (auto hash = client.tls_server_end_point()) {
    end_point = std::make_shared<const std::vector<std::uint8_t>>(std::move(*hash));
  }
  co_return std::expected<void, Error>{};
}

// What PostgreSQL says to bytes that came behind an SSLRequest or a
// GSSENCRequest, before its answer.
postgre_sql_errors::PostgreError unencrypted_data_refusal(std::string_view text) {
  auto reply = fatal("08P01", text);
  reply.add_field(postgre_sql_errors::field::Field<postgre_sql_errors::ErrorSeverity>::custom(
      'V', c_strings::into_c_string("FATAL")));
  reply.add_field(postgre_sql_errors::field::Field<postgre_sql_errors::ErrorSeverity>::text_field(
      postgre_sql_errors::field::FieldKind::Detail,
      c_strings::into_c_string(
          "This could be either a client-software bug or evidence of an attempted man-in-the-middle attack.")));
  return reply;
}

// The start-up parameters the pooler keeps; everything else is ignored.
struct StartupParameters {
  std::optional<c_strings::CString> user;
  std::optional<c_strings::CString> database;
  std::optional<std::string> application_name;
  // Protocol options ("_pq_." names) this server does not implement: all of
  // them. Reported back in NegotiateProtocolVersion.
  std::vector<c_strings::CString> unsupported_options;
  // The run-time parameters, application_name among them, when kept.
  std::vector<relay::startup_parameters::Sent> run_time;
};

std::expected<StartupParameters, Error> read_parameters(std::span<const std::uint8_t> body, bool keep_run_time) {
  StartupParameters out;
  protocol::startup::Parameters params(body);
  for (;;) {
    auto next = params.next();
    if (!next) break;
    if (!*next) return std::unexpected(error(ErrorKind::ParseParameters));
    const auto& [name, value] = **next;
    if (debug_on()) {
      LOG_DEBUG(kTarget, "Received parameters pair from a client: {} = {}", base::escape::c_quoted(name.view()),
                base::escape::c_quoted(value.view()));
    }
    if (name.view() == "user") {
      out.user.emplace(value);
    } else if (name.view() == "database") {
      out.database.emplace(value);
    } else if (name.view() == "application_name") {
      out.application_name = base::escape::lossy_utf8(value.view());
    } else if (name.view().starts_with("_pq_.")) {
      out.unsupported_options.emplace_back(name);
    }
    if (keep_run_time && name.view() != "user" && name.view() != "database" && name.view() != "replication" &&
        !name.view().starts_with("_pq_.")) {
      out.run_time.push_back(relay::startup_parameters::Sent{c_strings::CString(name), c_strings::CString(value)});
    }
  }
  return out;
}

// NegotiateProtocolVersion: the newest version served (3.0) and the
// protocol options not recognised, so that a client asking for more learns
// what it gets instead of assuming it. The version goes whole, major and
// minor, as PostgreSQL sends it: libpq reads it so, and a newer libpq
// refuses a "downgrade" to the 0.0 that the minor number alone would read as.
rt::Task<std::expected<void, Error>> negotiate_protocol_version(connection::Connection& client,
                                                                std::span<std::uint8_t> buffer,
                                                                const std::vector<c_strings::CString>& options,
                                                                const Deadline& deadline) {
  base::Cursor out(buffer);
  std::size_t length = 4 + 4 + 4;
  for (const auto& o : options) length += o.size_with_nul();
  auto written = out.put_u8('v');
  if (written) written = out.put_u32_be(static_cast<std::uint32_t>(length));
  if (written) written = out.put_u32_be(kNewestProtocol);
  if (written) written = out.put_u32_be(static_cast<std::uint32_t>(options.size()));
  for (const auto& o : options) {
    if (!written) break;
    written = out.write(o.to_bytes_with_nul());
  }
  if (!written) co_return std::unexpected(error(ErrorKind::WriteResponse, written.error().as_source()));
  co_return co_await detail::send(client, out.written(), deadline);
}

// The FATAL for a protocol version not served, in the form the client can
// read: a version 2 client (or older) gets the old error message, a bare
// text, as PostgreSQL sends it to them; a newer one (and a version 0.0, which
// PostgreSQL takes as not yet known) the ErrorResponse of version 3.
rt::Task<std::expected<void, Error>> send_protocol_refusal(connection::Connection& client,
                                                           std::span<std::uint8_t> buffer, std::int32_t code,
                                                           std::string_view text, const Deadline& deadline) {
  const std::uint32_t major = static_cast<std::uint32_t>(code) >> 16;
  if (major >= 3 || code == 0) {
    auto reply = fatal("0A000", text);
    // The severity's untranslated form as well, as PostgreSQL sends it.
    reply.add_field(postgre_sql_errors::field::Field<postgre_sql_errors::ErrorSeverity>::custom(
        'V', c_strings::into_c_string("FATAL")));
    co_return co_await send_error_response(client, reply, buffer, deadline);
  }
  base::Cursor out(buffer);
  auto written = out.put_u8('E');
  if (written) written = out.write(std::string_view("FATAL:  "));
  if (written) written = out.write(text);
  if (written) written = out.write(std::string_view("\n\0", 2));
  if (!written) co_return std::unexpected(error(ErrorKind::WriteResponse, written.error().as_source()));
  co_return co_await detail::send(client, out.written(), deadline);
}

// The parameters, BackendKeyData and ReadyForQuery: what follows
// AuthenticationOk. The parameters are those PostgreSQL reports at login,
// with the backends' values; session_authorization is the client's own user,
// the backends' user for its pair.
std::expected<void, Error> write_login_report(base::Cursor& out, relay_helper::SecretToken token,
                                              const ServerParameters& server, c_strings::CStr user) {
  using protocol::parameter_status::ParameterStatus;
  std::expected<std::size_t, base::IoError> written = 0;
  const auto* reported = server.reported.get();
  // Until a backend has told its own, the encoding the pooler itself speaks.
  if (reported == nullptr || reported->find("client_encoding") == nullptr) {
    written = ParameterStatus::write_to("client_encoding", "UTF8", out);
  }
  if (reported != nullptr) {
    for (const auto& p : reported->parameters) {
      if (written) written = ParameterStatus::write_to(p.name, p.value, out);
    }
  }
  if (written && server.server_version)
    written = ParameterStatus::write_to("server_version", *server.server_version, out);
  if (written) written = ParameterStatus::write_to("session_authorization", user, out);
  if (!written) return std::unexpected(error(ErrorKind::WriteResponse, written.error().as_source()));
  if (auto k = protocol::cancellation::BackendKeyData::write_to(token.process_id, token.secret_key, out); !k) {
    return std::unexpected(error(ErrorKind::WriteBackendKeyData, k.error().as_source()));
  }
  if (auto z = protocol::common::ReadyForQuery(protocol::common::ReadyForQuery::Idle).write_to(out); !z) {
    return std::unexpected(error(ErrorKind::WriteResponse, z.error().as_source()));
  }
  return {};
}

// The values `write_login_report` tells a client from `server`: the
// reported ones, and client_encoding UTF8 when they hold none.
servers_pool::server::reported_parameters::SharedReportedParameters told_values(const ServerParameters& server) {
  namespace rp = servers_pool::server::reported_parameters;
  if (server.reported && server.reported->find("client_encoding") != nullptr) return server.reported;
  auto told = server.reported ? std::make_shared<rp::ReportedParameters>(*server.reported)
                              : std::make_shared<rp::ReportedParameters>();
  told->keep(c_strings::CStr::literal("client_encoding"), c_strings::CStr::literal("UTF8"));
  return told;
}

// AuthenticationOk, then, unless the relay is to send it (`report` not
// null), the rest of the success sequence, in one write. A report left to
// the relay is composed here all the same and handed over as bytes: the
// relay puts the client's start-up values in force first and tells their
// values in it, as PostgreSQL tells them once the login is done.
rt::Task<std::expected<void, Error>> send_success(connection::Connection& client, std::span<std::uint8_t> buffer,
                                                  relay_helper::SecretToken token, const ServerParameters& server,
                                                  c_strings::CStr user, const Deadline& deadline,
                                                  std::vector<std::uint8_t>* report) {
  base::Cursor out(buffer);
  if (auto ok = protocol::auth::Authentication(protocol::auth::Ok{}).write_to(out); !ok) {
    co_return std::unexpected(error(ErrorKind::WriteResponse, ok.error().as_source()));
  }
  if (report != nullptr) {
    const std::size_t auth_len = out.written().size();
    base::Cursor rest(buffer.subspan(auth_len));
    if (auto w = write_login_report(rest, token, server, user); !w) co_return std::unexpected(std::move(w.error()));
    report->assign(rest.written().begin(), rest.written().end());
    co_return co_await detail::send(client, buffer.first(auth_len), deadline);
  }
  if (auto w = write_login_report(out, token, server, user); !w) co_return std::unexpected(std::move(w.error()));
  co_return co_await detail::send(client, out.written(), deadline);
}

}  // namespace

namespace detail {

rt::Task<std::expected<std::span<const std::uint8_t>, Error>> load_body(connection::Connection& client,
                                                                        msg_relay::Message& message,
                                                                        const Deadline& deadline) {
  if (auto body = message.load_now()) co_return *body;
  auto loaded = co_await within(deadline, message.load(client));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(error(ErrorKind::ReadBody, loaded->error().as_source()));
  co_return **loaded;
}

rt::Task<std::expected<void, Error>> send(connection::Connection& client, std::span<const std::uint8_t> bytes,
                                          const Deadline& deadline) {
  if (client.write_now(bytes)) co_return std::expected<void, Error>{};
  // The rest of what the socket did not take.
  auto sent = co_await within(deadline, client.write_all(bytes));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!*sent) co_return std::unexpected(error(ErrorKind::SendResponse, sent->error().as_source()));
  co_return std::expected<void, Error>{};
}

}  // namespace detail

rt::Task<std::expected<void, Error>> send_error_response(connection::Connection& client,
                                                         const postgre_sql_errors::PostgreError& error_response,
                                                         std::span<std::uint8_t> buffer,
                                                         const Deadline& deadline) {
  base::Cursor out(buffer);
  auto written = error_response.write_to(out);
  if (!written) co_return std::unexpected(error(ErrorKind::WriteResponse, written.error().as_source()));
  co_return co_await detail::send(client, out.written(), deadline);
}

rt::Task<std::expected<void, Error>> send_invalid_auth_error(connection::Connection& client,
                                                             std::span<std::uint8_t> buffer,
                                                             const Deadline& deadline) {
  co_return co_await send_error_response(client, fatal("28000", std::nullopt), buffer, deadline);
}

rt::Task<std::expected<void, Error>> send_invalid_password_error(connection::Connection& client,
                                                                 std::span<std::uint8_t> buffer,
                                                                 const Deadline& deadline) {
  co_return co_await send_error_response(client, postgre_sql_errors::PostgreError::invalid_password(), buffer,
                                         deadline);
}

rt::Task<std::expected<ClientStartup, Error>> initialize_client(connection::Connection& client,
                                                                std::span<std::uint8_t> buffer,
                                                                relay_helper::SecretToken token,
                                                                HandshakeSettings settings, std::size_t received) {
  if (buffer.size() < kInitialHeaderLen) co_return std::unexpected(short_buffer(kInitialHeaderLen));
  const connection::addr::SocketAddr peer = client.peer_address();
  const auto& tls = settings.tls;
  const auto& deadline = settings.deadline;
  bool tls_accepted = false;
  scram_sha_256::server::TlsServerEndPoint end_point;

  for (;;) {
    LOG_DEBUG(kTarget, "Waiting for initial message from a client {}", peer);
    if (tls_accepted && !client.is_tls()) {
      if (auto a = co_await accept_tls(client, *tls, deadline, end_point); !a) {
        co_return std::unexpected(std::move(a.error()));
      }
    }

    // A fresh window on every pass, which the caller's bytes begin on the
    // first. Most clients send their whole first message at once: what the
    // caller read, or the reads now, hold it, and nothing waits. The reads
    // take all the socket holds, so that any wait that follows (the rest of
    // the message, an authentication answer, the TLS handshake, the relay's
    // first wait) sees a client whose stream has ended.
    boost::system::error_code failed;
    received += read_sent(client, buffer.subspan(received), failed);
    msg_relay::Relay window(buffer, std::exchange(received, 0));
    std::optional<msg_relay::Header> header = window.header_ready(kInitialHeaderLen);
    if (!header && failed) {
      const std::size_t have = window.inner().readable_len();
      auto ended = window.inner().end_read(failed, 0, kInitialHeaderLen, kInitialHeaderLen - have);
      co_return std::unexpected(error(ErrorKind::ReadHeader, msg_relay::header_error(std::move(*ended)).as_source()));
    }
    if (!header) {
      auto fetched = co_await within(deadline, window.header(client, kInitialHeaderLen));
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      if (!*fetched) co_return std::unexpected(error(ErrorKind::ReadHeader, fetched->error().as_source()));
      header.emplace(**fetched);
    }
    const auto view = header->view();
    if (view.size() < kInitialHeaderLen) {
      co_return std::unexpected(error(ErrorKind::ParseHeader, base::early_eof().as_source()));
    }
    const std::int32_t length = be_i32(view.first(4));
    const std::int32_t code = be_i32(view.subspan(4, 4));
    // Checked before any body byte is read; nothing is answered, as
    // PostgreSQL answers nothing.
    if (length < static_cast<std::int32_t>(kInitialHeaderLen) ||
        static_cast<std::size_t>(length) > kMaxStartupPacketLen) {
      co_return std::unexpected(invalid_raw_length(length));
    }
    const std::size_t body_len = static_cast<std::size_t>(length) - kInitialHeaderLen;
    LOG_DEBUG(kTarget, "Header received (length = {}, body_length = {}) from {}", length, body_len, peer);
    msg_relay::Message message(window, body_len, kInitialHeaderLen);

    // An SSLRequest, or a GSSENCRequest. No GSSAPI encryption here:
    // declining it lets a client that prefers it (libpq's default when it
    // holds Kerberos credentials) go on in plain text or ask for TLS next,
    // as it does with a server built without it.
    if (code == kSslRequestCode || code == kGssEncRequestCode) {
      const bool ssl = code == kSslRequestCode;
      if (auto d = co_await skip(client, window, message, deadline); !d) {
        co_return std::unexpected(std::move(d.error()));
      }
      if (ssl && tls && tls_accepted) co_return std::unexpected(error(ErrorKind::NestedTlsRequest));
      // What follows the answer goes over what the answer sets up (TLS, or
      // the plain stream the client agrees to once declined): bytes that
      // came before it were sent without knowing the answer, by the client
      // or by anyone on the way, and are refused, never read as the
      // client's, as PostgreSQL refuses them. Whatever the socket holds now
      // came before it; taken here, none of it reaches the TLS handshake.
      // The window is done with: the reads go over it.
      const bool sent_behind = window.inner().readable_len() > 0;
      boost::system::error_code ignored;
      const bool behind = read_sent(client, buffer, ignored) > 0 || sent_behind;
      const bool accept = ssl && tls;
      if (auto s = co_await send_single_byte(client, accept ? 'S' : 'N', deadline); !s) {
        co_return std::unexpected(std::move(s.error()));
      }
      if (ssl) {
        LOG_DEBUG(kTarget, "Received SSL request from {}; {}", peer, accept ? "accepted" : "declined");
      } else {
        LOG_DEBUG(kTarget, "Received GSSAPI encryption request from {}; declined", peer);
      }
      if (behind) {
        const Error refused = unencrypted_data(ssl);
        // Told over TLS once it stands, as the client expects after 'S'.
        if (accept) {
          if (auto a = co_await accept_tls(client, *tls, deadline, end_point); !a) {
            co_return std::unexpected(std::move(a.error()));
          }
        }
        if (auto s = co_await send_error_response(client, unencrypted_data_refusal(refused.message), buffer,
                                                  deadline);
            !s) {
          co_return std::unexpected(std::move(s.error()));
        }
        co_return std::unexpected(refused);
      }
      tls_accepted = tls_accepted || accept;
      continue;
    }

    if (code == protocol::cancellation::kCancelRequestCode) {
      auto body = co_await load_body(client, message, deadline);
      if (!body) co_return std::unexpected(std::move(body.error()));
      if (body->size() < 4) {
        co_return std::unexpected(error(ErrorKind::ReadCancelProcessId, base::early_eof().as_source()));
      }
      if (body->size() < 8) {
        co_return std::unexpected(error(ErrorKind::ReadCancelSecretKey, base::early_eof().as_source()));
      }
      co_return ClientStartup{ClientStartup::Cancel{{be_i32(body->first(4)), be_i32(body->subspan(4, 4))}}};
    }

    // A StartupMessage, read whole before any refusal (as PostgreSQL reads
    // it): a socket closed with bytes unread is reset, and a reset can
    // overtake the reply. Only protocol 3 is served; any other major version
    // is refused first, before the start-up is looked into.
    auto body = co_await load_body(client, message, deadline);
    if (!body) co_return std::unexpected(std::move(body.error()));
    LOG_DEBUG(kTarget, "Received initial message of length = {} for protocol = {}", length, code);
    // What the reads took past the start-up is the client's next message,
    // sent without waiting for our answer: kept out of the buffer, which
    // the replies are composed in, so that it is read after them.
    const auto behind = window.inner().readable().subspan(body->size());
    std::vector<std::uint8_t> ahead(behind.begin(), behind.end());
    const std::uint32_t major = static_cast<std::uint32_t>(code) >> 16;
    const std::uint32_t minor = static_cast<std::uint32_t>(code) & 0xFFFF;
    if (major != 3) {
      const Error refused = unsupported_protocol(major, minor);
      if (auto s = co_await send_protocol_refusal(client, buffer, code, refused.message, deadline); !s) {
        co_return std::unexpected(std::move(s.error()));
      }
      co_return std::unexpected(refused);
    }
    if (tls && tls->only_tls && !tls_accepted) {
      if (auto s = co_await send_error_response(client, fatal("08004", "TLS session is required to proceed"), buffer,
                                                deadline);
          !s) {
        co_return std::unexpected(std::move(s.error()));
      }
      co_return std::unexpected(error(ErrorKind::TlsRequired));
    }

    auto params = read_parameters(*body, settings.keep_startup_parameters);
    if (!params) co_return std::unexpected(std::move(params.error()));
    if (!params->user) co_return std::unexpected(error(ErrorKind::MissingUser));
    c_strings::CString user = std::move(*params->user);
    c_strings::CString database = params->database ? std::move(*params->database) : user;

    if (minor > 0 || !params->unsupported_options.empty()) {
      if (auto n = co_await negotiate_protocol_version(client, buffer, params->unsupported_options, deadline); !n) {
        co_return std::unexpected(std::move(n.error()));
      }
    }

    if (auto v = co_await detail::validate_user(client, buffer, ahead, settings.users, user.view(), database.view(),
                                                end_point, deadline);
        !v) {
      co_return std::unexpected(std::move(v.error()));
    }

    if (!settings.known_pairs.contains(user.view(), database.view())) {
      if (auto s = co_await send_error_response(
              client, fatal("3D000", "No backend available with requested user name and database"), buffer,
              deadline);
          !s) {
        co_return std::unexpected(std::move(s.error()));
      }
      co_return std::unexpected(unknown_user_db_pair(user.view(), database.view()));
    }

    // The values of this client's own pair, now that it is known.
    const ServerParameters* told = &settings.server;
    ServerParameters pair_told;
    if (settings.server.pair_values != nullptr) {
      auto found = co_await settings.server.pair_values->of(user.as_c_str(), database.as_c_str(), deadline);
      pair_told = std::move(found);
      told = &pair_told;
    }
    // Start-up values to put in force: the relay tells the session's
    // values once they are, before the client may write a statement in
    // the encoding it was told.
    std::vector<std::uint8_t> report;
    const bool deferred = !params->run_time.empty();
    if (auto s = co_await send_success(client, buffer, token, *told, user, deadline,
                                       deferred ? &report : nullptr);
        !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    co_return ClientStartup{ClientStartup::Started{std::move(params->application_name), std::move(user),
                                                   std::move(database), std::move(ahead),
                                                   std::move(params->run_time), std::move(report),
                                                   told_values(*told)}};
  }
}

}  // namespace dunvo::handshake
