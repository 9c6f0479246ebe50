#pragma once
// How a relayed client is named in log lines:
//   127.0.0.1:50312 "alice" ("psql", db "sales")
//   /run/dunvo.sock "bob" (no application name)
#include <optional>
#include <string>

#include "connection/addr/socket_addr.hpp"

namespace dunvo::relay_helper::display_client {

struct Info {
  connection::addr::SocketAddr peer;
  std::string user;      // bytes of the C string, without its terminator
  std::string database;  // likewise
  std::optional<std::string> application_name;

  std::string to_string() const;
};

}  // namespace dunvo::relay_helper::display_client

template <>
struct fmt::formatter<dunvo::relay_helper::display_client::Info> : fmt::formatter<std::string_view> {
  auto format(const dunvo::relay_helper::display_client::Info& i, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(i.to_string(), ctx);
  }
};
