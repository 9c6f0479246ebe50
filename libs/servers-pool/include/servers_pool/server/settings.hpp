#pragma once
// The settings of one configured connection (user name and database), owned
// by its server: the section-wide settings, the connection's own, the backend
// TLS options, the retry back-off and the connection's rate limiter.
#include <utility>

#include "async_rate_limit/rate_limit.hpp"
#include "c_strings/c_str.hpp"
#include "servers_pool/back_off.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/global.hpp"
#include "servers_pool/config/tls.hpp"

namespace servers_pool::server::settings {

class ServerSettings {
 public:
  // Starts the connection's rate limiter (`interval`, `allowance`), so it
  // must be called on the runtime.
  ServerSettings(config::global::ServerGlobalConfig global, config::connection::ServerConnectionCfg connection_cfg,
                 back_off::BackOffConfig back_off, config::tls::TlsClientOptions tls_client);

  const config::global::ServerGlobalConfig& global() const noexcept { return global_; }
  const config::connection::ServerConnectionCfg& connection_cfg() const noexcept { return connection_cfg_; }
  const config::tls::TlsClientOptions& tls_client() const noexcept { return tls_client_; }
  // The back-off of attempts that start from now on.
  const back_off::BackOffConfig& back_off() const noexcept { return back_off_; }
  // Shared by every connection attempt of this connection.
  const async_rate_limit::RateLimit& rate_limit() const noexcept { return rate_limit_; }

  // The configured database, or the user name when none is configured.
  c_strings::CString database() const;
  c_strings::CString user() const;

  // Later attempts use the new password, options and counts; open backends
  // are not touched. Logs INFO "Updating connection configuration for user
  // {}, db {}" (target servers_pool::server::settings).
  void set_connection_cfg(config::connection::ServerConnectionCfg connection_cfg);
  // Later attempts use the new connector and server name.
  void set_tls_client(config::tls::TlsClientOptions tls_client) { tls_client_ = std::move(tls_client); }
  // A configuration reload: the new timings are read from here on. The rate
  // limiter keeps the allowance and interval it was made with, so new rate
  // settings govern only settings made after them.
  void set_global(config::global::ServerGlobalConfig global) { global_ = std::move(global); }
  void set_back_off(back_off::BackOffConfig back_off) noexcept { back_off_ = back_off; }

 private:
  config::global::ServerGlobalConfig global_;
  config::connection::ServerConnectionCfg connection_cfg_;
  config::tls::TlsClientOptions tls_client_;
  back_off::BackOffConfig back_off_;
  async_rate_limit::RateLimit rate_limit_;
};

// A configured text (never holding a NUL byte: the reader refuses one) as a
// C string.
c_strings::CString to_c_string(std::string_view text);

}  // namespace servers_pool::server::settings
