#pragma once
// The answer to a take for a user name and database that no configured
// connection serves.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::pool {

struct NoBackendForUserDb {
  server::backend::SharedCString username;
  server::backend::SharedCString database;

  // No backend with such user name "alice" and database "sales"
  std::string to_string() const;
  // NoBackendForUserDb { username: "alice", database: "sales" }
  std::string debug() const;
  static constexpr std::string_view description() noexcept { return "NoBackendForUserDb"; }
  // As the cause of a higher error; it has no cause of its own.
  base::Source as_source() const { return base::make_source(to_string()); }
};

}  // namespace servers_pool::pool

template <>
struct fmt::formatter<servers_pool::pool::NoBackendForUserDb> : fmt::formatter<std::string_view> {
  auto format(const servers_pool::pool::NoBackendForUserDb& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
