// Byte tables of the control frames, the decoder's errors and the reply's
// printed forms.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "dunvo/control/command.hpp"
#include "dunvo/control/decode.hpp"
#include "dunvo/control/encode.hpp"
#include "dunvo/control/reply.hpp"

namespace {

using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;
using connection::addr::uds::UnixSocketAddr;
using dunvo::control::Command;
using dunvo::control::reply::Reply;
using stats::BackendStatus;
using Bytes = std::vector<std::uint8_t>;
namespace decode = dunvo::control::decode;
namespace encode = dunvo::control::encode;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr(IpSocketAddr::v4({a, b, c, d}, port));
}
SocketAddr loopback6(std::uint16_t port) {
  return SocketAddr(IpSocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port));
}
SocketAddr unix_path(std::string_view path) { return SocketAddr(UnixSocketAddr::from_path(path).value()); }

// Starts from an empty vector, so the result is exactly one frame. A failure is recorded without
// stopping the test, and the caller then compares against an empty vector, because encode restores
// its output.
template <typename M>
Bytes frame_of(const M& m) {
  Bytes out;
  auto r = encode::DataEncoder<M>().encode(m, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out;
}

// Writes the length by hand instead of through DataEncoder, so the expected bytes do not depend on
// the code under test, and payloads the encoder would not produce can be framed too. A payload of
// 17 bytes gets 11 00 00 00 in front.
Bytes frame(const Bytes& payload) {
  Bytes out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The cause texts under a decode error, direct cause first.
std::vector<std::string> causes(const decode::Error& e) { return base::cause_texts(e.source); }

// Every row is used in both directions: the command must encode to exactly these bytes, and a
// fresh decoder must give it back and leave nothing in the buffer.
TEST(ControlFrames, CommandsBothWays) {
  const struct {
    Command command;
    Bytes bytes;
  } cases[] = {
      {Command::Clients, {4, 0, 0, 0, 0, 0, 0, 0}},
      {Command::Servers, {4, 0, 0, 0, 1, 0, 0, 0}},
      {Command::Quit, {4, 0, 0, 0, 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_of(c.command), c.bytes) << debug(c.command);
    Bytes buffer = c.bytes;
    decode::DataDecoder<Command> d;
    auto r = d.decode(buffer);
    // `r` says that there was no error and `*r` that a message was complete; both must hold before
    // `**r` is read.
    ASSERT_TRUE(r && *r) << debug(c.command);
    EXPECT_EQ(**r, c.command);
    EXPECT_TRUE(buffer.empty());
  }
}

// Whole frames are compared, so a change to an index, a count, the width of a field or the byte
// order shows up here as a change of the wire form.
TEST(ControlFrames, RepliesBothWays) {
  const Bytes one_client = {0x1a, 0, 0, 0,                  // length 26
                            0, 0, 0, 0,                     // Clients
                            1, 0, 0, 0, 0, 0, 0, 0,         // one address
                            0, 0, 0, 0, 0, 0, 0, 0,         // TCP, IPv4
                            0x7f, 0, 0, 1, 0x38, 0x15};     // 127.0.0.1:5432
  // A zero index and a zero count take 4 + 8 = 12 payload bytes, hence the 0c; the resize to 16
  // supplies them as zeros.
  Bytes empty_clients = {0x0c, 0, 0, 0};
  empty_clients.resize(16, 0);
  // One byte says whether a path follows. It is 0 here, so the address ends with it and the
  // payload is 4 + 8 + 4 + 1 = 17 bytes.
  const Bytes unnamed_unix = frame({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, /*Unix*/ 1, 0, 0, 0, /*no path*/ 0});
  // With the path byte at 1, a u64 length follows, 2 here, and then the path's bytes with no
  // terminator.
  const Bytes named_unix = frame({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, '/', 's'});
  // The 16 address bytes stand in their usual order, but the port has its low byte first: 6440 is
  // 0x1928 and is stored as 28 19.
  const Bytes ipv6 = frame({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x28, 0x19});
  // A state is its own index, then the address in the same form as in a client list, then for
  // Error a u64 length and the text.
  const Bytes error_status = frame({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // Servers, one state
                                    1, 0, 0, 0,                          // Error
                                    0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1, 0x38, 0x15,
                                    2, 0, 0, 0, 0, 0, 0, 0, 'n', 'o'});
  const struct {
    Reply reply;
    Bytes bytes;
  } cases[] = {
      {Reply::quit(), {4, 0, 0, 0, 2, 0, 0, 0}},
      {Reply::clients({}), empty_clients},
      {Reply::clients({v4(127, 0, 0, 1, 5432)}), one_client},
      {Reply::clients({SocketAddr(UnixSocketAddr())}), unnamed_unix},
      {Reply::clients({unix_path("/s")}), named_unix},
      {Reply::clients({loopback6(6440)}), ipv6},
      {Reply::servers({BackendStatus::error(v4(10, 0, 0, 1, 5432), "no")}), error_status},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_of(c.reply), c.bytes) << c.reply.debug();
    Bytes buffer = c.bytes;
    decode::DataDecoder<Reply> d;
    auto r = d.decode(buffer);
    ASSERT_TRUE(r && *r) << c.reply.debug() << (r ? "" : ": " + r.error().message);
    EXPECT_EQ(**r, c.reply);
    EXPECT_TRUE(buffer.empty());
  }
}

// What one decode call on a buffer gives, as text.
template <typename M>
std::string outcome(const std::expected<std::optional<M>, decode::Error>& r) {
  // An error gives its own text followed by its causes from the direct one down, so a table row
  // checks the whole chain in one comparison.
  if (!r) {
    std::string s = r.error().message;
    for (const auto& c : causes(r.error())) s += " <- " + c;
    return s;
  }
  // An incomplete frame and a clean end of the stream both come back as an empty optional, so both
  // read "need more" in the tables.
  if (!*r) return "need more";
  // The branch must be chosen at compile time: a command is printed by a free function and a reply
  // by a member, and neither form compiles for the other type.
  if constexpr (std::is_same_v<M, Command>) {
    return std::string(debug(**r));
  } else {
    return (*r)->debug();
  }
}

// The rows run decode and then decode_eof on the same decoder and buffer, so the second outcome
// depends on the length and the bytes the first call left. An empty at_end means that the row
// stops after decode.
TEST(ControlFrames, CommandDecoding) {
  const struct {
    const char* name;
    Bytes bytes;
    std::string decoded;  // outcome of decode
    std::string at_end;   // outcome of decode_eof on what is left
  } cases[] = {
      {"empty", {}, "need more", "need more"},
      {"part of the length", {4, 0, 0}, "need more", "I/O error while decoding command <- bytes remaining on stream"},
      // The length is taken off the buffer: an end right after it is a plain end.
      {"length only", {4, 0, 0, 0}, "need more", "need more"},
      {"half a payload", {4, 0, 0, 0, 1, 0}, "need more",
       "I/O error while decoding command <- bytes remaining on stream"},
      {"length 0", {0, 0, 0, 0}, R"(Decoding error on data b"" <- unexpected end of input)", ""},
      {"two payload bytes", {2, 0, 0, 0, 1, 0}, R"(Decoding error on data b"\x01\0" <- unexpected end of input)", ""},
      {"index 3", {4, 0, 0, 0, 3, 0, 0, 0},
       R"(Decoding error on data b"\x03\0\0\0" <- invalid value: integer `3`, expected variant index 0 <= i < 3)",
       ""},
      {"trailing payload bytes ignored", {8, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, "Servers", "need more"},
      {"over the limit", {0xff, 0xff, 0xff, 0xff},
       "I/O error while decoding command <- frame length 4294967295 exceeds the limit of 256 bytes", ""},
      {"just over the limit", {1, 1, 0, 0},
       "I/O error while decoding command <- frame length 257 exceeds the limit of 256 bytes", ""},
      {"at the limit", {0, 1, 0, 0, 1, 0, 0, 0}, "need more", "I/O error while decoding command <- bytes remaining on stream"},
  };
  // Two rows stand on either side of the limit: 00 01 00 00 is 256 and is waited for, 01 01 00 00
  // is 257 and is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.bytes;
    decode::DataDecoder<Command> d;
    auto r = d.decode(buffer);
    EXPECT_EQ(outcome(r), c.decoded);
    if (r && !c.at_end.empty()) {
      EXPECT_EQ(outcome(d.decode_eof(buffer)), c.at_end);
    }
  }
}

// Index 9 is out of range but the length is fine, so the failure comes from parsing the payload.
// The error keeps those four bytes without the length in front of them.
TEST(ControlFrames, DecodingErrorKeepsThePayload) {
  Bytes buffer = {4, 0, 0, 0, 9, 0, 0, 0};
  decode::DataDecoder<Command> d;
  auto r = d.decode(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, decode::ErrorKind::Encoding);
  EXPECT_EQ(r.error().data_frame, (Bytes{9, 0, 0, 0}));
}

TEST(ControlFrames, LengthOverTheLimitIsRefusedBeforeAnyPayload) {
  // The announced length alone decides: no payload byte has arrived, and the
  // decoder has taken nothing it would have to keep.
  Bytes buffer = {0, 0, 0, 0x40};  // 1 GiB
  decode::DataDecoder<Reply> d;
  auto r = d.decode(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, decode::ErrorKind::Io);
  EXPECT_EQ(causes(r.error()), (std::vector<std::string>{"frame length 1073741824 exceeds the limit of 67108864 bytes"}));
  // The refused length was not stored, so the decoder is not waiting for that frame, and the next
  // check can use the same object with another buffer.
  EXPECT_FALSE(d.pending_length());

  Bytes at_limit = {0, 0, 0, 4};  // 64 MiB exactly
  auto waiting = d.decode(at_limit);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  // The length has been taken off and remembered; this is what tells the wait for a payload from a
  // wait for the next frame, where nothing is pending.
  EXPECT_EQ(d.pending_length(), decode::kMaxReplyPayload);
}

TEST(ControlFrames, FramesInOneBufferAndByteByByte) {
  Bytes stream = frame_of(Command::Quit);
  // Announces 8 bytes for a 4-byte command. The four sevens must go with their frame: left behind,
  // they would be read as a length of 117901063, and the third decode would give an error instead
  // of "need more".
  const Bytes second = frame({1, 0, 0, 0, 7, 7, 7, 7});
  stream.insert(stream.end(), second.begin(), second.end());

  Bytes buffer = stream;
  decode::DataDecoder<Command> d;
  // One call takes one frame, so the second command stays in the buffer until decode is called
  // again.
  EXPECT_EQ(outcome(d.decode(buffer)), "Quit");
  EXPECT_EQ(outcome(d.decode(buffer)), "Servers");
  EXPECT_EQ(outcome(d.decode(buffer)), "need more");
  EXPECT_TRUE(buffer.empty());

  // Bytes arriving one at a time give the same two commands.
  std::vector<std::string> got;
  Bytes trickle;
  decode::DataDecoder<Command> d2;
  // The stream has 8 + 12 = 20 bytes. Calls that complete no frame must return nothing rather than
  // an error, while d2 carries the length from call to call and the payload gathers in `trickle`.
  for (std::uint8_t b : stream) {
    trickle.push_back(b);
    auto r = d2.decode(trickle);
    ASSERT_TRUE(r);
    if (*r) got.push_back(outcome(r));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Quit", "Servers"}));
}

// Each payload is framed with its true length, so the length check passes and the error comes from
// the reply's own content.
TEST(ControlFrames, ReplyDecodingErrors) {
  // The start of a client list with one Unix address: index, count 1, address kind, path byte 1
  // and a path length of 108. The resize then adds the path itself, so the failure is its length,
  // one above 107, and not missing input.
  Bytes long_path = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 108, 0, 0, 0, 0, 0, 0, 0};
  long_path.resize(long_path.size() + 108, 'p');
  const struct {
    const char* name;
    Bytes payload;
    std::string cause;
  } cases[] = {
      {"reply index 3", {3, 0, 0, 0}, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"address index 2", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"status index 4", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"path of 108 bytes", long_path, "Address is too long: 108 > 107"},
      {"count beyond the payload", {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "length 18446744073709551615 exceeds the 0 bytes that remain"},
      {"list cut short", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0},
       "unexpected end of input"},
  };
  // The huge count has no bytes behind it and must fail at the count check, before the list is
  // built. The list cut short passes that check and fails inside its address, where only 127 and 0
  // are left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = frame(c.payload);
    decode::DataDecoder<Reply> d;
    auto r = d.decode(buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, decode::ErrorKind::Encoding);
    // Exactly one cause is expected: an error from an address or a state passes through the list
    // without a further layer.
    EXPECT_EQ(causes(r.error()), std::vector<std::string>{c.cause});
    // The whole payload is kept, including bytes behind the point where parsing stopped.
    EXPECT_EQ(r.error().data_frame, c.payload);
  }
}

TEST(ControlFrames, UnwritableReplyLeavesTheBufferAndComesBack) {
  // The first address can be written and the second cannot, as the byte ff does not occur in
  // UTF-8. The failure therefore comes when the index, the count and one address are already in
  // the output.
  const Reply reply = Reply::clients({v4(127, 0, 0, 1, 1), unix_path("/tmp/\xff")});
  // The two bytes from before the call show that the rollback goes back to the old length and not
  // to an empty vector.
  Bytes out = {9, 9};
  auto r = encode::DataEncoder<Reply>().encode(reply, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, encode::ErrorKind::Encoding);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, printed in place of the byte
  // that could not be decoded.
  EXPECT_EQ(r.error().message, "Encoding error on data Clients([127.0.0.1:1, \"/tmp/\xEF\xBF\xBD\"])");
  EXPECT_EQ(base::cause_texts(r.error().source), std::vector<std::string>{"path contains invalid UTF-8 characters"});
  ASSERT_TRUE(r.error().data);
  // Unlike the text, the returned message still has the raw path byte, so it compares equal to the
  // original.
  EXPECT_EQ(*r.error().data, reply);
  EXPECT_EQ(out, (Bytes{9, 9}));
}

TEST(ControlFrames, EncodeErrorTexts) {
  // The error is built directly, because reaching it through encode would take a payload of more
  // than 4294967295 bytes.
  EXPECT_EQ(encode::too_big(Command::Quit).message, "Object Quit is too big");
  EXPECT_EQ(encode::too_big(Reply::servers({})).message, "Object Servers([]) is too big");
  const auto io = encode::io_error<Command>(base::io_error(base::IoKind::WriteZero, "failed to write frame to transport"));
  EXPECT_EQ(io.message, "I/O error while encoding command");
  EXPECT_EQ(base::cause_texts(io.source), std::vector<std::string>{"failed to write frame to transport"});
}

TEST(ReplyForms, CompactDebug) {
  EXPECT_EQ(Reply::quit().debug(), "Quit");
  EXPECT_EQ(Reply::clients({}).debug(), "Clients([])");
  // Covers each printed form of an address: IPv4 bare, IPv6 with its host in brackets, a Unix
  // socket without a path as [unnamed], and a path in quotes with the quote inside it escaped.
  EXPECT_EQ(Reply::clients({v4(127, 0, 0, 1, 5432), loopback6(1), SocketAddr(UnixSocketAddr()), unix_path("/s\"")})
                .debug(),
            R"(Clients([127.0.0.1:5432, [::1]:1, [unnamed], "/s\""]))");
  // The line break in the error text must appear as a backslash and an n, which keeps the compact
  // form on one line.
  EXPECT_EQ(Reply::servers({BackendStatus::active(v4(10, 0, 0, 5, 5432)), BackendStatus::error(loopback6(2), "x\n")})
                .debug(),
            R"(Servers([Active(10.0.0.5:5432), Error([::1]:2, "x\n")]))");
}

TEST(ReplyForms, Pretty) {
  EXPECT_EQ(Reply::quit().pretty(), "Quit");
  // The list opens one level in, at 4 blanks, and its item sits at 8. The comma after the closing
  // bracket belongs to the list as the only field of Clients.
  EXPECT_EQ(Reply::clients({v4(127, 0, 0, 1, 5432)}).pretty(),
            "Clients(\n"
            "    [\n"
            "        127.0.0.1:5432,\n"
            "    ],\n"
            ")");
  // An empty list closes on the line it opens on, but still has its own indented line and comma.
  EXPECT_EQ(Reply::clients({}).pretty(),
            "Clients(\n"
            "    [],\n"
            ")");
  // States nest one level deeper than addresses: their fields stand at 12 blanks and their closing
  // parenthesis at 8. Waiting has the address alone, while Error adds its text as a second field.
  EXPECT_EQ(Reply::servers({BackendStatus::waiting(v4(10, 0, 0, 5, 5432)),
                            BackendStatus::error(unix_path("/run/s"), "refused \"x\"")})
                .pretty(),
            "Servers(\n"
            "    [\n"
            "        Waiting(\n"
            "            10.0.0.5:5432,\n"
            "        ),\n"
            "        Error(\n"
            "            \"/run/s\",\n"
            "            \"refused \\\"x\\\"\",\n"
            "        ),\n"
            "    ],\n"
            ")");
  EXPECT_EQ(Reply::servers({}).pretty(), "Servers(\n    [],\n)");
}

}  // namespace
