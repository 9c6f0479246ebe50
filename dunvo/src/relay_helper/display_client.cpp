/*
 * Builds the one-line description of a client for log messages, with the user and database names
 * quoted and escaped.
 */
#include "dunvo/relay_helper/display_client.hpp"

#include "base/escape.hpp"

namespace dunvo::relay_helper::display_client {

std::string Info::to_string() const {
  std::string out = peer.to_string();
  out += ' ';
  base::escape::append_c_quoted(out, user);
  out += " (";
  if (application_name) {
    base::escape::append_str_debug(out, *application_name);
  } else {
    out += "no application name";
  }
  // The database is shown only when its name differs from the user's.
  if (database != user) {
    out += ", db ";
    base::escape::append_c_quoted(out, database);
  }
  out += ')';
  return out;
}

}  // namespace dunvo::relay_helper::display_client
