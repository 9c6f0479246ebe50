#pragma once
// The client side of a relay: the session's stream (borrowed from the client
// task for the relay's life) and who the client is.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/startup_parameters.hpp"
#include "servers_pool/server/backend.hpp"
#include "stats/statistics.hpp"

namespace relay::client_connection {

using SharedCString = servers_pool::server::backend::SharedCString;

struct ClientConnection {
  std::optional<std::string> application_name;
  stats::ClientConnection* connection;  // not null; outlives the relay
  SharedCString user;
  SharedCString database;
  // The run-time parameters of its StartupMessage; put in force in Session
  // mode (and then emptied), not kept otherwise.
  std::vector<startup_parameters::Sent> startup_parameters = {};

  connection::Connection& stream() const noexcept { return connection->connection; }

  // client "alice" (db = "sales", app "psql") from 10.0.0.7:51234
  std::string to_string() const;
};

}  // namespace relay::client_connection

namespace relay {
using client_connection::ClientConnection;
}

template <>
struct fmt::formatter<relay::ClientConnection> : fmt::formatter<std::string_view> {
  auto format(const relay::ClientConnection& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
