/*
 * Builds a one-line description of a client from its names and peer address, escaping the names.
 */
#include "relay/client_connection.hpp"

#include "base/escape.hpp"

namespace relay::client_connection {

std::string ClientConnection::to_string() const {
  std::string out = "client ";
  // A missing user or database is written as an empty string, whereas a missing application name
  // drops its whole part.
  base::escape::append_c_quoted(out, user ? user->view() : std::string_view());
  out += " (db = ";
  base::escape::append_c_quoted(out, database ? database->view() : std::string_view());
  if (application_name) {
    out += ", app ";
    base::escape::append_c_quoted(out, *application_name);
  }
  out += ") from ";
  out += connection->connection.peer_address().to_string();
  return out;
}

}  // namespace relay::client_connection
