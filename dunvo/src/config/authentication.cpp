/*
 * Turns the configured connections into the two lookups that client logins use, and the configured
 * relay mode into the relay engine's own. authentication() asks method_of for each connection's
 * method and gives up at the first error, so a registry is returned only when the whole list is
 * good.
 */
#include <vector>

#include "dunvo/config/config.hpp"

namespace dunvo::config {

namespace {

using servers_pool::config::connection::AuthKind;
using servers_pool::config::connection::ServerConnectionCfg;

std::expected<auth_users::AuthenticationMethod, Error> method_of(std::size_t number,
                                                                 const ServerConnectionCfg& connection) {
  const std::string& user = connection.username;
  // Without a client_auth section the connection's own password decides: clients must prove it if
  // there is one and are let in without a password otherwise.
  if (!connection.client_auth) {
    if (connection.password) return auth_users::AuthenticationMethod::with_password(user, *connection.password);
    return auth_users::AuthenticationMethod::trust();
  }
  const auto& client_auth = *connection.client_auth;
  if (client_auth.method == AuthKind::Trust) return auth_users::AuthenticationMethod::trust();
  // The password in client_auth wins; the connection's password is the fallback.
  const std::optional<std::string>& password = client_auth.password ? client_auth.password : connection.password;
  if (!password) return std::unexpected(no_password_for_auth_error(number, client_auth.method));
  if (client_auth.method == AuthKind::Md5) return auth_users::AuthenticationMethod::md5(user, *password);
  // Whatever is neither Trust nor Md5 ends here, so a new AuthKind needs its own branch above.
  return auth_users::AuthenticationMethod::scram_sha_256(user, *password);
}

}  // namespace

std::expected<auth_users::SharedUsersAuthentication, Error> Config::authentication() const {
  auth_users::UsersAuthenticationBuilder builder;
  for (std::size_t i = 0; i < server.connections.size(); ++i) {
    const auto& connection = server.connections[i];
    // Errors number the connections from 1.
    auto method = method_of(i + 1, connection);
    if (!method) return std::unexpected(std::move(method.error()));
    const std::string& database = connection.database_or_user();
    // The database is already filled in, so user "app" without a database and user "app" with
    // database "app" collide.
    if (!builder.add_user(connection.username, database, std::move(*method))) {
      return std::unexpected(duplicate_connection_error(connection.username, database));
    }
  }
  return std::move(builder).build();
}

known_user_db_pairs::SharedKnownUserDbPairs Config::known_user_db_pairs() const {
  std::vector<known_user_db_pairs::UserDbPairBuilder> pairs;
  pairs.reserve(server.connections.size());
  for (const auto& connection : server.connections) {
    pairs.push_back(known_user_db_pairs::UserDbPairBuilder(connection.username).database(connection.database));
  }
  return known_user_db_pairs::KnownUserDbPairs::collect(pairs);
}

relay::relay_mode::RelayMode engine_relay_mode(RelayMode mode) noexcept {
  // With no default label, compilers can warn when a new mode is not handled; until then it would
  // fall through to Smart.
  switch (mode) {
    case RelayMode::Session:
      return relay::relay_mode::RelayMode::Session;
    case RelayMode::LoadBalancer:
      return relay::relay_mode::RelayMode::LoadBalancer;
    case RelayMode::Smart:
      break;
  }
  return relay::relay_mode::RelayMode::Smart;
}

}  // namespace dunvo::config
