// Byte fixtures of the basic messages, both directions.
#include <climits>

#include <gtest/gtest.h>

#include "protocol/cancellation.hpp"
#include "protocol/common.hpp"
#include "protocol/data_row.hpp"
#include "protocol/notice.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/sql.hpp"
#include "protocol/startup.hpp"
#include "test_support.hpp"

namespace {
using namespace std::string_literals;
using namespace protocol_test;

TEST(Startup, BuilderWritesLengthVersionPairsAndTerminator) {
  // The filler is nonzero, so a zero terminator that the builder failed to write would show up in
  // the comparison.
  std::vector<std::uint8_t> area(64, 0xEE);
  auto b = protocol::startup::StartupMessageBuilder::create(area);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->add_parameter("user", "alice"));
  // The name may also be given as a C string. The two bytes of the accented letter come out as a
  // single '.', so the value takes four bytes and its zero.
  ASSERT_TRUE(b->add_parameter(c_strings::CStr::literal("database"), "caf\xc3\xa9"));
  auto n = b->build();
  ASSERT_TRUE(n);
  // 0x22 is 34: eight bytes of length and version, 5 + 6 for the first pair, 9 + 5 for the second
  // and one closing zero. The message has no id byte, and the length counts itself.
  const std::string expected = "\0\0\0\x22\0\x03\0\0user\0alice\0database\0caf.\0\0"s;
  EXPECT_EQ(*n, expected.size());
  EXPECT_EQ(std::string(area.begin(), area.begin() + *n), expected);
}

TEST(Startup, BuilderFailures) {
  // One byte less than the length and version need, so `create` itself fails before any parameter
  // can be added.
  std::vector<std::uint8_t> seven(7);
  auto tiny = protocol::startup::StartupMessageBuilder::create(seven);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message, "Buffer is too short: 7 < 8");

  // Room for the fixed part and the pair but not the closing zero.
  std::vector<std::uint8_t> area(8 + 7);
  // The pair takes 2 + 5 = 7 bytes and exactly fills the area. Adding it succeeds, and the
  // shortage shows only when `build` writes the final zero, so its result has to be checked too.
  auto b = protocol::startup::StartupMessageBuilder::create(area);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->add_parameter("a", "bcde"));
  auto n = b->build();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "failed to write whole buffer");
}

TEST(Startup, ParametersIterator) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> pairs;  // "name=value"
    bool unexpected_end;
  };
  // A zero where a name would start ends the list, and anything after it is ignored. Running out
  // of bytes before that zero is an error, even between two complete pairs.
  const Case cases[] = {
      {"two pairs", "user\0bob\0database\0db\0\0"s, {"user=bob", "database=db"}, false},
      {"single zero", "\0"s, {}, false},
      {"bytes after the end are ignored", "a\0b\0\0garbage"s, {"a=b"}, false},
      {"empty body", ""s, {}, true},
      {"value without zero", "user\0bob"s, {}, true},
      {"name zero is the last byte", "user\0"s, {}, true},
      {"no terminator at all", "user"s, {}, true},
      {"pair then nothing", "a\0b\0"s, {"a=b"}, true},
      {"empty value", "a\0\0\0"s, {"a="}, false},
  };
  for (const auto& c : cases) {
    protocol::startup::Parameters it(bytes(c.body));
    std::vector<std::string> got;
    bool failed = false;
    // `next` has two layers: an empty optional is the regular end, while an engaged one holds
    // either a pair or an error.
    while (auto p = it.next()) {
      if (!*p) {
        failed = true;
        EXPECT_EQ(p->error().message, "Buffer ended before all the options were consumed.");
        // The iterator does not move past an error.
        auto again = it.next();
        ASSERT_TRUE(again && !*again) << c.name;
        break;
      }
      got.push_back(std::string((*p)->first.view()) + "=" + std::string((*p)->second.view()));
    }
    // Pairs read before a failure still count: "pair then nothing" yields a=b and then the error.
    EXPECT_EQ(got, c.pairs) << c.name;
    EXPECT_EQ(failed, c.unexpected_end) << c.name;
  }
}

TEST(ParameterStatus, WriteAndParse) {
  auto [out, n] = written(64, [](base::Cursor& c) {
    return protocol::parameter_status::ParameterStatus::write_to("client_encoding", "UTF8", c);
  });
  ASSERT_TRUE(n);
  // 0x19 is 25: the length's own 4 bytes, 16 for the name with its zero and 5 for the value. The
  // literal is split because the 'c' of the name would otherwise be read as another hex digit of
  // the escape.
  EXPECT_EQ(out, "S\0\0\0\x19" "client_encoding\0UTF8\0"s);
  EXPECT_EQ(*n, out.size());

  // `parse` takes the body alone, so the id and the four length bytes are cut off. Bytes after the
  // value's zero do not disturb the result.
  const std::string body = out.substr(5) + "ignored";
  auto parsed = protocol::parameter_status::ParameterStatus::parse(bytes(body));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first.view(), "client_encoding");
  EXPECT_EQ(parsed->second.view(), "UTF8");

  auto no_name = protocol::parameter_status::ParameterStatus::parse(bytes("name"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message, "Can't find a terminating (zero) character for the parameter name");
  // The name is terminated and only the value is not, so the error can carry the name. Its message
  // shows the control byte escaped, while `name` keeps the raw byte.
  auto no_value = protocol::parameter_status::ParameterStatus::parse(bytes("server_v\x01\0value"s));
  ASSERT_FALSE(no_value);
  EXPECT_EQ(no_value.error().kind, protocol::parameter_status::ParseErrorKind::UnterminatedParameterValue);
  EXPECT_EQ(no_value.error().message,
            "Can't find a terminating (zero) character for the parameter \"server_v\\x01\" value");
  EXPECT_EQ(no_value.error().name.view(), "server_v\x01");

  // The whole message needs 26 bytes. The failed write still leaves ten bytes behind, so output
  // that comes with an error is a fragment and not a message.
  auto [partial, full] = written(10, [](base::Cursor& c) {
    return protocol::parameter_status::ParameterStatus::write_to("client_encoding", "UTF8", c);
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "failed to write whole buffer");
  EXPECT_EQ(partial.size(), 10u);
}

TEST(Cancellation, BackendKeyDataAndCancelRequestBytes) {
  // One id byte, four of length and two four-byte integers make 13; the length says 12 because it
  // leaves out the id. The -2 goes out in two's complement, most significant byte first.
  auto [key, n] = written(13, [](base::Cursor& c) {
    return protocol::cancellation::BackendKeyData::write_to(0x01020304, -2, c);
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 13u);
  EXPECT_EQ(key, "K\0\0\0\x0c\x01\x02\x03\x04\xff\xff\xff\xfe"s);

  auto parsed = protocol::cancellation::BackendKeyData::parse(bytes(key.substr(5)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->process_id, 0x01020304);
  EXPECT_EQ(parsed->secret_key, -2);

  // The request repeats the process id and key received earlier. It starts directly with its
  // length, so 0x10 covers all 16 bytes.
  const auto cancel = protocol::cancellation::CancelRequest::from(*parsed);
  auto [msg, m] = written(16, [&](base::Cursor& c) { return cancel.write_to(c); });
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 16u);
  EXPECT_EQ(msg, "\0\0\0\x10\x04\xd2\x16\x2e\x01\x02\x03\x04\xff\xff\xff\xfe"s);

  // One byte less than the message needs must give an error and not a shortened request.
  auto [short_msg, failed] = written(15, [&](base::Cursor& c) { return cancel.write_to(c); });
  EXPECT_FALSE(failed);
}

// The body must be exactly eight bytes, so one too many is refused like one too few. The result
// itself carries no reason; that goes to the log.
TEST(Cancellation, BackendKeyDataOfWrongSizeIsLogged) {
  LogCapture log;
  EXPECT_FALSE(protocol::cancellation::BackendKeyData::parse(bytes("1234567")));
  EXPECT_FALSE(protocol::cancellation::BackendKeyData::parse(bytes("123456789")));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "ERROR protocol::cancellation: Body size unexpected: provided 7, expected 8");
  EXPECT_EQ(log.lines[1], "ERROR protocol::cancellation: Body size unexpected: provided 9, expected 8");
}

TEST(ReadyForQuery, WriteParseDisplay) {
  using protocol::common::ReadyForQuery;
  const std::pair<ReadyForQuery, std::string> cases[] = {
      {ReadyForQuery::Idle, "Idle"}, {ReadyForQuery::Transaction, "Transaction"},
      {ReadyForQuery::FailedTransaction, "Failed"}};
  // Byte 5, right after the id and the length, is the status. Parsing it back must give the value
  // that was written.
  for (const auto& [status, name] : cases) {
    auto [out, n] = written(6, [&](base::Cursor& c) { return status.write_to(c); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 6u);
    EXPECT_EQ(out.substr(0, 5), "Z\0\0\0\x05"s);
    EXPECT_EQ(ReadyForQuery::parse(static_cast<std::uint8_t>(out[5])), status);
    EXPECT_EQ(fmt::format("{}", status), name);
  }
  // Capture starts after the loop, so the count covers only the parse of 'X', whose code is logged
  // in decimal as 88.
  LogCapture log;
  EXPECT_FALSE(ReadyForQuery::parse('X'));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "WARN protocol::common: Unknown readiness 88");
}

TEST(SimpleQuery, Bytes) {
  // 17 is the id, four length bytes, 11 characters of text and the closing zero; the length field
  // leaves out the id and says 16.
  std::vector<std::uint8_t> area(17);
  auto n = protocol::sql::simple_query(area, "SELECT true");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 17u);
  EXPECT_EQ(text(area), "Q\0\0\0\x10SELECT true\0"s);

  // Everything fits except the closing zero, and that alone makes the call fail.
  std::vector<std::uint8_t> small(16);
  auto full = protocol::sql::simple_query(small, "SELECT true");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "failed to write whole buffer");
}

TEST(DataRow, Columns) {
  using protocol::data_row::DataRow;
  // A count of three, then for each column a four-byte length and its data: -1 with no data, 2
  // with "ok", and 0.
  const std::string body = "\0\3\xff\xff\xff\xff\0\0\0\2ok\0\0\0\0"s;
  auto it = DataRow::parse(bytes(body));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->columns(), 3u);
  auto c0 = it->next();
  // The layers are, from the outside in, whether there was another column, whether it was read
  // without error, and whether it has a value or is NULL.
  ASSERT_TRUE(c0 && *c0);
  EXPECT_FALSE(**c0);  // NULL
  auto c1 = it->next();
  ASSERT_TRUE(c1 && *c1 && **c1);
  EXPECT_EQ(text(***c1), "ok");
  auto c2 = it->next();
  // Length 0 is a present but empty value, which callers must keep apart from the NULL that -1
  // gives.
  ASSERT_TRUE(c2 && *c2 && **c2);
  EXPECT_TRUE((***c2).empty());
  EXPECT_FALSE(it->next());
}

TEST(DataRow, BadBodies) {
  using protocol::data_row::DataRow;
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // chain form of the first error, from parse or from a column
  };
  // Only the first two bodies fail in `parse`, which reads just the count; the others fail when
  // the column is reached. Of the negative lengths -1 alone is valid, so -2 is an error. In
  // "truncated length" column 0 is empty and uses up its four bytes, leaving two for the length of
  // column 1.
  const Case cases[] = {
      {"one byte", "\0"s, "Unable to read the amount of columns\nCaused by:\n  -> failed to fill whole buffer"},
      {"negative count", "\xff\xff"s, "Invalid columns count -1"},
      {"negative length", "\0\1\xff\xff\xff\xfe"s, "Invalid column value length -2 of a column #0"},
      {"length past the body", "\0\1\0\0\0\x05" "abc"s, "Invalid column value length 5 of a column #0"},
      {"huge length", "\0\1\x7f\xff\xff\xff"s, "Invalid column value length 2147483647 of a column #0"},
      {"truncated length", "\0\2\0\0\0\0\0\0"s,
       "Unable to read the length of a column #1\nCaused by:\n  -> failed to fill whole buffer"},
      {"missing column", "\0\1"s,
       "Unable to read the length of a column #0\nCaused by:\n  -> failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto it = DataRow::parse(bytes(c.body));
    std::optional<std::string> error;
    if (!it) {
      error = base::chain_form(it.error());
    } else {
      while (auto col = it->next()) {
        if (!*col) {
          error = base::chain_form(col->error());
          EXPECT_FALSE(it->next()) << c.name;  // the row ends at its first error
          break;
        }
      }
    }
    // An empty optional never equals a string, so a body that is wrongly accepted fails here as
    // well.
    EXPECT_EQ(error, c.error) << c.name;
  }
  // A NULL column then the end.
  const std::string null_row = "\0\1\xff\xff\xff\xff"s;
  auto it = DataRow::parse(bytes(null_row));
  ASSERT_TRUE(it);
  auto col = it->next();
  ASSERT_TRUE(col && *col && !**col);
  EXPECT_FALSE(it->next());
}

TEST(Notice, DisplayForm) {
  using protocol::notice::NoticeResponseFormatter;
  // Each field is an id byte, its text and a zero, and a lone zero ends the list. The message text
  // is printed without a label, and lines are joined with no newline at the end.
  EXPECT_EQ(NoticeResponseFormatter(bytes("SWARNING\0C01000\0Mcareful\0Dmore\0\0"s)).to_string(),
            "Severity: WARNING\nSql code: 01000\ncareful\nDetail: more");
  EXPECT_EQ(NoticeResponseFormatter(bytes(""s)).to_string(), "");
  // No terminator: the fields read so far, no warning.
  EXPECT_EQ(NoticeResponseFormatter(bytes("Mhello\0"s)).to_string(), "hello");
  // A broken field does not discard the output: the fields before it stay, and the problem appears
  // as a bracketed line.
  EXPECT_EQ(NoticeResponseFormatter(bytes("Mhello\0Dunterminated"s)).to_string(),
            "hello\n[Invalid error field: Termination zero byte not found (field id 'D')]");
  EXPECT_EQ(NoticeResponseFormatter(bytes("SERROR\0\0"s)).to_string(),
            "[Invalid error field: Unknown severity message: \"ERROR\"]");

  LogCapture log;
  // The two bytes after the terminator leave the text unchanged and are reported only in the log.
  EXPECT_EQ(NoticeResponseFormatter(bytes("Mhi\0\0xy"s)).to_string(), "hi");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "WARN protocol::notice: Terminator message detected, but notice response contains additional 2 byte(s)");
}

}  // namespace
