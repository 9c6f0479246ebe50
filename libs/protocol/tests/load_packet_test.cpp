// The frame loader over a real socket pair: edge cases of the stream ending
// at each stage, exact buffer sizes, lying lengths and unknown ids.
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "protocol/load_packet.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::string_literals;
using protocol::async_load::LoadErrorKind;
using protocol::async_load::load_packet;
using protocol::packet_kind::backend::BackendPacket;
using protocol::packet_kind::frontend::FrontendPacket;
using Socket = asio::local::stream_protocol::socket;

// The length field counts its own four bytes but not the id, so a one-byte body announces 5 and an
// empty body 4. It goes out most significant byte first; each cast keeps just the low eight bits
// of the shifted value.
std::string frame(char id, const std::string& body) {
  const auto len = static_cast<std::uint32_t>(body.size() + 4);
  std::string out(1, id);
  out += static_cast<char>(len >> 24);
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  return out + body;
}

// Takes any length, with no body to match it, so a test can announce sizes that are negative or
// never delivered. The conversion to unsigned comes before the shifts, so -1 becomes four 0xff
// bytes.
std::string header(char id, std::int32_t length) {
  const auto len = static_cast<std::uint32_t>(length);
  return std::string{id, static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                     static_cast<char>(len)};
}

template <typename Kind>
using Result = std::expected<protocol::async_load::Loaded<Kind>, protocol::async_load::LoadError>;

// Runs one load to completion on `io`, or leaves `out` empty while it waits.
template <typename Kind>
void spawn_load(asio::io_context& io, Socket& reader, std::vector<std::uint8_t>& buffer,
                std::optional<Result<Kind>>& out) {
  // The coroutine holds references to the caller's objects and is still running when this function
  // returns, so the socket, the buffer and `out` must outlive the load.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // `out` gets its value only once the load has finished, so an engaged optional also tells
        // the caller that the load is complete.
        out.emplace(co_await load_packet<Kind>(reader, std::span<std::uint8_t>(buffer)));
      },
      [](std::exception_ptr e) {
        // Rethrowing here lets an exception from the coroutine come out of the caller's `run()` or
        // `poll()`, where it fails the test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
}

// A connected socket pair: bytes written to `writer` arrive at `reader`.
struct Pipe {
  Pipe() : reader(io), writer(io) { asio::local::connect_pair(reader, writer); }

  // A blocking write on the same thread that later reads, so the bytes must fit in the socket's
  // own buffering; a larger send would wait for a reader that has not started.
  void send(const std::string& bytes) { asio::write(writer, asio::buffer(bytes)); }
  // The reader sees end of stream only after it has taken the bytes sent before the close.
  void close_writer() { writer.close(); }

  // Runs one load until it completes. While the writer stays open, the stream must already hold
  // enough for the loader to decide, or `run()` waits forever.
  template <typename Kind = BackendPacket>
  Result<Kind> load(std::size_t buffer_size) {
    // The filler makes bytes the loader did not write recognisable; the test of an oversized body
    // checks that all of them survive.
    buffer.assign(buffer_size, 0xAA);
    std::optional<Result<Kind>> out;
    spawn_load<Kind>(io, reader, buffer, out);
    io.run();
    // `run()` leaves the context stopped when its work is done. Without the restart, the next load
    // on the same pair would return at once with `out` empty.
    io.restart();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // One `load_or_skip_packet` passing over long notices and notifications.
  Result<BackendPacket> load_or_skip(std::size_t buffer_size) {
    buffer.assign(buffer_size, 0xAA);
    std::optional<Result<BackendPacket>> out;
    // Driven like `load`, except that the loader also gets a predicate telling it which kinds it
    // may pass over.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await protocol::async_load::load_or_skip_packet<BackendPacket>(
              reader, std::span<std::uint8_t>(buffer), &unasked));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    io.restart();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  // Answering true only permits skipping. A notification whose body fits the buffer is still
  // loaded as usual, as the "short" frame below shows.
  static bool unasked(BackendPacket kind) {
    return kind == BackendPacket::NoticeResponse || kind == BackendPacket::NotificationResponse;
  }

  // Reads what the latest load left in the buffer; `n` must not exceed the buffer size given to
  // that load.
  std::string body(std::size_t n) const { return std::string(buffer.begin(), buffer.begin() + n); }

  // Declared ahead of the sockets because members are built in this order and destroyed in
  // reverse: both sockets need the context at construction and must be gone before it is.
  asio::io_context io;
  Socket reader;
  Socket writer;
  std::vector<std::uint8_t> buffer;
};

// With `Pipe` as a base, tests call `send` and `load` directly, and each test starts on a newly
// connected pair.
class LoadPacket : public testing::Test, public Pipe {};

TEST_F(LoadPacket, ReadsFramesBackToBack) {
  // The `s` suffix keeps the zero bytes inside the literal; built from a plain `const char*`, the
  // body would end at the first of them.
  send(frame('Z', "I") + frame('2', "") + frame('D', "\0\1\xff\xff\xff\xff"s));
  auto a = load(16);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, BackendPacket::ReadyForQuery);
  EXPECT_EQ(a->body_length, 1u);
  // `raw_length` is the length field as sent, 4 + 1 = 5, while `body_length` has the field's own
  // four bytes taken off.
  EXPECT_EQ(a->raw_length, 5);
  EXPECT_EQ(body(1), "I");

  auto b = load(16);  // length 4: empty body
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, BackendPacket::BindComplete);
  EXPECT_EQ(b->body_length, 0u);

  auto c = load(6);  // body exactly as long as the buffer
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, BackendPacket::DataRow);
  EXPECT_EQ(body(6), "\0\1\xff\xff\xff\xff"s);
}

TEST_F(LoadPacket, KindSetIsTheCallersChoice) {
  // Both frames carry the same id byte, so only the template argument decides whether it means
  // Sync or ParameterStatus.
  send(frame('S', "") + frame('S', "a\0b\0"s));
  auto f = load<FrontendPacket>(8);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FrontendPacket::Sync);
  auto b = load<BackendPacket>(8);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, BackendPacket::ParameterStatus);
}

TEST_F(LoadPacket, LengthBelowFourIsRefused) {
  // 3 is the largest refused value, since 4 is a valid empty body. The negative values show that
  // the field is judged as signed and not as a huge unsigned size.
  for (std::int32_t len : {3, 0, -1, INT_MIN}) {
    Pipe fresh;
    fresh.send(header('Z', len));
    auto r = fresh.load(64);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind, LoadErrorKind::InvalidLength);
    EXPECT_EQ(r.error().raw_length, len);
    EXPECT_EQ(r.error().message, "Invalid length received: " + std::to_string(len));
  }
}

TEST_F(LoadPacket, BodyLongerThanBufferIsNotRead) {
  send(frame('D', std::string(7, 'x')));
  auto r = load(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoadErrorKind::BufferTooShort);
  EXPECT_EQ(r.error().message,
            "Provided buffer (6) is shorter than a packet length (body_length = 7, packet_id = 68 (D), "
            "raw_length = 11).");
  // Nothing of the body was taken from the stream and the buffer is untouched.
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(6, 0xAA));
  // This read returns only when all seven bytes have arrived, so it would block if the loader had
  // already taken some of them.
  std::string rest(7, '\0');
  asio::read(reader, asio::buffer(rest));
  EXPECT_EQ(rest, std::string(7, 'x'));
}

// A frame the caller passes over is read past by its length, through the
// buffer, and the next frame loads from its start; one it needs must fit.
TEST_F(LoadPacket, PassedOverFramesLongerThanTheBuffer) {
  // Against a buffer of 8, the 20-byte body needs 8 + 8 + 4 and ends in a partly filled buffer,
  // while the 16-byte one divides evenly. A miscount in either would misplace the start of the
  // next frame.
  send(frame('A', std::string(20, 'p')) + frame('N', std::string(16, 'n')) + frame('A', "short") + frame('Z', "I") +
       frame('D', std::string(9, 'x')));
  auto a = load_or_skip(8);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, BackendPacket::NotificationResponse);
  EXPECT_TRUE(a->skipped);
  // A skipped frame hands over no body, hence 0, yet `raw_length` still reports the announced 20 +
  // 4.
  EXPECT_EQ(a->body_length, 0u);
  EXPECT_EQ(a->raw_length, 24);
  auto n = load_or_skip(8);  // two whole buffers
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->skipped);
  EXPECT_EQ(n->kind, BackendPacket::NoticeResponse);
  auto fits = load_or_skip(8);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->skipped);
  EXPECT_EQ(body(fits->body_length), "short");
  auto z = load_or_skip(8);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->kind, BackendPacket::ReadyForQuery);
  EXPECT_EQ(body(1), "I");
  // `unasked` is false for DataRow, so nine bytes against a buffer of 8 are refused, not skipped.
  auto d = load_or_skip(8);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, LoadErrorKind::BufferTooShort);

  // An unknown id is never passed over; a stream that ends inside a frame
  // being passed over is a broken body.
  Pipe unknown;
  // The oversized length is reported here, not the unknown id. An unknown id is named only when
  // its body fits, as in `UnknownIdConsumesItsFrame`.
  unknown.send(frame('\x01', std::string(20, 'u')));
  auto u = unknown.load_or_skip(8);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, LoadErrorKind::BufferTooShort);
  Pipe cut;
  // Fifteen bytes are the 5-byte header and 10 of the 20 body bytes, so the stream ends while the
  // second buffer is being filled.
  cut.send(frame('A', std::string(20, 'p')).substr(0, 15));
  cut.close_writer();
  auto c = cut.load_or_skip(8);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, LoadErrorKind::Body);
}

TEST_F(LoadPacket, LyingLengthNeverDrivesAnAllocation) {
  // A peer announcing a 2 GiB body gets a refusal, not a read or a buffer.
  send(header('D', INT_MAX));
  // Only the header was sent and the writer stays open, so a loader that tried to read the body
  // would hang here instead of returning an error.
  auto r = load(1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoadErrorKind::BufferTooShort);
  EXPECT_EQ(r.error().body_length, static_cast<std::size_t>(INT_MAX) - 4);
}

TEST_F(LoadPacket, EndOfStreamAtEachStage) {
  struct Case {
    const char* name;
    std::string bytes;
    LoadErrorKind kind;
    std::string text;
  };
  // Each row cuts the stream one step later. A length of 5 promises one body byte and 10 promises
  // six, of which three arrive.
  const Case cases[] = {
      {"before the id", "", LoadErrorKind::MessageID, "Reading message id error"},
      {"after the id", "Z", LoadErrorKind::Length, "Reading packet length error"},
      {"inside the length", "Z\0\0"s, LoadErrorKind::Length, "Reading packet length error"},
      {"before the body", header('Z', 5), LoadErrorKind::Body, "Reading packet body error"},
      {"inside the body", header('T', 10) + "abc", LoadErrorKind::Body, "Reading packet body error"},
  };
  for (const auto& c : cases) {
    Pipe fresh;
    if (!c.bytes.empty()) fresh.send(c.bytes);
    fresh.close_writer();
    auto r = fresh.load(64);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(base::chain_form(r.error()), c.text + "\nCaused by:\n  -> early eof") << c.name;
    ASSERT_TRUE(r.error().io) << c.name;
    EXPECT_EQ(r.error().io->kind, base::IoKind::UnexpectedEof) << c.name;
  }
}

TEST_F(LoadPacket, UnknownIdConsumesItsFrame) {
  // The body of the unknown frame must be read as well; otherwise the next load would take the 'j'
  // of "junk" for an id.
  send(frame('x', "junk") + frame('Z', "T"));
  auto r = load(16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoadErrorKind::UnknownPacketKind);
  EXPECT_EQ(base::chain_form(r.error()), "Unknown packet kind received\nCaused by:\n  -> Unknown packet kind 'x' (#0x78)");
  auto next = load(16);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, BackendPacket::ReadyForQuery);
  EXPECT_EQ(body(1), "T");
}

TEST_F(LoadPacket, FrameArrivingByteByByte) {
  const std::string bytes = frame('C', "SELECT 1\0"s);
  std::optional<Result<BackendPacket>> out;
  buffer.assign(32, 0);
  // Started directly and not through `load`, which would block in `run()` before the first byte is
  // written.
  spawn_load<BackendPacket>(io, reader, buffer, out);
  // Feed one byte per turn of the event loop so that every read is partial.
  for (char ch : bytes) {
    // `poll()` runs whatever is ready and returns without waiting, so the loader takes the byte
    // written in the previous turn and suspends again. The check that follows then proves that an
    // incomplete frame yields no result.
    io.poll();
    EXPECT_FALSE(out.has_value());
    asio::write(writer, asio::buffer(&ch, 1));
  }
  // The last byte is written after the final poll, so it is this call that lets the load finish.
  io.run();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->kind, BackendPacket::CommandComplete);
  EXPECT_EQ(body((*out)->body_length), "SELECT 1\0"s);
}

}  // namespace
