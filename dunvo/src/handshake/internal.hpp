#pragma once
// Steps of the handshake shared by its two source files.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "connection/connection.hpp"
#include "dunvo/auth_users.hpp"
#include "dunvo/handshake/error.hpp"
#include "rt/task.hpp"
#include "scram_sha_256/server.hpp"

namespace dunvo::handshake::detail {

inline constexpr std::string_view kTarget = "dunvo::handshake";

// Writes the bytes composed at the start of the buffer.
rt::Task<std::expected<void, Error>> send(connection::Connection& client, std::span<const std::uint8_t> bytes);

// Authenticates `user` for `database` by the registry's method; sends the
// error replies of a refusal itself.
rt::Task<std::expected<void, Error>> validate_user(connection::Connection& client, std::span<std::uint8_t> buffer,
                                                   const auth_users::UsersAuthentication& users,
                                                   std::string_view user, std::string_view database,
                                                   const scram_sha_256::server::TlsServerEndPoint& end_point);

}  // namespace dunvo::handshake::detail
