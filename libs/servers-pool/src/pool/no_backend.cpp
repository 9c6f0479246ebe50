/*
 * Builds the display and debug texts of the error a take gets when its user and database match no
 * server, both names C-quoted.
 */
#include "servers_pool/pool/no_backend.hpp"

#include "base/escape.hpp"

namespace servers_pool::pool {

namespace {
// A null string yields an empty view, so a take without a name can still be reported.
std::string_view bytes_of(const server::backend::SharedCString& s) noexcept {
  return s ? s->view() : std::string_view();
}
}  // namespace

std::string NoBackendForUserDb::to_string() const {
  std::string out = "No backend with such user name ";
  base::escape::append_c_quoted(out, bytes_of(username));
  out += " and database ";
  base::escape::append_c_quoted(out, bytes_of(database));
  return out;
}

std::string NoBackendForUserDb::debug() const {
  std::string out = "NoBackendForUserDb { username: ";
  base::escape::append_c_quoted(out, bytes_of(username));
  out += ", database: ";
  base::escape::append_c_quoted(out, bytes_of(database));
  out += " }";
  return out;
}

}  // namespace servers_pool::pool
