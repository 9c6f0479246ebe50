// Client authentication: trust, MD5 and SCRAM-SHA-256(-PLUS).
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/cursor.hpp"
#include "c_strings/as_c_string.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "connection/asio.hpp"
#include "dunvo/handshake/handshake.hpp"
#include "dunvo/secure_random.hpp"
#include "internal.hpp"
#include "msg_relay/relay.hpp"
#include "protocol/auth.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/packet_kind.hpp"
#include "protocol/password.hpp"
#include "protocol/sasl.hpp"

namespace dunvo::handshake::detail {

namespace {

using protocol::packet_kind::frontend::FrontendPacket;

// The size of a whole MD5 answer: 5 bytes of header, 3 for "md5", 32 hex digits and the
// terminating zero, 5 + 3 + 32 + 1 = 41.
constexpr std::size_t kMd5BufferLen = 41;
constexpr std::size_t kNoncePartLen = 20;
constexpr std::string_view kScram = "SCRAM-SHA-256";
constexpr std::string_view kScramPlus = "SCRAM-SHA-256-PLUS";

// Builds the message in the same buffer that answers are read into, so it overwrites the previous
// one: views into an earlier Response must not be used after this call.
rt::Task<std::expected<void, Error>> send_request(connection::Connection& client, std::span<std::uint8_t> buffer,
                                                  const protocol::auth::Authentication& request,
                                                  const Deadline& deadline) {
  base::Cursor out(buffer);
  auto written = request.write_to(out);
  if (!written) co_return std::unexpected(error(ErrorKind::WriteResponse, written.error().as_source()));
  co_return co_await send(client, out.written(), deadline);
}

// The body is a view into the caller's buffer, not a copy. It holds until the next request is
// written or the next answer is loaded there.
struct Response {
  FrontendPacket kind;
  std::span<const std::uint8_t> body;
};

// The client's answer always takes a round trip: this wait is bounded. It
// is read exactly, unless the client sent ahead: then it starts with those
// bytes, and what the reads take past it stays ahead for the next read.
rt::Task<std::expected<Response, Error>> load_response(connection::Connection& client, std::span<std::uint8_t> buffer,
                                                       std::vector<std::uint8_t>& ahead, const Deadline& deadline) {
  if (ahead.empty()) {
    // Two layers of result: the outer one fails when the bounded wait itself does, the inner one
    // when the packet can't be loaded.
    auto loaded = co_await within(deadline, protocol::async_load::load_packet<FrontendPacket>(client, buffer));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::unexpected(error(ErrorKind::LoadAuthResponse, loaded->error().as_source()));
    // On this path the body starts at the front of the buffer; the header is not kept in front of
    // it.
    co_return Response{(*loaded)->kind, std::span<const std::uint8_t>(buffer.data(), (*loaded)->body_length)};
  }
  using protocol::async_load::kHeaderSize;
  // The bytes already received go to the front of the window, and reads from the connection add to
  // them. They must fit the buffer, or init fails.
  msg_relay::Relay window(buffer);
  if (auto seeded = window.init(ahead); !seeded) {
    co_return std::unexpected(error(ErrorKind::LoadAuthResponse, seeded.error().as_source()));
  }
  // The window has its own copy now. Left in place, these bytes would be taken for the start of
  // the next answer as well.
  ahead.clear();
  // The bytes sent ahead may stop in the middle of a header. Only then is the connection read
  // here; with a full header at hand, waiting for more could stall on a client that has nothing
  // left to send.
  std::optional<msg_relay::Header> header = window.header_ready(kHeaderSize);
  if (!header) {
    auto fetched = co_await within(deadline, window.header(client, kHeaderSize));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (!*fetched) co_return std::unexpected(error(ErrorKind::LoadAuthResponse, fetched->error().as_source()));
    header.emplace(**fetched);
  }
  const auto view = header->view();
  const std::uint8_t id = view[0];
  // The limit leaves room for the header, as header and body share the buffer: with 41 bytes and a
  // 5-byte header, a body may take up to 36.
  auto body_len = protocol::async_load::check_header(id, protocol::async_load::header_length(view.data()),
                                                     buffer.size() - kHeaderSize);
  if (!body_len) co_return std::unexpected(error(ErrorKind::LoadAuthResponse, body_len.error().as_source()));
  msg_relay::Message message(window, *body_len, kHeaderSize);
  auto body = co_await load_body(client, message, deadline);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto kind = FrontendPacket::try_from(id);
  if (!kind) {
    co_return std::unexpected(error(ErrorKind::LoadAuthResponse,
                                    protocol::async_load::unknown_packet_kind(kind.error()).as_source()));
  }
  // The readable part begins with the body here, so what follows it belongs to the client's next
  // message. With 50 bytes readable and a body of 36, 14 go back to `ahead`. They are copied
  // because the next request will overwrite the buffer.
  const auto behind = window.inner().readable().subspan(body->size());
  ahead.assign(behind.begin(), behind.end());
  co_return Response{*kind, *body};
}

// Views the bytes as they are, without copying them or checking their encoding; the result lives
// as long as the bytes do.
std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One round trip: send a salt, read the digest, compare. When the client has to be told of a
// failure and that message can't be sent, the sending error is returned in place of the
// authentication error.
rt::Task<std::expected<void, Error>> validate_user_md5(connection::Connection& client, std::span<std::uint8_t> buffer,
                                                       std::vector<std::uint8_t>& ahead,
                                                       const auth_users::Md5Credentials& credentials,
                                                       const Deadline& deadline) {
  // Checked before anything is sent, so that a buffer too small for the answer is reported at once
  // and not as a failed load later.
  if (buffer.size() < kMd5BufferLen) co_return std::unexpected(short_buffer(kMd5BufferLen));
  std::array<std::uint8_t, 4> salt;
  // A new salt for each attempt makes the expected digest differ each time, so one seen earlier is
  // of no use for a later login.
  secure_random::fill(salt);
  if (auto s = co_await send_request(client, buffer, protocol::auth::MD5Password{salt}, deadline); !s) {
    co_return std::unexpected(std::move(s.error()));
  }

  auto response = co_await load_response(client, buffer, ahead, deadline);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->kind != FrontendPacket::AuthenticationResponse) {
    LOG_WARN(kTarget, "Unexpected packet kind {} while expecting {}", response->kind.description(),
             FrontendPacket(FrontendPacket::AuthenticationResponse).description());
    if (auto s = co_await send_invalid_auth_error(client, buffer, deadline); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    co_return std::unexpected(authentication_failed("Unexpected packet kind"));
  }

  // The password text without its terminating zero.
  std::string_view text = as_text(response->body);
  // remove_suffix on an empty view is undefined, and a client may send an empty body.
  if (!text.empty()) text.remove_suffix(1);
  // The prefix test must come first: substr(3) throws on a text shorter than three characters.
  // Past this check the same call below can't throw.
  if (!text.starts_with("md5") || !base::utf8::is_utf8(text.substr(3))) {
    if (auto s = co_await send_invalid_auth_error(client, buffer, deadline); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    co_return std::unexpected(authentication_failed("Invalid credentials format"));
  }
  // A digest longer than ours cannot match; copying it is not needed.
  std::array<char, auth_users::Md5Credentials::kDigits + 1> digest{};
  const std::string_view hex = text.substr(3);
  // One place more than a valid digest has keeps a wrong length visible: 40 digits are cut to 33,
  // not to 32, so an overlong text can't pass for its valid beginning.
  const std::size_t n = std::min(hex.size(), digest.size());
  // Hex digits in capitals are accepted by lowering them, while the "md5" prefix was matched
  // exactly.
  std::transform(hex.begin(), hex.begin() + static_cast<std::ptrdiff_t>(n), digest.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!credentials.verify(std::string_view(digest.data(), n), salt)) {
    LOG_WARN(kTarget, "Authentication failed: invalid credentials provided by the client");
    if (auto s = co_await send_invalid_password_error(client, buffer, deadline); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    co_return std::unexpected(authentication_failed("Invalid credentials"));
  }
  co_return std::expected<void, Error>{};
}

// The server's share of the SCRAM nonce. Twenty draws from 62 characters give about 119 bits,
// since 62^20 is close to 2^119. The alphabet has no comma, which separates the attributes of a
// SCRAM message. Both bounds of uniform() are meant to be reachable, hence size() - 1, which is
// 61.
std::string nonce_part() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(kNoncePartLen, '\0');
  for (char& c : out) c = kAlphabet[secure_random::uniform(0, kAlphabet.size() - 1)];
  return out;
}

// The mechanism a client picked must be one we offered and agree with the
// channel-binding flag of its first message: PLUS with "p", the plain one
// without. A client that answers "y" (it could bind but thinks we cannot)
// after we offered PLUS saw an offer stripped on the way; the SCRAM server
// refuses that one itself.
std::optional<std::string> mechanism_mismatch(std::string_view mechanism, std::string_view client_first,
                                              bool plus_offered) {
  // A first message such as "p=tls-server-end-point,,n=,r=..." binds to the channel, one that
  // begins with "n,," does not.
  const bool binds = client_first.starts_with("p");
  if (mechanism == kScram) {
    if (binds) return "the client asked for channel binding with SCRAM-SHA-256";
    return std::nullopt;
  }
  // PLUS without an offer falls through to the last return and is reported like an unknown
  // mechanism.
  if (mechanism == kScramPlus && plus_offered) {
    if (!binds) return "the client selected SCRAM-SHA-256-PLUS without channel binding";
    return std::nullopt;
  }
  return fmt::format("the client selected the mechanism {}, which was not offered", base::escape::c_quoted(mechanism));
}

// Two round trips: the offer brings the client's first message, and the server's first message
// brings the client's proof. The server's final message then closes the exchange. Every message in
// both directions passes through `buffer`, so each answer has to be processed before the next one
// is sent.
rt::Task<std::expected<void, Error>> validate_user_sasl_scram_sha_256(
    connection::Connection& client, std::span<std::uint8_t> buffer, std::vector<std::uint8_t>& ahead,
    const scram_sha_256::common::AugmentedSaltedPassword& salted,
    const scram_sha_256::server::TlsServerEndPoint& end_point, const Deadline& deadline) {
  protocol::auth::SASL offer;
  offer.mechanisms.emplace_back(c_strings::CStr::literal("SCRAM-SHA-256"));
  // Binding needs the end-point data of the TLS channel, so PLUS is offered only when there is
  // some. The same pointer goes to mechanism_mismatch and ScramServer below, which keeps all three
  // in agreement about the offer.
  if (end_point) offer.mechanisms.emplace_back(c_strings::CStr::literal("SCRAM-SHA-256-PLUS"));
  LOG_TRACE(kTarget, "Sending SASL request with names {}", end_point ? R"(["SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"])"
                                                                     : R"(["SCRAM-SHA-256"])");
  if (auto s = co_await send_request(client, buffer, offer, deadline); !s) co_return std::unexpected(std::move(s.error()));

  auto initial = co_await load_response(client, buffer, ahead, deadline);
  if (!initial) co_return std::unexpected(std::move(initial.error()));
  if (initial->kind != FrontendPacket::AuthenticationResponse) {
    co_return std::unexpected(unexpected_sasl_response(initial->kind.description()));
  }
  auto parsed = protocol::sasl::SASLInitialResponse::parse(initial->body);
  if (!parsed) co_return std::unexpected(error(ErrorKind::ParseSaslInitialResponse, parsed.error().as_source()));
  // This view and `client_first` point into `buffer`. Their last use is in process_client_first,
  // before the server's first message overwrites them.
  const std::string_view mechanism = parsed->mechanism.get().view();
  LOG_DEBUG(kTarget, "Client selected the following SASL mechanism: {}", base::escape::c_quoted(mechanism));
  // A response without data counts as an empty first message. With PLUS that is refused below, as
  // it doesn't start with "p"; with the plain mechanism the SCRAM server gets to judge it.
  const std::string_view client_first = parsed->data ? as_text(parsed->data->get()) : std::string_view();
  // Spares the conversion of the client's bytes to printable text when tracing is off.
  if (base::log::enabled(base::log::Level::Trace, kTarget)) {
    LOG_TRACE(kTarget, "Received client first: [{}]", base::escape::lossy_utf8(client_first));
  }
  if (auto mismatch = mechanism_mismatch(mechanism, client_first, end_point != nullptr)) {
    co_return std::unexpected(error(ErrorKind::SaslClientFirst, base::make_source(std::move(*mismatch))));
  }

  const scram_sha_256::server::ScramServer server(salted, end_point);
  std::string out;
  auto phase2 = server.process_client_first(client_first, out, nonce_part());
  if (!phase2) co_return std::unexpected(error(ErrorKind::SaslClientFirst, phase2.error().as_source()));
  LOG_TRACE(kTarget, "Sending server-first-message: {}", out);
  {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    if (auto s = co_await send_request(client, buffer, protocol::auth::SASLContinue{bytes}, deadline); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
  }
  // The same string receives the server's final message next, so the first one must not remain in
  // it.
  out.clear();

  auto final_response = co_await load_response(client, buffer, ahead, deadline);
  if (!final_response) co_return std::unexpected(std::move(final_response.error()));
  if (final_response->kind != FrontendPacket::AuthenticationResponse) {
    co_return std::unexpected(unexpected_sasl_response(final_response->kind.description()));
  }
  const std::string_view client_final = as_text(final_response->body);
  // Only the length: the proof, logged with the nonce and salt above, would
  // let anyone who reads the log search for the password offline.
  LOG_TRACE(kTarget, "Received client-final-message: {} bytes", client_final.size());

  // Moving from the phase spends it: the state made for one client's first message serves a single
  // proof.
  auto verified = std::move(*phase2).process_client_final_message(client_final, out);
  // A wrong password gets the ErrorResponse alone, as from PostgreSQL: a
  // client library stops at a server-final message that carries an error,
  // and the application would never learn that the password failed.
  if (!verified && verified.error().kind == scram_sha_256::server::ProcessClientFinalErrorKind::InvalidProof) {
    if (auto s = co_await send_invalid_password_error(client, buffer, deadline); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    co_return std::unexpected(error(ErrorKind::SaslClientFinal, verified.error().as_source()));
  }
  {
    // Reached on success and on failures other than a wrong proof. In both cases the client gets
    // what the server wrote to `out`, and only afterwards does the check below return the failure.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    if (auto s = co_await send_request(client, buffer, protocol::auth::SASLFinal{bytes}, deadline); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
  }
  if (!verified) co_return std::unexpected(error(ErrorKind::SaslClientFinal, verified.error().as_source()));
  LOG_TRACE(kTarget, "Auth OK");
  co_return std::expected<void, Error>{};
}

}  // namespace

// Finds the method set for this user and database and runs its exchange. Success means only that
// the client may go on: none of the paths here tells it that authentication is complete. `ahead`
// may hold bytes the client sent early, and on return it holds those not yet consumed.
rt::Task<std::expected<void, Error>> validate_user(connection::Connection& client, std::span<std::uint8_t> buffer,
                                                   std::vector<std::uint8_t>& ahead,
                                                   const auth_users::UsersAuthentication& users,
                                                   std::string_view user, std::string_view database,
                                                   const scram_sha_256::server::TlsServerEndPoint& end_point,
                                                   const Deadline& deadline) {
  const auth_users::AuthenticationMethod* method = users.find(user, database);
  // The client is answered before the error is returned, since the caller gets only the local
  // error with the names in it.
  if (!method) {
    postgre_sql_errors::PostgreError reply{
        .severity = postgre_sql_errors::ErrorSeverity::FATAL,
        .sqlstate_code = *postgre_sql_errors::ErrorCode::from_bytes(std::string_view("28000\0", 6)),
        .message = c_strings::into_c_string(
            "Unknown user name, database name, or invalid combination of user and database"),
        .other_fields = {},
    };
    if (auto s = co_await send_error_response(client, reply, buffer, deadline); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    co_return std::unexpected(unknown_user_db_pair(user, database));
  }
  if (const auto* md5 = method->get_if<auth_users::AuthenticationMethod::Md5>()) {
    co_return co_await validate_user_md5(client, buffer, ahead, md5->credentials, deadline);
  }
  if (const auto* scram = method->get_if<auth_users::AuthenticationMethod::ScramSha256>()) {
    co_return co_await validate_user_sasl_scram_sha_256(client, buffer, ahead, scram->salted, end_point, deadline);
  }
  // Whatever is neither MD5 nor SCRAM ends here and is let in without an exchange, so a new method
  // needs its own branch above.
  co_return std::expected<void, Error>{};  // Trust
}

}  // namespace dunvo::handshake::detail
