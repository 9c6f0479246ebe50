/*
 * Renders a server error as indented text for logs, with the message and the other fields quoted
 * and escaped so that their line breaks cannot split the layout.
 */
#include "sql_error_dump.hpp"

#include <fmt/format.h>

#include "base/escape.hpp"

namespace protocol::async_simple_query::detail {

std::string dump(const postgre_sql_errors::PostgreError& e) {
  std::string out = "PostgreError {\n";
  out += fmt::format("    severity: {},\n", e.severity);
  out += fmt::format("    sqlstate_code: {} ({}),\n", e.sqlstate_code.code(), e.sqlstate_code.debug());
  out += "    message: ";
  if (e.message) {
    out += "Some(";
    base::escape::append_str_debug(out, e.message->view());
    out += ")";
  } else {
    out += "None";
  }
  out += ",\n    other_fields: [";
  for (std::size_t i = 0; i < e.other_fields.size(); ++i) {
    out += i == 0 ? "\n        " : ",\n        ";
    base::escape::append_str_debug(out, fmt::format("{}", e.other_fields[i]));
  }
  // Without other fields the list closes on its own line as "other_fields: [],"; otherwise the
  // bracket goes on a new line.
  out += e.other_fields.empty() ? "],\n}" : ",\n    ],\n}";
  return out;
}

}  // namespace protocol::async_simple_query::detail
