/*
 * Keeps the configuration a server is connected with and builds the database and user names as C
 * strings on each call, so a replaced connection configuration shows in the next read.
 */
#include "servers_pool/server/settings.hpp"

#include <string>

#include "base/escape.hpp"
#include "base/log.hpp"

namespace servers_pool::server::settings {

// Cuts the text at its first NUL, so "ab\0cd" gives "ab"; with none, find returns npos and substr
// keeps it all. The one NUL is then the last byte, which the unchecked dereference relies on.
c_strings::CString to_c_string(std::string_view text) {
  std::string bytes(text.substr(0, text.find('\0')));
  bytes.push_back('\0');
  return *c_strings::CString::from_bytes_with_nul(bytes);
}

// The rate limit reads global_, not the moved-from parameter, so global_ must be initialized
// first.
ServerSettings::ServerSettings(config::global::ServerGlobalConfig global,
                               config::connection::ServerConnectionCfg connection_cfg, back_off::BackOffConfig back_off,
                               config::tls::TlsClientOptions tls_client)
    : global_(std::move(global)),
      connection_cfg_(std::move(connection_cfg)),
      tls_client_(std::move(tls_client)),
      back_off_(back_off),
      rate_limit_(async_rate_limit::RateLimit::create(global_.rate_limiting.interval, global_.rate_limiting.allowance)) {}

c_strings::CString ServerSettings::database() const { return to_c_string(connection_cfg_.database_or_user()); }

c_strings::CString ServerSettings::user() const { return to_c_string(connection_cfg_.username); }

void ServerSettings::set_connection_cfg(config::connection::ServerConnectionCfg connection_cfg) {
  LOG_INFO("servers_pool::server::settings", "Updating connection configuration for user {}, db {}",
           base::escape::c_quoted(connection_cfg.username), base::escape::c_quoted(connection_cfg.database_or_user()));
  connection_cfg_ = std::move(connection_cfg);
}

}  // namespace servers_pool::server::settings
