/*
 * Builds the errors of a query that should yield a single value, one factory for each stage from
 * sending the query to finishing the exchange. Those caused by a lower-level query error go
 * through wrapping, while the rest carry only a text or a source.
 */
#include "db_connection/single_value.hpp"

namespace protocol::async_simple_query::single_value {

namespace {

// Keeps the whole query error besides its source, so a caller can still reach details such as the
// server's SQLSTATE through query_error.
Error wrapping(ErrorKind kind, const char* text, async_simple_query::Error e) {
  Error out(kind, text, e.as_source());
  // Comes after as_source() above, which still needs e intact.
  out.query_error = std::move(e);
  return out;
}

}  // namespace

Error simple_query_error(async_simple_query::Error e) {
  return wrapping(ErrorKind::SimpleQuery, "Simple query failed", std::move(e));
}
Error fetch_response_error(async_simple_query::Error e) {
  return wrapping(ErrorKind::FetchResponse, "Unable to fetch a query response", std::move(e));
}
Error no_response_error() { return Error(ErrorKind::NoResponse, "No response to a query received"); }
Error fetch_row_error(async_simple_query::Error e) {
  return wrapping(ErrorKind::FetchRow, "Unable to fetch a row from a query response", std::move(e));
}
Error no_rows_error() { return Error(ErrorKind::NoRows, "No rows in a query response"); }
Error no_fields_error() { return Error(ErrorKind::NoFields, "No fields in a query response"); }
Error extract_field_error(const data_row::Error& e) {
  return Error(ErrorKind::ExtractField, "Unable to extract a field from a query response", e.as_source());
}
Error flush_error(async_simple_query::Error e) {
  return wrapping(ErrorKind::Flush, "Unable to finalize a simple-query process", std::move(e));
}

}  // namespace protocol::async_simple_query::single_value
