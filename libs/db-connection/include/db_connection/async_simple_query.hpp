#pragma once
// One simple query on an open backend connection, read message by message
// through one buffer of the caller's: the Query is written into it and every
// answer body it needs is loaded into it, so such a body may be at most as
// long as it.
//
// Only answers made of row descriptions, data rows and command completions
// are supported; COPY is refused. What a server may send inside any answer
// without being asked is skipped: notices (logged), notifications of a
// channel the session listens on, and ParameterStatus, the new value of a
// reported setting (after a configuration reload, or a promotion's
// in_hot_standby), which PostgreSQL sends before the ReadyForQuery of the
// first statement it reads after the change; a `ParameterListener` hears
// each. A notice or notification longer than the buffer is read through it
// and dropped (the others must fit). There is no time limit here: the caller
// bounds the exchange. After any error the connection is somewhere inside the
// server's answer and must not carry another exchange.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "c_strings/as_c_string.hpp"
#include "c_strings/c_str.hpp"
#include "connection/connection.hpp"
#include "postgre_sql_errors/error.hpp"
#include "protocol/async_load.hpp"
#include "protocol/data_row.hpp"
#include "protocol/packet_kind.hpp"

namespace protocol::async_simple_query {

enum class ErrorKind : std::uint8_t {
  QueryPacket,
  SendQuery,
  Response,
  UnexpectedKind,
  CopyUnsupported,
  ErrorDeserialization,
  SqlError,
  DataRowParsing,
  ParameterStatusParsing,
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  // UnexpectedKind: the kind received.
  std::optional<packet_kind::backend::BackendPacket> kind;
  // SqlError: the server's error.
  std::optional<postgre_sql_errors::PostgreError> sql_error;
  // Response: the loader's error.
  std::optional<async_load::LoadError> load_error;
};

class QueryResponse;

// Told of every ParameterStatus of an answer, in the order received. Name and
// value borrow from the exchange's buffer for the call only.
class ParameterListener {
 public:
  virtual void parameter_status(c_strings::CStr name, c_strings::CStr value) = 0;

 protected:
  ~ParameterListener() = default;
};

class QueryExchange {
 public:
  // Writes the Query into the buffer and sends it. `listener` (may be null)
  // hears the answer's ParameterStatus messages and must outlive the
  // exchange.
  static connection::Task<std::expected<QueryExchange, Error>> send(connection::Connection& connection,
                                                                    std::span<std::uint8_t> buffer,
                                                                    c_strings::AsCString query,
                                                                    ParameterListener* listener = nullptr);

  // The next response, or nothing once the server sent ReadyForQuery. Skips
  // what is left of the current response first.
  connection::Task<std::expected<std::optional<QueryResponse>, Error>> next_response();
  // Skips the rest of the answer up to ReadyForQuery.
  connection::Task<std::expected<void, Error>> finish();

 private:
  friend class QueryResponse;
  enum class State : std::uint8_t { AwaitingResponse, InsideResponse, Finished };

  QueryExchange(connection::Connection& connection, std::span<std::uint8_t> buffer,
                ParameterListener* listener) noexcept
      : connection_(&connection), buffer_(buffer), listener_(listener) {}

  // Loads the next message that is not a notice, a notification or a
  // ParameterStatus; an ErrorResponse or a COPY start ends the exchange with
  // its error.
  connection::Task<std::expected<packet_kind::backend::BackendPacket, Error>> read();
  std::span<const std::uint8_t> body() const noexcept { return buffer_.first(body_length_); }

  connection::Connection* connection_;
  std::span<std::uint8_t> buffer_;
  ParameterListener* listener_;
  std::size_t body_length_ = 0;
  State state_ = State::AwaitingResponse;
};

// A view of the exchange while it is inside one response. Rows borrow from
// the exchange's buffer and are valid until the next read.
class QueryResponse {
 public:
  // The next row, or nothing at the end of this response.
  connection::Task<std::expected<std::optional<data_row::DataRowIterator>, Error>> next_row();

 private:
  friend class QueryExchange;
  QueryResponse(QueryExchange& exchange, bool row_loaded) noexcept : exchange_(&exchange), row_loaded_(row_loaded) {}

  QueryExchange* exchange_;
  // The response began with a DataRow, which is still in the buffer.
  bool row_loaded_;
};

}  // namespace protocol::async_simple_query
