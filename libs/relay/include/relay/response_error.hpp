#pragma once
// Sending one ErrorResponse to a client, written into an arena chunk.
#include <cstdint>
#include <expected>

#include "async_fixed_arena/arena.hpp"
#include "base/error.hpp"
#include "base/io_error.hpp"
#include "connection/connection.hpp"
#include "postgre_sql_errors/error.hpp"
#include "rt/task.hpp"

namespace relay::response_error {

enum class ErrorKind : std::uint8_t {
  Serialize,  // "Serialization"
  Send,       // "Send"
};

using Error = base::Error<ErrorKind>;

rt::Task<std::expected<void, Error>> write_error(connection::Connection& client,
                                                 const async_fixed_arena::ArenaRef& arena,
                                                 const postgre_sql_errors::PostgreErrorBorrowed& error);

}  // namespace relay::response_error
