#pragma once
#include <string>

#include "postgre_sql_errors/error.hpp"

namespace protocol::async_simple_query::detail {

// A multi-line structured form of a server error for log lines: the type
// name, then one indented line per field.
std::string dump(const postgre_sql_errors::PostgreError& e);

}  // namespace protocol::async_simple_query::detail
