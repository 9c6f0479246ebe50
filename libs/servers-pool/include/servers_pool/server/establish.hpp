#pragma once
// Opening one backend connection: connect, negotiate TLS as the connection's
// TLS options ask, log in, wait until the server is ready, report the server
// up or down, and after a failure ask the retry back-off whether and when to
// try again.
//
// Every attempt has a time limit (connect, TLS, login and the wait for
// ready together): a server that accepts the connection and then says
// nothing fails the attempt instead of holding it forever.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "c_strings/c_str.hpp"
#include "connection/addr/socket_addr.hpp"
#include "connection/connection.hpp"
#include "db_connection/server_config.hpp"
#include "protocol/cancellation.hpp"
#include "rt/detail/wait.hpp"
#include "servers_pool/back_off.hpp"
#include "servers_pool/cluster/up_down_reporter.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/tls.hpp"
#include "servers_pool/server/establish_error.hpp"
#include "servers_pool/server/reported_parameters.hpp"
#include "servers_pool/server/server_address.hpp"

namespace servers_pool::server::establish {

// The longest one attempt may take, from the connect to ReadyForQuery.
inline constexpr std::chrono::seconds kAttemptTimeLimit{15};

// A logged-in, idle backend connection.
struct Established {
  connection::Connection connection;
  std::optional<protocol::cancellation::BackendKeyData> key_data;
  // The first ParameterStatus named "server_version"; null when none came.
  std::shared_ptr<const c_strings::CString> server_version;
  // The parameters clients are told as well, passed on by their handshake.
  reported_parameters::SharedReportedParameters reported;
};

// What `establish` hands back: the connection and the reporter, for the
// backend's own up/down reports.
struct Opened {
  Established established;
  cluster::up_down_reporter::UpDownReporter reporter;
};

// One attempt. `host` is the TLS server name unless the options override
// it; `address` is what up reports name. Reports the server up on success;
// a failure is reported down by the caller.
rt::Task<std::expected<Established, Error>> establish_once(const std::string& host,
                                                           const server_address::ServerAddress& address,
                                                           const db_connection::ServerConfig& config,
                                                           cluster::up_down_reporter::UpDownReporter& reporter,
                                                           const config::tls::TlsClientOptions& tls,
                                                           std::chrono::nanoseconds time_limit = kAttemptTimeLimit);

// The whole sequence: waits `delay`, then attempts until one succeeds or
// the back-off gives up (the last error is returned). Every failure is
// reported down before the back-off decides. No time limit of its own
// beyond each attempt's: the caller stops it from outside (Abortable).
rt::Task<std::expected<Opened, Error>> establish(std::string host, server_address::ServerAddress address,
                                                 connection::addr::SocketAddr socket_address,
                                                 config::connection::ServerConnectionCfg connection_cfg,
                                                 config::tls::TlsClientOptions tls,
                                                 back_off::BackOffConfig back_off, std::chrono::nanoseconds delay,
                                                 cluster::up_down_reporter::UpDownReporter reporter,
                                                 std::chrono::nanoseconds attempt_time_limit = kAttemptTimeLimit);

// The login settings for one connection: the socket address and the user,
// options, database and password of the configuration.
db_connection::ServerConfig login_config(connection::addr::SocketAddr socket_address,
                                         config::connection::ServerConnectionCfg connection_cfg);

}  // namespace servers_pool::server::establish
