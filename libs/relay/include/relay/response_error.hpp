#pragma once
// Sending one of the pooler's own ErrorResponses to a client, from a buffer
// of its own, with a bounded write.
#include <cstdint>
#include <expected>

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

// Never waits for arena memory; gives up a write the client does not take
// within 10 s (Send).
rt::Task<std::expected<void, Error>> write_error(connection::Connection& client,
                                                 const postgre_sql_errors::PostgreErrorBorrowed& error);

}  // namespace relay::response_error
