// The simple-query exchange against canned server answers: the per-kind
// rules of each step, and answers a real server gives only in odd cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_connection/single_value.hpp"
#include "rt/runtime.hpp"
#include "scripted_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace db_connection::test;
namespace sq = protocol::async_simple_query;

struct Outcome {
  std::string result;  // the value, "NULL", or the error chain
  std::string query;   // what the client sent
  std::string heard;   // the ParameterStatus pairs told to the listener: "name=value;" each
};

// Joins the pairs into one string, so the cases check order, repeats and stray calls at once. Name
// and value are copied during the call and their views aren't kept.
struct Recorder final : sq::ParameterListener {
  std::string heard;
  void parameter_status(c_strings::CStr name, c_strings::CStr value) override {
    heard += std::string(name.view()) + "=" + std::string(value.view()) + ";";
  }
};

// A NotificationResponse of `channel` with `payload`.
Bytes notification(std::string_view channel, std::string_view payload) {
  Bytes body;
  // The first field of a NotificationResponse is the notifying process's id; no expected result
  // here depends on it.
  append_i32(body, 4711);
  append_cstr(body, channel);
  append_cstr(body, payload);
  return message('A', body);
}

// Sends "SELECT true" with a buffer of `buffer_size` bytes, answered by
// `answer` (then the server goes away).
Outcome single_value(const Bytes& answer, std::size_t buffer_size = 1024) {
  rt::Runtime runtime(0);
  auto body = [&]() -> asio::awaitable<Outcome> {
    auto [conn, peer] = connected_pair(co_await asio::this_coro::executor);
    // The query is read before the answer goes out, and both halves run together, so an answer may
    // be longer than the socket's buffers. shutdown_send then lets a client that reads past the
    // answer see the end of the stream, where an open socket would leave it waiting.
    auto server = [&]() -> asio::awaitable<std::string> {
      auto [id, query] = co_await peer.read_message();
      co_await peer.send(answer);
      peer.shutdown_send();
      co_return std::string(1, id) + ":" + show(query);
    };
    // Kept outside the client coroutine because heard is read after both halves have finished.
    Recorder recorder;
    auto client = [&]() -> asio::awaitable<std::string> {
      std::vector<std::uint8_t> buffer(buffer_size);
      auto r = co_await sq::single_value::single_value_query(
          conn, buffer, "SELECT true",
          [](protocol::data_row::Value v) -> std::string {
            // NULL arrives as an empty optional, distinct from a value of zero bytes. Column bytes
            // carry no closing NUL, so the copy goes by size.
            if (!v) return "NULL";
            return std::string(reinterpret_cast<const char*>(v->data()), v->size());
          },
          &recorder);
      co_return r ? *r : chain(r.error());
    };
    using namespace asio::experimental::awaitable_operators;
    auto [query, result] = co_await (server() && client());
    co_return Outcome{result, query, recorder.heard};
  };
  return runtime.block_on(body());
}

TEST(SingleValue, Answers) {
  const Bytes row_t = data_row({"t"});
  const Bytes done = concat({command_complete("SELECT 1"), ready('I')});
  struct Case {
    const char* name;
    Bytes answer;
    std::string result;
  };
  // The value is the first column of the first row, but the answer is still read up to
  // ReadyForQuery and that outcome counts: an error after the row gives the finalize error in
  // place of t. A row may come without a RowDescription, yet a CommandComplete in first place is
  // refused. The column length 0xfffffffe is -2; -1 would have meant NULL. The outer text of an
  // error names the step that failed.
  const std::vector<Case> cases{
      {"one row", concat({row_description(), row_t, done}), "t"},
      {"notices anywhere", concat({notice("a"), row_description(), notice("b"), row_t, notice("c"), done}), "t"},
      {"row without description", concat({data_row({"x"}), done}), "x"},
      {"NULL", concat({row_description(), data_row({std::nullopt}), done}), "NULL"},
      {"first column only", concat({row_description(), data_row({"a", "b"}), data_row({"c", "d"}), done}), "a"},
      {"later responses skipped",
       concat({row_description(), row_t, command_complete("SELECT 1"), row_description(), data_row({"u"}), done}),
       "t"},
      {"no rows", concat({row_description(), done}), "No rows in a query response"},
      {"only ReadyForQuery", ready('I'), "No response to a query received"},
      {"CommandComplete first", done,
       "Unable to fetch a query response <- Received a packet of an unexpected kind  Command-completed response."},
      {"empty query", concat({message('I', {}), ready('I')}),
       "Unable to fetch a query response <- Received a packet of an unexpected kind  Response to an empty query "
       "string."},
      {"row without columns", concat({row_description(), data_row({}), done}), "No fields in a query response"},
      {"COPY", message('H', Bytes{0, 0, 0}), "Unable to fetch a query response <- Copy queries are unsupported"},
      {"error first", error_response("42601", "syntax error"),
       "Unable to fetch a query response <- SQL error response: PostgreError {\n    severity: FATAL,\n    "
       "sqlstate_code: 42601 (SyntaxErrorOrAccessRuleViolation(SyntaxError)),\n    message: Some(\"syntax "
       "error\"),\n    other_fields: [],\n}"},
      {"unparsable error", message('E', Bytes{'M', 'x', 0, 0}),
       "Unable to fetch a query response <- Unable to deserialize an error response <- Mandatory field `severity` "
       "missing"},
      {"error while finishing", concat({row_description(), row_t, error_response("57014", "canceled")}),
       "Unable to finalize a simple-query process <- SQL error response: PostgreError {\n    severity: FATAL,\n    "
       "sqlstate_code: 57014 (OperatorIntervention(QueryCanceled)),\n    message: Some(\"canceled\"),\n    "
       "other_fields: [],\n}"},
      {"bad column length", concat({row_description(), message('D', Bytes{0, 1, 0xff, 0xff, 0xff, 0xfe}), done}),
       "Unable to extract a field from a query response <- Invalid column value length -2 of a column #0"},
      {"server gone", concat({row_description()}),
       "Unable to fetch a row from a query response <- Unable to receive a response to a query <- Reading message "
       "id error <- early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = single_value(c.answer);
    EXPECT_EQ(outcome.result, c.result);
    // Checked in the failing cases too: the query goes out as the same single message whatever the
    // answer will be.
    EXPECT_EQ(outcome.query, "Q:SELECT true\\x00");
  }
}

// What a server sends unasked may come anywhere in the answer: a changed
// setting's ParameterStatus (PostgreSQL sends it before the ReadyForQuery of
// the first statement it reads after a configuration reload or a
// promotion), a notification of a channel the session listens on. Each is
// passed over; the listener hears every ParameterStatus in order.
TEST(SingleValue, UnaskedMessagesAnywhere) {
  const Bytes row_t = data_row({"t"});
  const Bytes zone = parameter_status("TimeZone", "Europe/Berlin");
  const Bytes standby = parameter_status("in_hot_standby", "off");
  const Bytes note = notification("jobs", "42");
  struct Case {
    const char* name;
    Bytes answer;
    std::string result;
    std::string heard;
  };
  // A pair is heard in whichever step reads it, even once the value has been taken, while a
  // notification leaves no trace in heard. A body with a missing NUL fails the step it falls in:
  // finalizing when it comes after the row, fetching the response when it comes first. The
  // listener isn't called for either.
  const std::vector<Case> cases{
      {"before ReadyForQuery, as PostgreSQL sends it",
       concat({row_description(), row_t, command_complete("SELECT 1"), zone, standby, ready('I')}), "t",
       "TimeZone=Europe/Berlin;in_hot_standby=off;"},
      {"first of all", concat({zone, note, row_description(), row_t, command_complete("SELECT 1"), ready('I')}), "t",
       "TimeZone=Europe/Berlin;"},
      {"between description and row",
       concat({row_description(), zone, note, row_t, command_complete("SELECT 1"), ready('I')}), "t",
       "TimeZone=Europe/Berlin;"},
      {"between rows", concat({row_description(), row_t, zone, data_row({"u"}), command_complete("SELECT 2"), ready('I')}),
       "t", "TimeZone=Europe/Berlin;"},
      {"in a later response",
       concat({row_description(), row_t, command_complete("SELECT 1"), row_description(), standby, data_row({"u"}),
               note, command_complete("SELECT 1"), ready('I')}),
       "t", "in_hot_standby=off;"},
      {"an empty value", concat({row_description(), row_t, command_complete("SELECT 1"), parameter_status("application_name", ""), ready('I')}),
       "t", "application_name=;"},
      {"notifications only", concat({note, row_description(), note, row_t, command_complete("SELECT 1"), note, ready('I')}),
       "t", ""},
      {"a value without its end", concat({row_description(), row_t, message('S', Bytes{'T', 0, 'x'})}),
       "Unable to finalize a simple-query process <- Unable to parse a parameter status report <- Can't find a "
       "terminating (zero) character for the parameter \"T\" value",
       ""},
      {"a name without its end", concat({message('S', Bytes{'T', 'i'})}),
       "Unable to fetch a query response <- Unable to parse a parameter status report <- Can't find a terminating "
       "(zero) character for the parameter name",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = single_value(c.answer);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.heard, c.heard);
  }
}

// A notification's payload may be up to 8,000 bytes and a notice as long as
// its server likes: longer than the buffer, each is read past by its length
// wherever it comes, and the answer around it is read as usual (a row just
// behind one, a notice whose end falls exactly on a buffer's end).
TEST(SingleValue, UnaskedMessagesLongerThanTheBuffer) {
  const Bytes row_t = data_row({"t"});
  const Bytes done = concat({command_complete("SELECT 1"), ready('I')});
  struct Case {
    const char* name;
    Bytes answer;
  };
  // These bodies all exceed the default buffer of 1,024 bytes. A notification's body is 4 bytes of
  // process id, 5 of jobs with its NUL, the payload and 1 NUL, so 1,100 payload bytes give 1,110.
  // In the last case 2,038 + 10 = 2,048, where one read too many would eat into the RowDescription
  // behind it.
  const std::vector<Case> cases{
      {"notification of 1,100 bytes first",
       concat({notification("jobs", std::string(1100, 'p')), row_description(), row_t, done})},
      {"notification of 2,000 bytes before the row",
       concat({row_description(), notification("jobs", std::string(2000, 'p')), row_t, done})},
      {"notification of 7,999 bytes before ReadyForQuery",
       concat({row_description(), row_t, command_complete("SELECT 1"), notification("jobs", std::string(7999, 'p')),
               ready('I')})},
      {"long notice", concat({notice(std::string(5000, 'n')), row_description(), row_t, done})},
      // Body of 2,048 bytes: two whole buffers.
      {"notification of two buffers exactly",
       concat({notification("jobs", std::string(2048 - 4 - 5 - 1, 'p')), row_description(), row_t, done})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = single_value(c.answer);
    // Getting t shows that reading resumed exactly at the next header; a skip that was one byte
    // off would break the framing of what follows.
    EXPECT_EQ(outcome.result, "t");
  }
  // The server going away inside one is still a broken answer.
  const Bytes cut = notification("jobs", std::string(3000, 'p'));
  // The header promises a body of 4 + 5 + 3,000 + 1 = 3,010 bytes. Only 2,000 bytes are sent, 5 of
  // them header, so the stream ends after 1,995 bytes of the body and the skip has to report that.
  const auto outcome = single_value(Bytes(cut.begin(), cut.begin() + 2000));
  EXPECT_EQ(outcome.result,
            "Unable to fetch a query response <- Unable to receive a response to a query <- Reading packet body error "
            "<- early eof");
}

TEST(SingleValue, BodyLargerThanTheBuffer) {
  const std::string big(2000, 'x');
  // A row's content is needed, so unlike a notification it isn't read past when it is too long.
  // Its body is 2 bytes of column count, 4 of column length and 2,000 of value: 2,006, and the raw
  // length adds its own 4 to make 2,010. The buffer size is written out because the expected text
  // quotes it.
  const auto outcome = single_value(concat({row_description(), data_row({big})}), 1024);
  EXPECT_EQ(outcome.result,
            "Unable to fetch a row from a query response <- Unable to receive a response to a query <- Provided "
            "buffer (1024) is shorter than a packet length (body_length = 2006, packet_id = 68 (D), raw_length = "
            "2010).");
}

// Step by step: responses, rows, and finish.
TEST(QueryExchange, StepByStep) {
  rt::Runtime runtime(0);
  // Two responses, of two rows and of one, so that the end of a response and the end of the answer
  // have to be told apart.
  const Bytes answer = concat({row_description(), data_row({"1"}), data_row({"2"}), command_complete("SELECT 2"),
                               data_row({"3"}), command_complete("SELECT 1"), ready('I')});
  auto body = [&]() -> asio::awaitable<std::string> {
    auto [conn, peer] = connected_pair(co_await asio::this_coro::executor);
    // The answer goes out before the query, so no server coroutine is needed: it is short enough
    // to wait in the socket, and the query itself is left unread.
    co_await peer.send(answer);
    std::vector<std::uint8_t> buffer(1024);
    auto exchange = co_await sq::QueryExchange::send(conn, buffer, std::string_view("SELECT 1"));
    if (!exchange) co_return chain(exchange.error());
    std::string out;
    for (;;) {
      auto response = co_await exchange->next_response();
      if (!response) co_return chain(response.error());
      // An empty result without an error means ReadyForQuery was reached. A CommandComplete ends
      // only the inner loop, after which the next response is asked for.
      if (!*response) break;
      out += "[";
      for (;;) {
        auto row = co_await (*response)->next_row();
        if (!row) co_return chain(row.error());
        if (!*row) break;
        // The value is unwrapped without checks because each row in this answer has exactly one
        // column and it isn't NULL; a NULL would have no bytes to point at.
        auto value = (*row)->next();
        out += std::string(reinterpret_cast<const char*>((**value)->data()), (**value)->size());
      }
      out += "]";
    }
    auto finished = co_await exchange->finish();  // already at ReadyForQuery: reads nothing
    out += finished ? " finished" : " " + chain(finished.error());
    co_return out;
  };
  // The brackets show the grouping: rows 1 and 2 in the first response, 3 in the second, then a
  // finish that succeeds with nothing left to read.
  EXPECT_EQ(runtime.block_on(body()), "[12][3] finished");
}

}  // namespace
