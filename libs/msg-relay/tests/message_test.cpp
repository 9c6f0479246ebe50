// Messages over the window: passing on (also longer than the window),
// loading, discarding and the statement text of Query and Parse.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/testing/log_capture.hpp"
#include "harness.hpp"
#include "msg_relay/relay.hpp"

namespace msg_relay::test {
namespace {

using base::log::Level;
using FrontendPacket = protocol::packet_kind::frontend::FrontendPacket;

// Reads the big-endian length that follows the id byte. It counts its own 4 bytes but not the id,
// so callers subtract 4 to get the body: a length of 100 means a body of 96.
std::uint32_t length_of(std::span<const std::uint8_t> header) {
  return (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 8) |
         header[4];
}

// Passes `count` messages from `source` to `destination` the way a relay
// does (the waiting-free way first, unless `awaited_only`), flushing once at
// the end, then closes the destination.
asio::awaitable<std::string> pass_on(Relay& window, Connection& source, Connection destination, int count,
                                     bool awaited_only = false) {
  for (int i = 0; i < count; ++i) {
    // Several messages may have come in with one read, so a header already in the window is used
    // before the source is awaited.
    std::optional<Header> header = window.header_ready(5);
    if (!header) {
      auto fetched = co_await window.header(source, 5);
      if (!fetched) co_return fetched.error().message;
      header = *fetched;
    }
    Message message(window, length_of(header->view()) - 4, 5);
    // A refusal leaves the message untouched, header included, so the same object can go on to the
    // awaited form.
    if (!awaited_only && message.relay_now()) continue;
    if (auto r = co_await message.relay(source, destination); !r) co_return r.error().message;
  }
  // Nothing is written at the end of each message, so without this last flush the tail would stay
  // in the window. A false answer leaves the bytes pending for the awaited flush.
  if (!awaited_only && window.flush_now(destination, false, nullptr)) co_return "ok";
  if (auto r = co_await window.flush(destination, false); !r) co_return r.error().message;
  co_return "ok";
}

// Takes the connection by value so that it closes when the coroutine is done, and the reader meets
// the end of the stream after the last byte. Tests rely on this for messages cut short.
asio::awaitable<std::string> feed(Connection to, Bytes bytes) {
  auto written = co_await to.write_all(bytes);
  co_return written ? "ok" : written.error().message;
}

Bytes random_body(std::size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Every byte arrives, in order, whatever the sizes of the messages and of
// the window, and even when a message is many windows long.
TEST(Message, MessagesOfAnySizePassThroughUnchanged) {
  // A fixed seed keeps the bodies the same from run to run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (bool awaited_only : {false, true})
  for (std::size_t capacity : {std::size_t{64}, std::size_t{4096}, std::size_t{65536}}) {
    Bytes stream;
    // With the 5-byte header, 1019 and 1020 make messages of 1024 and 1025 bytes, on either side
    // of 1 KiB. 70,000 and 1 << 20 exceed even the largest window, and the zeros put messages
    // without a body at both ends of the stream.
    const std::size_t sizes[] = {0, 1, 100, 1019, 1020, 5000, 70'000, 1 << 20, 3, 0};
    for (std::size_t n : sizes) {
      auto m = message('D', random_body(n, rng));
      stream.insert(stream.end(), m.begin(), m.end());
    }
    asio::io_context io;
    auto [client, source] = socket_pair(io);
    auto [destination, sink] = socket_pair(io);
    std::vector<std::uint8_t> chunk(capacity);
    Relay window(chunk);
    using namespace asio::experimental::awaitable_operators;
    // The three must run side by side: feeding more than a mebibyte can stall until the relay
    // reads, and the relay can stall until the sink is read. One after the other, they could wait
    // for ever.
    auto all = [](asio::awaitable<std::string> a, asio::awaitable<std::string> b,
                  asio::awaitable<Bytes> c) -> asio::awaitable<std::pair<std::string, Bytes>> {
      auto [x, y, z] = co_await (std::move(a) && std::move(b) && std::move(c));
      // A feeding failure is reported in preference to the relay's status, since it would be the
      // cause of what the relay then met.
      co_return std::pair{x == "ok" ? y : x, z};
    };
    auto [status, received] = run(io, all(feed(std::move(client), stream),
                                          pass_on(window, source, std::move(destination), std::size(sizes),
                                                  awaited_only),
                                          read_to_end(sink)));
    SCOPED_TRACE(capacity);
    SCOPED_TRACE(awaited_only);
    EXPECT_EQ(status, "ok");
    // Compared as a plain condition so that a mismatch prints two sizes and not megabytes of
    // bytes.
    EXPECT_TRUE(received == stream) << received.size() << " of " << stream.size() << " bytes";
  }
}

// Small messages that arrived together go out together: a window's worth
// of rows costs about one write, not one per row.
TEST(Message, AWindowOfSmallMessagesGoesOutInOneWrite) {
  // Writes are counted through the debug lines of the window, so the capture has to be in place
  // before the relaying starts.
  base::testing::LogCapture log(Level::Debug);
  Bytes stream;
  constexpr int kRows = 64;
  for (int i = 0; i < kRows; ++i) {
    // 995 bytes of body and 5 of header.
    auto m = message('D', Bytes(995, 'r'));  // 1000 bytes each
    stream.insert(stream.end(), m.begin(), m.end());
  }
  asio::io_context io;
  auto [client, source] = socket_pair(io);
  auto [destination, sink] = socket_pair(io);
  // Feeding runs to its end before anything reads, so the relay finds all 64,000 bytes waiting and
  // its reads are not split by the sender's timing. This needs a socket buffer that holds them
  // all.
  ASSERT_EQ(run(io, feed(std::move(client), stream)), "ok");  // all of it waits in the socket
  std::vector<std::uint8_t> chunk(16384);
  Relay window(chunk);
  auto [status, received] =
      run_both(io, pass_on(window, source, std::move(destination), kRows), read_to_end(sink));
  EXPECT_EQ(status, "ok");
  EXPECT_EQ(received, stream);
  int writes = 0;
  for (const auto& line : log.messages(Level::Debug, "msg_relay::inner")) {
    // A flush of nothing is logged too but costs no write, so it is left out of the count.
    if (line.starts_with("Flushing ") && line != "Flushing 0 bytes") ++writes;
  }
  // 64,000 bytes through 16 KiB: each write carries at least the window
  // less two minimum reads, so five writes at most.
  EXPECT_LE(writes, 64000 / (16384 - 2 * 1024) + 1);
}

TEST(Message, AnEmptyBodyIsPassedOnWithoutAnyReadOrWrite) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  { auto gone = std::move(peer); }  // any read or write would fail now
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  // Puts the message into the window directly, so the socket plays no part in the setup.
  ASSERT_TRUE(window.init(message('S', {})));
  Message sync(window, 0, 5);
  // The same dead connection serves as source and destination, so a read and a write would both
  // show up as a failure.
  EXPECT_TRUE(run(io, sync.relay(ours, ours)));
  // Only the 5 header bytes were counted as processed; they are still waiting for a flush.
  EXPECT_EQ(window.inner().read_position(), 5u);
  ASSERT_TRUE(window.init(message('H', {})));
  Message flush(window, 0, 5);
  // Zero readable bytes already satisfy a body of length 0, so load returns without pulling.
  auto body = run(io, flush.load(ours));
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->empty());
}

// The waiting-free forms act only on a message that is whole in the window
// and, for `relay_now`, needs no write-out; otherwise they leave the window
// as it was for the awaited forms.
TEST(Message, WaitingFreeFormsTakeOnlyWholeMessagesThatNeedNoWrite) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t body;
    std::size_t received;  // bytes of the message in the window
    bool relayed;
  };
  // A message needs body + 5 bytes in the window: with a body of 10, 15 received bytes pass while
  // 12 and 5 do not. In the last row all 1005 bytes are there, but only 19 of the 1024 would
  // remain behind them, so the refusal comes from the check for room.
  const Case cases[] = {
      {"whole", 4096, 10, 15, true},
      {"empty body, header only", 4096, 0, 5, true},
      {"body cut short", 4096, 10, 12, false},
      {"header only of a body", 4096, 10, 5, false},
      // Taking it would leave the tail short and nothing readable: the
      // awaited form writes out there.
      {"fills the window", 1024, 1000, 1005, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> chunk(c.capacity);
    Relay window(chunk);
    auto whole = message('D', Bytes(c.body, 'x'));
    ASSERT_TRUE(window.init(std::span(whole).first(c.received)));
    Message relayed(window, c.body, 5);
    EXPECT_EQ(relayed.relay_now(), c.relayed);
    // All or nothing: either the whole message is processed, or the position has not moved, not
    // even past the header.
    EXPECT_EQ(window.inner().read_position(), c.relayed ? c.received : 0u);
    EXPECT_EQ(window.inner().readable_len(), c.relayed ? 0u : c.received);
    // load_now gets a fresh window because relay_now may already have consumed the message in the
    // first one.
    Relay again(chunk);
    ASSERT_TRUE(again.init(std::span(whole).first(c.received)));
    Message loaded(again, c.body, 5);
    auto body = loaded.load_now();
    // Loading writes nothing, so the message that fills the window is loaded here although
    // relay_now refused it. Only the number of received bytes decides.
    EXPECT_EQ(body.has_value(), c.received == c.body + 5);
    if (body) {
      EXPECT_EQ(body->size(), c.body);
    }
    // Loading counts just the header; the body remains readable.
    EXPECT_EQ(again.inner().read_position(), body ? 5u : 0u);
  }
}

TEST(Message, LoadReturnsTheWholeBodyAndLeavesItReadable) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  // A body of one byte, which makes the position and the readable length below easy to tell apart.
  auto m = message('Z', {'I'});
  ASSERT_TRUE(run(io, feed(std::move(peer), m)) == "ok");
  auto header = run(io, window.header(ours, 5));
  ASSERT_TRUE(header);
  Message ready(window, 1, 5);
  auto body = run(io, ready.load(ours));
  ASSERT_TRUE(body);
  EXPECT_EQ(Bytes(body->begin(), body->end()), Bytes{'I'});
  EXPECT_EQ(window.inner().read_position(), 5u);
  EXPECT_EQ(window.inner().readable_len(), 1u);
  // A body cut short by the peer.
  Relay second(chunk);
  auto [a, b] = socket_pair(io);
  // The length of 100 announces a body of 96, but a single byte of it arrives before the peer
  // closes.
  ASSERT_TRUE(run(io, feed(std::move(b), {'E', 0, 0, 0, 100, 'x'})) == "ok");
  ASSERT_TRUE(run(io, second.header(a, 5)));
  Message cut(second, 96, 5);
  auto failed = run(io, cut.load(a));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::BodyError);
  EXPECT_TRUE(failed.error().is_read_failure());
  // The error carries the length that was asked for, not the 95 bytes still missing.
  EXPECT_EQ(failed.error().window->length, 96u);
}

// The discarded message takes 205 bytes and the window holds 64, so it can only be removed in
// several rounds. The messages before and after it show that nothing else is taken.
TEST(Message, DiscardTakesOnlyThatMessageOut) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(64);
  Relay window(chunk);
  Bytes stream = message('Q', text_bytes("select 1"));
  const auto big = message('X', Bytes(200, 'x'));  // longer than the window
  auto after = message('S', {});
  // Processed bytes before the discarded message stay processed.
  ASSERT_TRUE(window.init(stream));
  // These 13 bytes are now processed but not flushed. They stay in the window during the discard
  // and leave at most 51 bytes for reading.
  window.inner().advance_processed(stream.size());
  Bytes rest = big;
  rest.insert(rest.end(), after.begin(), after.end());
  ASSERT_TRUE(run(io, feed(std::move(peer), rest)) == "ok");
  auto header = run(io, window.header(ours, 5));
  ASSERT_TRUE(header);
  Message terminate(window, 200, 5);
  // The Message still holds its header length, so the header goes out with the body and does not
  // turn up among the bytes to flush.
  ASSERT_TRUE(run(io, terminate.discard(ours)));
  auto next = run(io, window.header(ours, 5));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->view()[0], 'S');
  // Still the 13 bytes from before: neither the header nor the body of the discarded message was
  // added.
  EXPECT_EQ(window.inner().to_flush_len(), stream.size());
  EXPECT_EQ(window.inner().readable_len(), 5u);
}

// One message and what asking for its text should give. Each row sets either `text` or `error`; an
// empty `text` is the expected answer for kinds that carry no statement.
struct QueryCase {
  const char* name;
  FrontendPacket kind;
  Bytes body;
  // The text, or the error kind.
  std::optional<std::string> text;
  std::optional<ErrorKind> error;
};

TEST(Message, TheStatementTextOfQueryAndParse) {
  const auto cstr = [](std::string_view s) {
    Bytes b = text_bytes(s);
    b.push_back(0);
    return b;
  };
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The Parse row has two zero bytes after its strings, which must not end up in the text. In the
  // UTF-8 row \xc3 opens a two-byte sequence that '(' cannot continue, while the terminator is
  // present, so the encoding check is the one that fails.
  const QueryCase cases[] = {
      {"query", FrontendPacket::Query, cstr("select 1"), "select 1", std::nullopt},
      {"parse: the statement, not its name", FrontendPacket::Parse, cat(cat(cstr("s1"), cstr("select $1")), {0, 0}),
       "select $1", std::nullopt},
      {"describe", FrontendPacket::Describe, cstr("Ss1"), "", std::nullopt},
      {"bind", FrontendPacket::Bind, Bytes(12, 0), "", std::nullopt},
      {"no terminator", FrontendPacket::Query, text_bytes("select 1"), std::nullopt, ErrorKind::ViewQueryMessage},
      {"parse without a second string", FrontendPacket::Parse, cstr("s1"), std::nullopt,
       ErrorKind::ViewQueryMessage},
      {"invalid utf-8", FrontendPacket::Query, cstr("select '\xc3\x28'"), std::nullopt,
       ErrorKind::StringizeQueryMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ours, peer] = socket_pair(io);
    std::vector<std::uint8_t> chunk(4096);
    Relay window(chunk);
    ASSERT_TRUE(run(io, feed(std::move(peer), message(static_cast<char>(c.kind.id()), c.body))) == "ok");
    ASSERT_TRUE(run(io, window.header(ours, 5)));
    // The fetch above left the header readable, so the Message is given its 5 bytes to skip over.
    Message m(window, c.body.size(), 5);
    auto text = run(io, m.query(ours, c.kind));
    if (c.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, *c.error);
    }
    // Nothing was consumed: the message is still there to pass on.
    EXPECT_EQ(window.inner().read_position(), 0u);
  }
}

// The text is examined in one piece, so unlike relaying it needs the whole message in the window
// at once: 5 + 6001 = 6006 bytes against 4096.
TEST(Message, AQueryLongerThanTheWindowCannotBeLookedAt) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  Bytes body(6000, 'a');
  body.push_back(0);
  auto m = message('Q', body);
  using namespace asio::experimental::awaitable_operators;
  // Gives nullopt both when the header fails and when the text is unexpectedly returned, so the
  // check for an error below fails in either case.
  auto look = [](Relay& window, Connection& ours, std::size_t body_len) -> asio::awaitable<std::optional<Error>> {
    if (!co_await window.header(ours, 5)) co_return std::nullopt;
    Message query(window, body_len, 5);
    auto text = co_await query.query(ours, FrontendPacket::Query);
    if (text) co_return std::nullopt;
    co_return text.error();
  };
  // Run together so that the feed does not depend on the socket holding the whole message before
  // the first read.
  auto [fed, error] = run_both(io, feed(std::move(peer), m), look(window, ours, body.size()));
  (void)fed;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::BodyError);
  ASSERT_TRUE(error->window);
  // Either refusal will do: the test requires that the message is turned down for its size, not
  // which check notices it first.
  EXPECT_TRUE(error->window->kind == inner::ErrorKind::BufferTooSmall ||
              error->window->kind == inner::ErrorKind::NotEnoughSpace);
  // The header was not taken either, so at least its 5 bytes must remain.
  EXPECT_GE(window.inner().readable_len(), 5u);  // what was read stays readable
}

// The marker, transaction-start and identifier questions asked of a
// message in the window, which stays there to be passed on.
TEST(Message, QuestionsAboutTheStatementText) {
  const auto cstr = [](std::string_view s) {
    Bytes b = text_bytes(s);
    b.push_back(0);
    return b;
  };
  // Builds a Parse body: the name, the statement, and a two-byte count of zero parameter types.
  const auto parse = [&](std::string_view name, std::string_view text) {
    Bytes b = cstr(name);
    Bytes t = cstr(text);
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
    b.push_back(0);
    return b;
  };
  constexpr std::string_view marker = "/*dunvo:readonly*/";
  // Written in upper case, as the function expects; the rows below match them against statements
  // in other cases.
  static constexpr std::string_view starts[] = {"BEGIN", "START TRANSACTION"};
  struct Case {
    const char* name;
    FrontendPacket kind;
    Bytes body;
    bool marked;
    bool transaction_start;
    // Left empty in rows that do not pin the identifier; unless `refused` is set, the result of
    // query_id then goes unchecked.
    std::optional<std::int64_t> id;  // checked when given
    bool refused = false;            // the text cannot be normalised
  };
  // The marker counts as a prefix for Query but must be the entire statement for Parse. Leading
  // spaces do not hide a transaction start, but a leading comment does. The Bind row pins the
  // identifier of the empty text, and the last row has a 9-byte body against an 18-byte marker, so
  // it is answered from the length alone.
  const Case cases[] = {
      {"marked query", FrontendPacket::Query, cstr("/*dunvo:readonly*/ select 1"), true, false, std::nullopt},
      {"parse equal to the marker only", FrontendPacket::Parse, parse("", "/*dunvo:readonly*/ select 1"), false,
       false, std::nullopt},
      {"parse that is the marker", FrontendPacket::Parse, parse("", "/*dunvo:readonly*/"), true, false, std::nullopt},
      {"begin", FrontendPacket::Query, cstr("  begin;"), false, true, std::nullopt},
      {"start transaction", FrontendPacket::Query, cstr("Start Transaction isolation level serializable"), false,
       true, std::nullopt},
      {"comment first", FrontendPacket::Query, cstr("/* x */ begin"), false, false, std::nullopt},
      {"identifier", FrontendPacket::Query, cstr("SELECT * FROM t WHERE id = 42;"), false, false,
       -5440048211232281440},
      {"unnormalisable", FrontendPacket::Query, cstr("select U&'a' uescape '!'"), false, false, std::nullopt, true},
      {"bind", FrontendPacket::Bind, Bytes(4, 0), false, false, 3476900567878811119},
      {"shorter than the marker", FrontendPacket::Query, cstr("select 1"), false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ours, peer] = socket_pair(io);
    std::vector<std::uint8_t> chunk(4096);
    Relay window(chunk);
    ASSERT_TRUE(run(io, feed(std::move(peer), message(static_cast<char>(c.kind.id()), c.body))) == "ok");
    ASSERT_TRUE(run(io, window.header(ours, 5)));
    Message m(window, c.body.size(), 5);
    // All three questions go to the same Message in turn, which works only because none of them
    // consumes the header or the body.
    auto marked = run(io, m.query_starts_with(ours, c.kind, marker));
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, c.marked);
    auto transaction = run(io, m.query_starts_with_any(ours, c.kind, starts));
    ASSERT_TRUE(transaction);
    EXPECT_EQ(*transaction, c.transaction_start);
    auto id = run(io, m.query_id(ours, c.kind));
    if (c.id) {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, *c.id);
    } else if (c.refused) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind, ErrorKind::NormalizeQuery);
    }
    EXPECT_EQ(window.inner().read_position(), 0u);
  }
}

// Pins the exact wording of errors in their one-line, indented and short forms, so a changed
// format shows up here. The last two checks cover errors that wrap another one: their message is
// the outer text alone, without the cause.
TEST(Message, ErrorsReadAsTheirVariants) {
  const auto eof = inner::reading(5, base::early_eof());
  EXPECT_EQ(header_error(eof).debug(), "HeaderError { source: Reading { length: 5, source: \"early eof\" } }");
  EXPECT_EQ(header_error(eof).debug(true),
            "HeaderError {\n    source: Reading { length: 5, source: \"early eof\" },\n}");
  EXPECT_EQ(invalid_length(3).message, "Invalid packet length (3)");
  EXPECT_EQ(invalid_length(3).debug(), "InvalidLength { length: 3 }");
  EXPECT_EQ(normalize_query().debug(), "NormalizeQuery");
  EXPECT_EQ(normalize_query().description(), "Error :: NormalizeQuery");
  EXPECT_EQ(flushing_error(inner::writing(9, base::write_zero())).message, "Flushing error");
  EXPECT_EQ(unexpected_io2(inner::uninitialized()).message, "Message copy error");
}

}  // namespace
}  // namespace msg_relay::test
