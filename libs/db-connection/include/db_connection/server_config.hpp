#pragma once
// What the backend login needs to know about one backend connection. Filled
// by the connection establishment, which resolves the address first.
#include <optional>
#include <utility>
#include <vector>

#include "c_strings/c_str.hpp"
#include "connection/addr/socket_addr.hpp"

namespace db_connection {

struct ServerConfig {
  connection::addr::SocketAddr address;
  c_strings::CString user;
  // Extra start-up parameters, sent as they are, in this order.
  std::vector<std::pair<c_strings::CString, c_strings::CString>> options;
  // None: the server's default (the user name).
  std::optional<c_strings::CString> database;
  // For cleartext, MD5 and SCRAM authentication. A secret: nothing prints it.
  std::optional<c_strings::CString> password;
};

}  // namespace db_connection
