/*
 * Logs in to a PostgreSQL server and then reads what it reports until it is ready for queries.
 * login sends the startup message and loops over authentication packets, and
 * Authorization::process turns each one into a step: send a response, read on, or finish.
 * wait_for_ready must follow a successful login on the same stream and gathers the key data and
 * parameters. One caller-supplied buffer holds each incoming packet and each outgoing response in
 * turn, so whatever is needed from a packet must be used or copied before the next write or load.
 */
#include "db_connection/establish.hpp"

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/cursor.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "errors.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/password.hpp"
#include "protocol/sasl.hpp"
#include "protocol/startup.hpp"
#include "scram_sha_256/client.hpp"
#include "scram_sha_256/common/nonce.hpp"

namespace db_connection::establish {

namespace {

constexpr std::string_view kTarget = "db_connection::establish";
constexpr auto kScram = c_strings::CStr::literal("SCRAM-SHA-256");
constexpr auto kScramPlus = c_strings::CStr::literal("SCRAM-SHA-256-PLUS");

using protocol::packet_kind::backend::BackendPacket;
using scram_sha_256::common::GS2BindingFlag;

// Makes a view of the same bytes and no copy, so it is good only until the buffer behind them is
// overwritten.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The length counts from the start of the buffer; login sends exactly that prefix.
AuthStep send(std::size_t length) { return AuthStep{AuthStep::Kind::SendResponse, length}; }

// ["SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"]
std::string mechanism_list(const protocol::auth::SASL& request) {
  std::string out = "[";
  for (std::size_t i = 0; i < request.mechanisms.size(); ++i) {
    if (i != 0) out += ", ";
    base::escape::append_str_debug(out, request.mechanisms[i].get().view());
  }
  out += "]";
  return out;
}

// Compares whole names, so an offer of SCRAM-SHA-256-PLUS alone does not count as an offer of
// SCRAM-SHA-256.
bool offers(const protocol::auth::SASL& request, c_strings::CStr mechanism) {
  for (const auto& m : request.mechanisms) {
    if (m.get() == mechanism) return true;
  }
  return false;
}

}  // namespace

// The buffer is input and output at once: its first body_length bytes hold the request, and a
// response is written over them from the start. body_length must not exceed the buffer's size. The
// object keeps the SCRAM state between calls, so one Authorization serves one login and must see
// the packets in the order they arrive.
std::expected<AuthStep, Error> Authorization::process(std::span<std::uint8_t> buffer, std::size_t body_length,
                                                      std::optional<std::span<const std::uint8_t>> tls_server_end_point) {
  auto parsed = protocol::auth::Authentication::parse(buffer.first(body_length));
  if (!parsed) return std::unexpected(errors::auth(parsed.error()));
  const auto& request = *parsed;

  if (request.get_if<protocol::auth::Ok>() != nullptr) {
    LOG_TRACE(kTarget, "Auth OK!");
    // Success before the server's final SCRAM message was verified would let
    // a server that does not know the password (or strips the channel
    // binding) through.
    if (scram_) return std::unexpected(errors::scram_incomplete());
    return AuthStep{AuthStep::Kind::Done};
  }
  if (request.get_if<protocol::auth::CleartextPassword>() != nullptr) {
    LOG_TRACE(kTarget, "Cleartext password requested");
    if (!password_) return std::unexpected(errors::no_password());
    base::Cursor out(buffer);
    // The terminating NUL goes out as part of this message, whereas the MD5 branch below passes
    // the password without it.
    auto written = protocol::password::PasswordMessage(password_->to_bytes_with_nul()).write_to(out);
    if (!written) return std::unexpected(errors::plaintext_error(written.error()));
    return send(*written);
  }
  if (const auto* md5 = request.get_if<protocol::auth::MD5Password>()) {
    LOG_TRACE(kTarget, "MD5 password requested");
    if (!password_) return std::unexpected(errors::no_password());
    // The message is made before the cursor starts writing, because the salt came from a request
    // parsed out of that same buffer.
    const auto message = protocol::password::PasswordMessage::with_md5(user_.to_bytes(), password_->to_bytes(), md5->salt);
    base::Cursor out(buffer);
    auto written = message.write_to(out);
    if (!written) return std::unexpected(errors::md5_error(written.error()));
    return send(*written);
  }
  if (const auto* sasl_request = request.get_if<protocol::auth::SASL>()) {
    return sasl(*sasl_request, buffer, tls_server_end_point);
  }
  if (const auto* cont = request.get_if<protocol::auth::SASLContinue>()) {
    LOG_TRACE(kTarget, "SASLContinue received");
    return sasl_continue(cont->data.get(), buffer);
  }
  if (const auto* fin = request.get_if<protocol::auth::SASLFinal>()) {
    LOG_TRACE(kTarget, "SASLFinal received");
    return sasl_final(fin->data.get());
  }
  // Reached by a request that parsed correctly but has no branch above; its name goes into the
  // error.
  return std::unexpected(errors::unsupported_auth(request.name()));
}

// Starts the SCRAM exchange: picks the mechanism, creates the client's first message and leaves
// the state for sasl_continue in scram_.
std::expected<AuthStep, Error> Authorization::sasl(const protocol::auth::SASL& request, std::span<std::uint8_t> buffer,
                                                   std::optional<std::span<const std::uint8_t>> tls_server_end_point) {
  LOG_TRACE(kTarget, "SASL requested: {}", mechanism_list(request));

  // Everything needed from the request is decided here, before the response
  // is written over it.
  c_strings::CStr mechanism = kScram;
  GS2BindingFlag flag = GS2BindingFlag::no_binding();
  std::span<const std::uint8_t> binding_data;
  // An end-point hash exists only if the caller could get one from the stream. With it, an offer
  // of both mechanisms selects PLUS with required binding. An offer of plain SCRAM only selects
  // that with the supports flag, which tells the server that this client could have bound, so a
  // server that did offer PLUS can notice its list was altered. Without a hash the defaults above
  // stay: plain SCRAM and no binding.
  if (tls_server_end_point) {
    if (offers(request, kScramPlus)) {
      mechanism = kScramPlus;
      flag = GS2BindingFlag::required();
      binding_data = *tls_server_end_point;
    } else if (offers(request, kScram)) {
      flag = GS2BindingFlag::supports();
    } else {
      return std::unexpected(errors::unsupported_sasl());
    }
  }
  // A second SASL request during an open exchange is refused; replacing the state would drop the
  // nonce that the server's next message has to match.
  if (scram_) return std::unexpected(errors::scram_already_init());
  if (!password_) return std::unexpected(errors::no_password());

  auto nonce = scram_sha_256::common::generate_nonce();
  if (!nonce) return std::unexpected(errors::scram_initialization(nonce.error().as_source()));

  std::string client_first;
  auto first = scram_sha_256::client::ClientPhase1::init("", password_->view(), *nonce, flag, binding_data, client_first);
  // Stored before the response is written, so even if that write fails the exchange counts as open
  // and a later AuthenticationOk is still refused.
  scram_.emplace(std::move(first));

  // The response refers to the bytes of client_first instead of owning them, so that string has to
  // live until write_to has run.
  const protocol::sasl::SASLInitialResponse response{
      mechanism, protocol::MaybeOwnedBytes(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(client_first.data()), client_first.size()))};
  base::Cursor out(buffer);
  auto written = response.write_to(out);
  if (!written) return std::unexpected(errors::scram_write_first_message(written.error()));
  return send(*written);
}

// Answers the server's first SCRAM message with the client's final one. data lies inside buffer,
// which works because server_first puts its result in a separate string before anything is
// written.
std::expected<AuthStep, Error> Authorization::sasl_continue(std::span<const std::uint8_t> data,
                                                            std::span<std::uint8_t> buffer) {
  if (!scram_) return std::unexpected(errors::scram_not_init());
  // On failure scram_ stays set, although its phase is used up: a repeated SASLContinue gets an
  // invalid-state error, and AuthenticationOk is still rejected as incomplete.
  auto client_final = scram_->server_first(as_text(data));
  if (!client_final) return std::unexpected(errors::scram_processing(std::move(client_final.error())));

  const protocol::sasl::SASLResponse response{protocol::MaybeOwnedBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(client_final->data()), client_final->size()))};
  base::Cursor out(buffer);
  auto written = response.write_to(out);
  if (!written) return std::unexpected(errors::scram_write_final_message(written.error()));
  return send(*written);
}

// Checks the server's proof. There is nothing to send back, so the step is ReadNext, and clearing
// scram_ here is what lets process accept the AuthenticationOk that follows.
std::expected<AuthStep, Error> Authorization::sasl_final(std::span<const std::uint8_t> data) {
  if (!scram_) return std::unexpected(errors::scram_not_init());
  auto verified = scram_->server_final(as_text(data));
  if (!verified) return std::unexpected(errors::scram_processing(std::move(verified.error())));
  scram_.reset();  // verified: AuthenticationOk may come now
  return AuthStep{AuthStep::Kind::ReadNext};
}

// Returns as soon as the server accepts the authentication. The packets after that, up to
// ReadyForQuery, are still unread on the stream and are left to wait_for_ready. The buffer must be
// large enough for the startup message, every response and each packet body.
connection::Task<std::expected<void, Error>> login(connection::Connection& stream, std::span<std::uint8_t> buffer,
                                                   const ServerConfig& config) {
  auto builder = protocol::startup::StartupMessageBuilder::create(buffer);
  if (!builder) co_return std::unexpected(errors::startup_building(builder.error()));
  auto added = builder->add_parameter(std::string_view("user"), config.user);
  if (added && config.database) added = builder->add_parameter(std::string_view("database"), *config.database);
  // added carries the first failure along: once a parameter does not fit, the loop stops and the
  // single check below reports it.
  for (const auto& [name, value] : config.options) {
    if (!added) break;
    added = builder->add_parameter(name, value);
  }
  if (!added) co_return std::unexpected(errors::startup_building(added.error()));
  auto total = builder->build();
  if (!total) co_return std::unexpected(errors::startup_building(total.error()));
  if (auto sent = co_await stream.write_all(buffer.first(*total)); !sent) {
    co_return std::unexpected(errors::startup(sent.error()));
  }
  LOG_TRACE(kTarget, "Sent startup message to server (length = {})", *total);

  Authorization authorization(config.user.as_c_str(),
                              config.password ? std::optional(config.password->as_c_str()) : std::nullopt);
  // Kept in a named variable because binding is only a span over it, and process reads that span
  // on later turns of the loop.
  const auto end_point = stream.tls_server_end_point();
  const auto binding = end_point ? std::optional<std::span<const std::uint8_t>>(*end_point) : std::nullopt;

  // Each turn handles one packet. With SCRAM the steps are SASL and send, SASLContinue and send,
  // SASLFinal and read on, then Ok and done; a server that wants no password sends Ok in the first
  // turn.
  for (;;) {
    auto loaded = co_await protocol::async_load::load_packet<BackendPacket>(stream, buffer);
    if (!loaded) co_return std::unexpected(errors::login_packet_load(loaded.error()));
    const auto body = buffer.first(loaded->body_length);
    switch (loaded->kind) {
      case BackendPacket::AuthenticationRequest: {
        auto step = authorization.process(buffer, loaded->body_length, binding);
        if (!step) co_return std::unexpected(std::move(step.error()));
        switch (step->kind) {
          case AuthStep::Kind::SendResponse: {
            LOG_TRACE(kTarget, "Sending {} bytes to server", step->length);
            // The write is awaited to its end before the next packet is loaded, since both use the
            // same buffer.
            if (auto sent = co_await stream.write_all(buffer.first(step->length)); !sent) {
              co_return std::unexpected(errors::auth_sending(sent.error()));
            }
            break;
          }
          case AuthStep::Kind::ReadNext:
            break;
          case AuthStep::Kind::Done:
            co_return std::expected<void, Error>{};
        }
        break;
      }
      case BackendPacket::ErrorResponse: {
        auto error = postgre_sql_errors::PostgreErrorBorrowed::parse(body);
        if (!error) co_return std::unexpected(errors::auth_error_parse(error.error()));
        // The parsed error borrows from the buffer, which belongs to the caller, so the returned
        // error needs its own copy.
        co_return std::unexpected(errors::auth_error_response(error->into_owned()));
      }
      // Until authentication is finished any other kind of packet ends the login, unlike in
      // wait_for_ready, which skips kinds it does not handle.
      default:
        co_return std::unexpected(errors::unexpected_packet_kind(loaded->kind));
    }
  }
}

namespace {

// Parameters a server reports at login that the pooler uses (the version)
// or passes on to its clients' handshakes; always kept.
constexpr std::string_view kUsedParameters[] = {
    "server_version",     "server_encoding", "client_encoding",   "DateStyle",
    "IntervalStyle",      "TimeZone",        "integer_datetimes", "standard_conforming_strings",
    "application_name",   "is_superuser",    "session_authorization", "default_transaction_read_only",
    "in_hot_standby",
};

// A later report of a name replaces the earlier one; the server decides how
// many names it reports, so any other name is kept only up to this many.
constexpr std::size_t kMaxOtherParameters = 32;

// Adds or updates one reported parameter. With 13 names in kUsedParameters and at most 32 others,
// the vector never grows beyond 45 entries however many names the server sends.
void keep_parameter(std::vector<ParameterStatus>& parameters, c_strings::CStr name, c_strings::CStr value,
                    bool& capped_warned) {
  // Known names are looked up first, so a value already kept can still change once the limit is
  // reached.
  for (auto& p : parameters) {
    if (p.name.view() == name.view()) {
      p.value = c_strings::CString(value);
      return;
    }
  }
  bool used = false;
  for (const auto known : kUsedParameters) used = used || known == name.view();
  if (!used) {
    // Counted afresh for each new unlisted name, so there is no separate counter to keep in step
    // with the vector.
    std::size_t others = 0;
    for (const auto& p : parameters) {
      bool known_name = false;
      for (const auto known : kUsedParameters) known_name = known_name || known == p.name.view();
      if (!known_name) ++others;
    }
    // With 32 others stored, the 33rd new one is dropped, while names in kUsedParameters skip this
    // check and are still added.
    if (others >= kMaxOtherParameters) {
      // The flag lives in wait_for_ready, so the warning appears at most once per call, not once
      // per dropped parameter.
      if (!capped_warned) {
        LOG_WARN(kTarget, "More than {} parameter statuses reported; ignoring the rest", kMaxOtherParameters);
        capped_warned = true;
      }
      return;
    }
  }
  parameters.push_back(ParameterStatus{c_strings::CString(name), c_strings::CString(value)});
}

}  // namespace

// Reads packets until ReadyForQuery, an ErrorResponse or a failure. There is no limit here on how
// many packets or how long it takes, so a caller that needs a deadline has to impose it.
connection::Task<std::expected<Ready, Error>> wait_for_ready(connection::Connection& stream,
                                                             std::span<std::uint8_t> buffer,
                                                             bool collect_parameters) {
  // Stays empty if the server sends no BackendKeyData; that is not an error, and Ready passes the
  // empty value on.
  std::optional<protocol::cancellation::BackendKeyData> key_data;
  std::vector<ParameterStatus> parameters;
  bool capped_warned = false;
  for (;;) {
    auto loaded = co_await protocol::async_load::load_packet<BackendPacket>(stream, buffer);
    if (!loaded) co_return std::unexpected(errors::wait_ready_packet_load(loaded.error()));
    const auto body = buffer.first(loaded->body_length);
    switch (loaded->kind) {
      case BackendPacket::BackendKeyData: {
        // A repeat is only logged; the later key data replaces the earlier.
        if (key_data) LOG_WARN(kTarget, "BackendKeyData packet is being received more then once!");
        auto parsed = protocol::cancellation::BackendKeyData::parse(body);
        if (!parsed) co_return std::unexpected(errors::backend_key_data_parsing());
        key_data = *parsed;
        break;
      }
      case BackendPacket::ParameterStatus: {
        // Skipped before parsing, so a malformed ParameterStatus fails the call only when
        // parameters are being collected.
        if (!collect_parameters) break;
        auto parsed = protocol::parameter_status::ParameterStatus::parse(body);
        if (!parsed) co_return std::unexpected(errors::parameter_status_parsing(parsed.error()));
        keep_parameter(parameters, parsed->first, parsed->second, capped_warned);
        break;
      }
      case BackendPacket::ErrorResponse: {
        auto error = postgre_sql_errors::PostgreErrorBorrowed::parse(body);
        if (!error) co_return std::unexpected(errors::auth_error_parse(error.error()));
        co_return std::unexpected(errors::ready_for_query_error_response(error->into_owned()));
      }
      case BackendPacket::ReadyForQuery: {
        // Must come before body[0] is read, because an empty body has no first byte. The error
        // reports the header's own length: an empty body gives 4, where 5 is expected.
        if (loaded->body_length != 1) co_return std::unexpected(errors::invalid_length(loaded->raw_length));
        const auto status = protocol::common::ReadyForQuery::parse(body[0]);
        if (!status) co_return std::unexpected(errors::ready_for_query_unknown(body[0]));
        co_return Ready{key_data, std::move(parameters), *status};
      }
      default:
        break;  // notices, stray authentication messages and the like
    }
  }
}

}  // namespace db_connection::establish
