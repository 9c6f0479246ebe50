/*
 * Runs a simple query as a pull-driven state machine: the query goes out first, then each call
 * reads just enough of the server's answer to reach the next response, the next row or the end.
 * The other readers go through QueryExchange::read, which deals with unasked messages and turns
 * server errors into failures. Exchange and response share one state and one buffer, so each read
 * overwrites the body before it. A response is used up or left before the next is requested;
 * finish can be called at any point to drain the remainder.
 */
#include "db_connection/async_simple_query.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "connection/asio.hpp"
#include "sql_error_dump.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/notice.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/sql.hpp"

namespace protocol::async_simple_query {

using packet_kind::backend::BackendPacket;

namespace {

Error query_packet(const base::IoError& e) {
  return Error(ErrorKind::QueryPacket, "Unable to create a query packet", e.as_source());
}
Error send_query(const base::IoError& e) {
  return Error(ErrorKind::SendQuery, "Unable to send a query", e.as_source());
}
// The source is taken from the error before it is moved into load_error; the other order would
// read a moved-from object.
Error response(async_load::LoadError e) {
  Error out(ErrorKind::Response, "Unable to receive a response to a query", e.as_source());
  out.load_error = std::move(e);
  return out;
}
Error unexpected_kind(BackendPacket kind) {
  Error out(ErrorKind::UnexpectedKind, fmt::format("Received a packet of an unexpected kind {}", kind));
  out.kind = kind;
  return out;
}
Error copy_unsupported() { return Error(ErrorKind::CopyUnsupported, "Copy queries are unsupported"); }
Error error_deserialization(const postgre_sql_errors::ParseError& e) {
  return Error(ErrorKind::ErrorDeserialization, "Unable to deserialize an error response", e.as_source());
}
// The message text is built while the error is still whole; only then is it moved into sql_error.
Error sql_error(postgre_sql_errors::PostgreError e) {
  Error out(ErrorKind::SqlError, "SQL error response: " + detail::dump(e));
  out.sql_error = std::move(e);
  return out;
}
Error data_row_parsing(const data_row::Error& e) {
  return Error(ErrorKind::DataRowParsing, "Unable to parse a data row", e.as_source());
}
Error parameter_status_parsing(const parameter_status::ParseError& e) {
  return Error(ErrorKind::ParameterStatusParsing, "Unable to parse a parameter status report", e.as_source());
}

}  // namespace

connection::Task<std::expected<QueryExchange, Error>> QueryExchange::send(connection::Connection& connection,
                                                                          std::span<std::uint8_t> buffer,
                                                                          c_strings::AsCString query,
                                                                          ParameterListener* listener) {
  // The result is the length of the packet, so only that prefix of the buffer is sent. Once it is
  // sent the buffer is free to receive the answer.
  auto written = sql::simple_query(buffer, query);
  if (!written) co_return std::unexpected(query_packet(written.error()));
  auto sent = co_await connection.write_all(buffer.first(*written));
  if (!sent) co_return std::unexpected(send_query(sent.error()));
  co_return QueryExchange(connection, buffer, listener);
}

namespace {

// What a server may send unasked and as long as it likes (a notification's
// payload is up to 8,000 bytes, a notice's text has no bound), and what no
// exchange here needs to read: longer than the buffer, it is passed over.
bool unasked_and_unread(BackendPacket kind) {
  return kind == BackendPacket::NoticeResponse || kind == BackendPacket::NotificationResponse;
}

}  // namespace

// Loops until a message arrives that the caller has to act on. It never changes the state;
// interpreting the returned kind is left to the callers.
connection::Task<std::expected<BackendPacket, Error>> QueryExchange::read() {
  for (;;) {
    auto loaded = co_await async_load::load_or_skip_packet<BackendPacket>(*connection_, buffer_, &unasked_and_unread);
    if (!loaded) co_return std::unexpected(response(std::move(loaded.error())));
    // Set before the kinds are examined, because body() cuts the buffer to this length for every
    // parser below.
    body_length_ = loaded->body_length;
    if (loaded->skipped) {
      if (loaded->kind == BackendPacket::NoticeResponse) {
        // The protocol's length field counts its own four bytes, so a raw length of 9000 is logged
        // as 8996.
        LOG_INFO("protocol::async_simple_query",
                 "Notice response received ({} bytes, longer than the buffer; not shown)", loaded->raw_length - 4);
      }
      continue;
    }
    switch (loaded->kind) {
      case BackendPacket::ErrorResponse: {
        auto parsed = postgre_sql_errors::PostgreErrorBorrowed::parse(body());
        if (!parsed) co_return std::unexpected(error_deserialization(parsed.error()));
        // The parsed error borrows from the buffer, so it is copied into an owned one that can
        // outlive the exchange. The remainder of the answer stays unread.
        co_return std::unexpected(sql_error(parsed->into_owned()));
      }
      case BackendPacket::NoticeResponse:
        LOG_INFO("protocol::async_simple_query", "Notice response received: {}",
                 notice::NoticeResponseFormatter(body()));
        continue;
      case BackendPacket::ParameterStatus: {
        // Checked whether anyone listens: a malformed one says the stream
        // cannot be trusted.
        auto parsed = parameter_status::ParameterStatus::parse(body());
        if (!parsed) co_return std::unexpected(parameter_status_parsing(parsed.error()));
        if (listener_) listener_->parameter_status(parsed->first, parsed->second);
        continue;
      }
      case BackendPacket::NotificationResponse:
        // Meant for the session's client; this exchange has none.
        continue;
      case BackendPacket::CopyInResponse:
      case BackendPacket::CopyOutResponse:
        co_return std::unexpected(copy_unsupported());
      default:
        co_return loaded->kind;
    }
  }
}

// With two row-returning statements the kinds may be RowDescription, DataRow, DataRow,
// CommandComplete, RowDescription and so on. If the caller took one row of the first, this call
// discards the second DataRow and the CommandComplete, then returns at the next RowDescription.
connection::Task<std::expected<std::optional<QueryResponse>, Error>> QueryExchange::next_response() {
  // The rest of the current response.
  while (state_ == State::InsideResponse) {
    auto kind = co_await read();
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case BackendPacket::RowDescription:
      case BackendPacket::DataRow:
        break;
      case BackendPacket::CommandComplete:
        state_ = State::AwaitingResponse;
        break;
      case BackendPacket::ReadyForQuery:
        state_ = State::Finished;
        break;
      default:
        co_return std::unexpected(unexpected_kind(*kind));
    }
  }
  // After ReadyForQuery the server sends nothing more for this query, so another read would wait
  // for a message that may never come. Repeated calls therefore return nothing at once.
  if (state_ == State::Finished) co_return std::nullopt;

  auto kind = co_await read();
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case BackendPacket::RowDescription:
      state_ = State::InsideResponse;
      // The response keeps a pointer to this exchange, which must neither move nor be destroyed
      // while the response is in use.
      co_return QueryResponse(*this, false);
    case BackendPacket::DataRow:
      // A response may open with a row; it stays in the buffer for next_row.
      state_ = State::InsideResponse;
      co_return QueryResponse(*this, true);
    case BackendPacket::ReadyForQuery:
      state_ = State::Finished;
      co_return std::nullopt;
    default:
      co_return std::unexpected(unexpected_kind(*kind));
  }
}

// Response boundaries don't matter here, so the state goes straight to Finished from either other
// state. On a finished exchange this returns without reading.
connection::Task<std::expected<void, Error>> QueryExchange::finish() {
  while (state_ != State::Finished) {
    auto kind = co_await read();
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case BackendPacket::RowDescription:
      case BackendPacket::DataRow:
      case BackendPacket::CommandComplete:
        break;
      case BackendPacket::ReadyForQuery:
        // Its status byte is of no interest here.
        state_ = State::Finished;
        break;
      default:
        co_return std::unexpected(unexpected_kind(*kind));
    }
  }
  co_return std::expected<void, Error>{};
}

connection::Task<std::expected<std::optional<data_row::DataRowIterator>, Error>> QueryResponse::next_row() {
  QueryExchange& ex = *exchange_;
  // Tested before any read, since a read would overwrite the row that next_response left in the
  // buffer. Clearing the flag makes the following call load a new message.
  if (row_loaded_) {
    row_loaded_ = false;
    auto row = data_row::DataRow::parse(ex.body());
    if (!row) co_return std::unexpected(data_row_parsing(row.error()));
    co_return std::move(*row);
  }
  // This response has ended already.
  if (ex.state_ != QueryExchange::State::InsideResponse) co_return std::nullopt;
  for (;;) {
    auto kind = co_await ex.read();
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case BackendPacket::RowDescription:
        continue;
      case BackendPacket::DataRow: {
        auto row = data_row::DataRow::parse(ex.body());
        if (!row) co_return std::unexpected(data_row_parsing(row.error()));
        co_return std::move(*row);
      }
      case BackendPacket::CommandComplete:
      case BackendPacket::EmptyQueryResponse:
        // Tells the exchange that this response is used up: next_response then has nothing to
        // skip, and another next_row returns nothing without reading into the following response.
        ex.state_ = QueryExchange::State::AwaitingResponse;
        co_return std::nullopt;
      default:
        co_return std::unexpected(unexpected_kind(*kind));
    }
  }
}

}  // namespace protocol::async_simple_query
