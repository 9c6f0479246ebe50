#pragma once
// The first column of the first row of the first response to a simple query,
// handed to a function of the caller; the rest of the answer is skipped.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "db_connection/async_simple_query.hpp"

namespace protocol::async_simple_query::single_value {

enum class ErrorKind : std::uint8_t {
  SimpleQuery,
  FetchResponse,
  NoResponse,
  FetchRow,
  NoRows,
  NoFields,
  ExtractField,
  Flush,
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  // The exchange's error, for the variants that wrap one.
  std::optional<async_simple_query::Error> query_error;
};

Error simple_query_error(async_simple_query::Error e);
Error fetch_response_error(async_simple_query::Error e);
Error no_response_error();
Error fetch_row_error(async_simple_query::Error e);
Error no_rows_error();
Error no_fields_error();
Error extract_field_error(const data_row::Error& e);
Error flush_error(async_simple_query::Error e);

// `f` receives the first value (nothing for SQL NULL) as the server sent it
// (text format); its result is returned once the answer has been read up to
// ReadyForQuery. `listener` (may be null) hears the answer's ParameterStatus
// messages.
template <typename F, typename R = std::invoke_result_t<F&, data_row::Value>>
connection::Task<std::expected<R, Error>> single_value_query(connection::Connection& connection,
                                                             std::span<std::uint8_t> buffer,
                                                             c_strings::AsCString query, F f,
                                                             ParameterListener* listener = nullptr) {
  auto exchange = co_await QueryExchange::send(connection, buffer, query, listener);
  if (!exchange) co_return std::unexpected(simple_query_error(std::move(exchange.error())));

  auto response = co_await exchange->next_response();
  if (!response) co_return std::unexpected(fetch_response_error(std::move(response.error())));
  if (!*response) co_return std::unexpected(no_response_error());

  auto row = co_await (*response)->next_row();
  if (!row) co_return std::unexpected(fetch_row_error(std::move(row.error())));
  if (!*row) co_return std::unexpected(no_rows_error());

  auto first = (*row)->next();
  if (!first) co_return std::unexpected(no_fields_error());
  if (!*first) co_return std::unexpected(extract_field_error(first->error()));
  R result = f(**first);

  auto finished = co_await exchange->finish();
  if (!finished) co_return std::unexpected(flush_error(std::move(finished.error())));
  co_return std::move(result);
}

}  // namespace protocol::async_simple_query::single_value
