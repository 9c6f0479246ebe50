#pragma once
// Helpers for tests of servers, instances and backends: backends over a
// socket pair (the test plays the database server on the other end), server
// settings for a test connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include "c_strings/as_c_string.hpp"
#include "connection/asio.hpp"
#include "servers_pool/cluster/config.hpp"
#include "connection/connection.hpp"
#include "rt/mpsc.hpp"
#include "servers_pool/cluster/up_down_reporter.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/global.hpp"
#include "servers_pool/config/tls.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/settings.hpp"
#include "stats/statistics.hpp"

namespace servers_pool::pool_fixture {

using server::backend::Backend;
using server::backend::BackendId;
using server::backend::SharedCString;
using server::server_address::ServerAddress;

inline ServerAddress tcp(std::string_view text) { return *ServerAddress::parse_tcp(text); }

inline SharedCString shared_c_string(std::string_view text) {
  return std::make_shared<const c_strings::CString>(c_strings::into_c_string(text));
}

// The far end of a backend's connection: what the test's scripted server
// holds.
using PeerSocket = boost::asio::local::stream_protocol::socket;

struct PairBackend {
  Backend backend;
  PeerSocket peer;
};

// A backend over a socket pair, registered under a statistics channel that
// nobody serves (status changes just queue up).
struct BackendFactory {
  stats::CommandSender stats_tx;
  rt::mpsc::Receiver<stats::Command> stats_rx;
  cluster::up_down_reporter::UpDownReporter reporter;
  rt::mpsc::Receiver<cluster::up_down_reporter::ServerState> reports;

  static BackendFactory make() {
    auto [stx, srx] = rt::mpsc::unbounded<stats::Command>();
    auto [reporter, reports] = cluster::up_down_reporter::UpDownReporter::channel();
    return BackendFactory{std::move(stx), std::move(srx), std::move(reporter), std::move(reports)};
  }

  PairBackend make_backend(const boost::asio::any_io_executor& ex, const ServerAddress& address,
                           server::server_id::ServerId server_id = server::server_id::ServerId(0),
                           std::optional<std::int32_t> pid = 4711,
                           std::chrono::steady_clock::duration lifetime = std::chrono::hours(1),
                           SharedCString version = shared_c_string("15.4")) {
    PeerSocket ours(ex), peer(ex);
    boost::asio::local::connect_pair(ours, peer);
    auto conn = connection::Connection::try_from(std::move(ours));
    const auto id = BackendId::next();
    std::optional<protocol::cancellation::CancelRequest> cancel;
    if (pid) cancel = protocol::cancellation::CancelRequest{*pid, 1234};
    Backend b(id, server_id, address, std::move(*conn), cancel, stats::BackendRegistration(id.value(), stats_tx),
              std::chrono::steady_clock::now() + lifetime, reporter, shared_c_string("alice"),
              shared_c_string("sales"), std::move(version));
    return PairBackend{std::move(b), std::move(peer)};
  }
};

// The section-wide defaults with a fixed primary.
inline config::global::ServerGlobalConfig default_global() {
  return config::global::ServerGlobalConfig{.cluster = cluster::config::ClusterConfig(tcp("127.0.0.1:5432"))};
}

struct Counts {
  std::uint64_t initial = 0;
  std::uint64_t min = 0;
  std::uint64_t max = 10;
};

// Options of a connection without TLS. Building them loads the system's CA
// bundle, about a third of a second under AddressSanitizer and seconds on a
// loaded machine, so a test process builds them once and every server shares
// them, as the program's servers share the global ones. Never freed: the
// context must not outlive OpenSSL's clean-up at exit.
inline const config::tls::TlsClientOptions& no_tls_options() {
  static const auto* const options = [] {
    config::tls::TlsClientConfig tls;
    tls.no_tls = true;
    return new config::tls::TlsClientOptions(*tls.init());
  }();
  return *options;
}

// Settings of the connection "alice"/"sales" without TLS. Must be made on the
// runtime (it starts the rate limiter).
inline server::settings::ServerSettings make_settings(Counts counts, config::global::ServerGlobalConfig global = default_global(),
                                                      back_off::BackOffConfig back_off = {},
                                                      std::string user = "alice",
                                                      std::optional<std::string> database = "sales",
                                                      std::optional<std::string> password = std::nullopt) {
  config::connection::ServerConnectionCfg cfg;
  cfg.username = std::move(user);
  cfg.database = std::move(database);
  cfg.password = std::move(password);
  cfg.backends = {counts.initial, counts.min, counts.max};
  return server::settings::ServerSettings(std::move(global), std::move(cfg), back_off, no_tls_options());
}

}  // namespace servers_pool::pool_fixture
