#pragma once
// The server side of a client's start-up: TLS negotiation, CancelRequest,
// StartupMessage, authentication against the user registry, the check of the
// user/database pair and the success sequence whose BackendKeyData carries
// the client's own cancellation token. No backend is involved: where the
// client's start-up values are to be put in force first (Session mode), the
// sequence after AuthenticationOk is handed to the relay instead.
//
// Everything happens in the caller's buffer (the client task's own, not an
// arena chunk: a client that stalls before logging in must not hold what the
// sessions relay with): each client message is read into it and each reply
// is composed in it and sent with one write. The caller's deadline bounds every wait the handshake
// makes; a client that keeps it waiting past it ends it with `Elapsed`.
// Steps that need no wait (the start-up already read, a reply the socket
// takes at once) cost no timer and no task.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "c_strings/c_str.hpp"
#include "connection/connection.hpp"
#include "dunvo/auth_users.hpp"
#include "dunvo/config/tls_server_options.hpp"
#include "dunvo/handshake/error.hpp"
#include "dunvo/known_user_db_pairs.hpp"
#include "dunvo/relay_helper/secret_token.hpp"
#include "postgre_sql_errors/error.hpp"
#include "relay/startup_parameters.hpp"
#include "rt/task.hpp"
#include "servers_pool/server/reported_parameters.hpp"

namespace dunvo::handshake {

using SharedCString = std::shared_ptr<const c_strings::CString>;

class PairValues;

// What the backends told about themselves, passed on to clients in the
// success sequence; each null until the pool knows it.
struct ServerParameters {
  SharedCString server_version;
  // The values PostgreSQL reports at login (libpq escapes strings by
  // standard_conforming_strings; psycopg2 sends a SET of its own when
  // DateStyle is missing or not ISO). Told to every client when
  // `pair_values` is null.
  servers_pool::server::reported_parameters::SharedReportedParameters reported;
  // Where the values of the client's own user and database are found, once
  // the handshake knows them: they differ between databases and roles
  // (server_encoding, ALTER DATABASE/ROLE ... SET).
  PairValues* pair_values = nullptr;
};

struct ClientStartup {
  // A CancelRequest: the token it presented; nothing was written back.
  struct Cancel {
    relay_helper::SecretToken token;
  };
  // An authenticated client; the success sequence has been sent, all of it
  // or up to `login_report`.
  struct Started {
    std::optional<std::string> application_name;
    c_strings::CString user;
    c_strings::CString database;
    // What the client sent behind its start-up packet and the handshake read
    // with it (a client may send its first query without waiting for
    // ReadyForQuery): the start of its first batch. Empty for most clients.
    std::vector<std::uint8_t> ahead;
    // The other run-time parameters, when the settings asked to keep them.
    std::vector<relay::startup_parameters::Sent> startup_parameters = {};
    // With start-up parameters kept, the client has had AuthenticationOk
    // alone: the rest of the success sequence (ParameterStatus messages with
    // the pair's values, BackendKeyData, ReadyForQuery), for the relay to
    // send once the parameters are in force. Empty when it went out here.
    std::vector<std::uint8_t> login_report = {};
    // The values the client was told at login (client_encoding UTF8 alone
    // when no backend of its pair had told any): its statements run under
    // them outside Session mode (`relay::Relay::start_with`).
    servers_pool::server::reported_parameters::SharedReportedParameters told = nullptr;
  };
  std::variant<Cancel, Started> value;
};

// When the whole start-up must have ended, and the limit that point was
// set by (the text of the `Elapsed` error names it).
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::nanoseconds limit;
};

// The values told to the clients of one user/database pair.
class PairValues {
 public:
  // What a fresh session of `user` on `database` is told; may wait, never
  // past `deadline`.
  virtual rt::Task<ServerParameters> of(c_strings::CStr user, c_strings::CStr database,
                                      const Deadline& deadline) = 0;

 protected:
  ~PairValues() = default;
};

struct HandshakeSettings {
  const std::optional<config::tls_server::TlsServerOptions>& tls;
  const auth_users::UsersAuthentication& users;
  const known_user_db_pairs::KnownUserDbPairs& known_pairs;
  const ServerParameters& server;
  Deadline deadline;
  // Keep the run-time parameters of the StartupMessage (Session mode puts
  // them in force on the client's backend); when there are any, the success
  // sequence stops after AuthenticationOk (`Started::login_report`).
  bool keep_startup_parameters = false;
};

// The longest initial message taken, its length word included: PostgreSQL's
// limit, over which it closes the connection without a reply.
inline constexpr std::size_t kMaxStartupPacketLen = 10'004;
// A buffer of this length holds any initial message and every message of an
// authentication exchange a client library sends.
inline constexpr std::size_t kBufferLen = kMaxStartupPacketLen;

// `buffer` must hold at least 8 bytes (41 for an MD5 login). A plain
// connection is upgraded in place when TLS is negotiated. The first
// `received` bytes of `buffer` were already read from `client` (the caller's
// first read): the handshake starts on them.
rt::Task<std::expected<ClientStartup, Error>> initialize_client(connection::Connection& client,
                                                                std::span<std::uint8_t> buffer,
                                                                relay_helper::SecretToken token,
                                                                HandshakeSettings settings, std::size_t received = 0);

// Composes the ErrorResponse at the start of `buffer` and writes it by
// `deadline`.
rt::Task<std::expected<void, Error>> send_error_response(connection::Connection& client,
                                                         const postgre_sql_errors::PostgreError& error,
                                                         std::span<std::uint8_t> buffer,
                                                         const Deadline& deadline);
// FATAL 28000 without a message.
rt::Task<std::expected<void, Error>> send_invalid_auth_error(connection::Connection& client,
                                                             std::span<std::uint8_t> buffer,
                                                             const Deadline& deadline);
// FATAL 28P01 "Invalid password".
rt::Task<std::expected<void, Error>> send_invalid_password_error(connection::Connection& client,
                                                                 std::span<std::uint8_t> buffer,
                                                                 const Deadline& deadline);

}  // namespace dunvo::handshake
