/*
 * Builds and prints the errors that can stop a pool from being set up. Four factory functions each
 * fix a kind and a message, and three of them also attach the failure they were given as the
 * source. The kind then steers both printed forms: a fixed label, and a debug form that adds the
 * fields belonging to that kind.
 */
#include "servers_pool/pool/setup_error.hpp"

#include "base/escape.hpp"

namespace servers_pool::pool {

std::string_view PoolSetupError::description() const noexcept {
  switch (kind) {
    case PoolSetupErrorKind::GlobalTls:
      return "PoolSetupError :: GlobalTls";
    case PoolSetupErrorKind::ConnectionTls:
      return "PoolSetupError :: ConnectionTls";
    case PoolSetupErrorKind::Cluster:
      return "PoolSetupError :: Cluster";
    case PoolSetupErrorKind::Shutdown:
      return "PoolSetupError :: Shutdown";
  }
  // Reached only when `kind` holds a value outside the four cases, so a result is still returned.
  return "PoolSetupError";
}

std::string PoolSetupError::debug() const {
  std::string out;
  switch (kind) {
    case PoolSetupErrorKind::GlobalTls:
      out = "GlobalTls { ";
      break;
    case PoolSetupErrorKind::ConnectionTls:
      out = "ConnectionTls { username: ";
      base::escape::append_c_quoted(out, username);
      out += ", database: ";
      out += database ? base::escape::c_quoted_option(std::string_view(*database))
                      : base::escape::c_quoted_option(std::nullopt);
      out += ", ";
      break;
    case PoolSetupErrorKind::Cluster:
      out = "Cluster { ";
      break;
    case PoolSetupErrorKind::Shutdown:
      // Returns early because this kind has no source and no braces to close; the other cases
      // leave theirs open for the shared tail.
      return "Shutdown";
  }
  out += "source: ";
  // A missing source prints as an empty string, so the field is still there.
  base::escape::append_str_debug(out, source ? source->message : std::string());
  out += " }";
  return out;
}

PoolSetupError global_tls_error(const config::tls::TlsConnectorError& source) {
  return PoolSetupError(PoolSetupErrorKind::GlobalTls, "Global TLS client setup", source.as_source());
}

PoolSetupError connection_tls_error(std::string username, std::optional<std::string> database,
                                    const config::tls::TlsConnectorError& source) {
  std::string text = "TLS client setup for a connection user ";
  base::escape::append_c_quoted(text, username);
  text += ", database ";
  text += database ? base::escape::c_quoted_option(std::string_view(*database))
                   : base::escape::c_quoted_option(std::nullopt);
  // The message must be finished before this point: it reads `username` and `database`, which are
  // moved into the error just below.
  PoolSetupError e(PoolSetupErrorKind::ConnectionTls, std::move(text), source.as_source());
  e.username = std::move(username);
  e.database = std::move(database);
  return e;
}

PoolSetupError cluster_error(const cluster::ClusterInitError& source) {
  return PoolSetupError(PoolSetupErrorKind::Cluster, "cluster init error", source.as_source());
}

PoolSetupError shutdown_before_primary() {
  return PoolSetupError(PoolSetupErrorKind::Shutdown, "shutdown before the cluster named a primary");
}

}  // namespace servers_pool::pool
