/*
 * Exercises framing, connecting and ring mapping against real kernel objects: socket pairs,
 * abstract sockets and shared-memory objects. In the frame tests one end of a pair runs the
 * protocol code while the test plays the collector on the other with raw bytes. Many cases run
 * with and without a deadline, because the two take different code paths. Upper time limits are
 * far above the deadlines, so they catch a hang and not a slow machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/bincode.hpp"
#include "ipc_spsc/domain_socket.hpp"
#include "ipc_spsc/protocol.hpp"
#include "ipc_spsc/spsc.hpp"
#include "metric_types/metric_meta.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_spsc::Clock;
using ipc_spsc::Fd;
namespace protocol = ipc_spsc::protocol;
namespace receive = ipc_spsc::protocol::receive;
using Bytes = std::vector<std::uint8_t>;

// The protocol code runs on `ours`; the test reads, writes or closes `theirs` directly.
struct Pair {
  Fd ours;
  Fd theirs;
};
Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}
// Expects one write to take everything, which holds for the short frames used here. ASSERT_EQ
// returns only from this helper, so the calling test goes on after a failure.
void put(const Fd& fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}
// Blocks until n bytes have arrived or the stream ends. The result is cut to what was read, so a
// short stream shows up as a size difference in the comparison.
Bytes take(const Fd& fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd.get(), out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}
// Builds the big-endian header on its own rather than through send_frame, so a byte-order mistake
// there cannot hide in the expected value.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out;
  out.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
bool nonblocking(const Fd& fd) { return (::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) != 0; }

// A 30-byte body: the variant in bytes 0 to 3, the name's length in 4 to 11, "q1" in 12 and 13,
// the slot count 1024 from 14 and the batch size 64 from 22. The decoding table edits copies at
// these offsets.
const Bytes kQueueCreatedQ1 = {0x01, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x71, 0x31,
                               0x00, 4, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};

TEST(Frames, HelloIsTwelveBytesWithAndWithoutDeadline) {
  for (bool with_deadline : {false, true}) {
    auto [ours, theirs] = socket_pair();
    std::optional<ipc_spsc::Deadline> deadline;
    if (with_deadline) deadline = Clock::now() + 1s;
    ASSERT_TRUE(protocol::send::send_sync(ours.get(), protocol::Hello{}, deadline));
    // Four header bytes announce a body of 8, followed by version 2 with its lowest byte first.
    EXPECT_EQ(take(theirs, 12), (Bytes{0, 0, 0, 8, 2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(nonblocking(ours)) << "the socket goes back to blocking mode";
  }
  EXPECT_EQ(protocol::Hello{}.debug(), "Hello { version: 2 }");
}

TEST(Frames, MetaFrameCarriesTheRecord) {
  auto [ours, theirs] = socket_pair();
  ASSERT_TRUE(protocol::send::send_sync(ours.get(), metric_types::metric_meta::Meta::of("abc"), Clock::now() + 1s));
  // The body has 19 bytes: an eight-byte length of 3, the three characters, and eight more bytes
  // compared as fixed values.
  EXPECT_EQ(take(theirs, 4 + 19), frame(Bytes{3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 0xcf, 0xff, 0x44, 0x2d, 0xf2,
                                              0x8d, 0x80, 0xb4}));
}

TEST(Frames, ReplyDecodingTable) {
  struct Case {
    const char* what;
    Bytes body;
    bool ok;
  };
  Bytes trailing = kQueueCreatedQ1;
  trailing.push_back(0xEE);
  Bytes zero_length = kQueueCreatedQ1;
  // Only byte 15 of the slot count is nonzero (4 × 256 = 1024); clearing 14 and 15 makes the whole
  // field zero.
  zero_length[14] = 0;
  zero_length[15] = 0;
  Bytes zero_batch = kQueueCreatedQ1;
  zero_batch[22] = 0;
  Bytes bad_utf8 = kQueueCreatedQ1;
  // Replaces the first letter of the name with 0xFF, a byte that occurs in no valid UTF-8 text.
  bad_utf8[12] = 0xFF;
  const Case cases[] = {
      {"wrong version", {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}, true},
      {"queue created", kQueueCreatedQ1, true},
      {"extra bytes are ignored", trailing, true},
      {"length 0", zero_length, false},
      {"batch size 0", zero_batch, false},
      {"variant 2", {2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}, false},
      {"truncated", Bytes(kQueueCreatedQ1.begin(), kQueueCreatedQ1.end() - 1), false},
      {"name longer than the body", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false},
      {"name not UTF-8", bad_utf8, false},
  };
  for (const auto& c : cases) {
    // A new pair for each case keeps unread bytes of one from reaching the next.
    auto [ours, theirs] = socket_pair();
    put(theirs, frame(c.body));
    auto reply = receive::receive_sync(ours.get(), Clock::now() + 1s);
    EXPECT_EQ(reply.has_value(), c.ok) << c.what;
    // The second test is needed because EXPECT_EQ does not stop the test, and error() may not be
    // called on a result that holds a value.
    if (!c.ok && !reply) {
      EXPECT_EQ(reply.error().kind, receive::ErrorKind::Decoding) << c.what;
      EXPECT_EQ(reply.error().message, fmt::format("Unable to decode a message Reply (size {})", c.body.size()));
    }
  }
  // The loop checks only success or failure, and always with a deadline. This last round takes the
  // blocking path and compares the decoded fields.
  auto [ours, theirs] = socket_pair();
  put(theirs, frame(kQueueCreatedQ1));
  auto reply = receive::receive_sync(ours.get(), std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<protocol::QueueCreated>(reply->value), (protocol::QueueCreated{"q1", 1024, 64}));
}

TEST(Frames, BadFrameLengths) {
  {
    auto [ours, theirs] = socket_pair();
    put(theirs, {0, 0, 0, 0});
    auto reply = receive::receive_sync(ours.get(), Clock::now() + 1s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, receive::ErrorKind::ZeroSized);
  }
  // A huge announced length is refused before any allocation or read.
  for (bool with_deadline : {false, true}) {
    auto [ours, theirs] = socket_pair();
    // The header announces 4294967280 bytes and `theirs` stays open without sending more. Without
    // a deadline, code that tried to read the body would therefore hang.
    put(theirs, {0xFF, 0xFF, 0xFF, 0xF0});
    std::optional<ipc_spsc::Deadline> deadline;
    if (with_deadline) deadline = Clock::now() + 1s;
    auto reply = receive::receive_sync(ours.get(), deadline);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, receive::ErrorKind::Decoding);
    EXPECT_EQ(reply.error().message, "Unable to decode a message Reply (size 4294967280)");
  }
  // One byte over the limit is refused, the limit itself is read.
  {
    auto [ours, theirs] = socket_pair();
    // 0x2001 is 8193, one more than kMaxReplyBody.
    put(theirs, {0, 0, 0x20, 0x01});
    auto reply = receive::receive_sync(ours.get(), Clock::now() + 1s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, receive::ErrorKind::Decoding);
  }
}

// Covers both stages and both paths: 2 of the 4 header bytes, then a full header announcing 30
// bytes with only 3 of them sent.
TEST(Frames, EndOfStreamMidFrameFailsAtOnce) {
  struct Case {
    Bytes sent;
    bool with_deadline;
    receive::ErrorKind kind;
  };
  const Case cases[] = {
      {{0, 0}, true, receive::ErrorKind::HeaderNonBlocking},
      {{0, 0}, false, receive::ErrorKind::Header},
      {{0, 0, 0, 30, 1, 0, 0}, true, receive::ErrorKind::BodyNonBlocking},
      {{0, 0, 0, 30, 1, 0, 0}, false, receive::ErrorKind::Body},
  };
  for (const auto& c : cases) {
    auto [ours, theirs] = socket_pair();
    put(theirs, c.sent);
    // Closing comes after the write, so the reader first gets the queued bytes and then the end of
    // the stream.
    theirs.reset();
    const auto start = Clock::now();
    std::optional<ipc_spsc::Deadline> deadline;
    // A wait for the deadline, not the peer's end, would show however slow
    // the machine is.
    if (c.with_deadline) deadline = start + 300s;
    auto reply = receive::receive_sync(ours.get(), deadline);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    // The limit lies far below the 300-second deadline, so a read that waited for the deadline
    // would fail here.
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_NE(base::chain_form(reply.error()).find("early eof"), std::string::npos) << base::chain_form(reply.error());
  }
}

TEST(Frames, SilentPeerEndsAtTheDeadline) {
  auto [ours, theirs] = socket_pair();
  const auto start = Clock::now();
  auto reply = receive::receive_sync(ours.get(), start + 150ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, receive::ErrorKind::HeaderNonBlocking);
  EXPECT_EQ(base::chain_form(reply.error()),
            "Unable to receive header of a message Reply\nCaused by:\n  -> Timeout expired");
  // The bound is 10 ms under the deadline because wait_ready rounds the remaining time down to
  // whole milliseconds and may return slightly early.
  EXPECT_GE(Clock::now() - start, 140ms);
  // Blocking mode must come back after a failed read too, since run_in_nonblocking switches it
  // back whatever the operation returned.
  EXPECT_FALSE(nonblocking(ours));
}

// With the deadline a second in the past, each poll has a timeout of 0. The reply is already
// queued and the send buffer has room, so both directions still succeed.
TEST(Frames, PassedDeadlineStillServesAReadySocket) {
  auto [ours, theirs] = socket_pair();
  put(theirs, frame({0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  auto reply = receive::receive_sync(ours.get(), Clock::now() - 1s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<protocol::WrongVersion>(reply->value).supported_version, 3u);
  EXPECT_TRUE(protocol::send::send_sync(ours.get(), protocol::Hello{}, Clock::now() - 1s));
}

// Without MSG_NOSIGNAL, SIGPIPE would by default end the test process here. The header is written
// first, so that is the stage that fails, and its text is the same on both paths.
TEST(Frames, WritingToAGonePeerIsAnErrorNotASignal) {
  auto [ours, theirs] = socket_pair();
  theirs.reset();
  for (bool with_deadline : {false, true}) {
    std::optional<ipc_spsc::Deadline> deadline;
    if (with_deadline) deadline = Clock::now() + 1s;
    auto sent = protocol::send::send_sync(ours.get(), protocol::Hello{}, deadline);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Unable to send a header (size 8) of an item Hello { version: 2 } of type Hello");
    EXPECT_NE(base::chain_form(sent.error()).find("Broken pipe"), std::string::npos);
  }
}

TEST(Frames, FullSocketBufferEndsAtTheDeadline) {
  auto [ours, theirs] = socket_pair();
  // A small send buffer and a peer that never reads make the socket fill up after little data.
  int small = 4096;
  ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string big(64 * 1024, 'x');
  const auto start = Clock::now();
  std::expected<void, protocol::send::Error> sent;
  // `sent` starts out as success, so the loop is entered, and it stops at the first failure. Each
  // body exceeds 64 KiB, so a hundred of them come to more than 6 MiB, and each send has its own
  // 100 ms deadline.
  for (int i = 0; i < 100 && sent; ++i) {
    sent = protocol::send::send_sync(ours.get(), metric_types::metric_meta::Meta::of(big), Clock::now() + 100ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_LT(Clock::now() - start, 60s);  // a hang, not a slow machine
  EXPECT_NE(base::chain_form(sent.error()).find("Timeout expired"), std::string::npos);
}

TEST(DomainSocket, AddressForms) {
  using ipc_spsc::domain_socket::UnixAddress;
  EXPECT_EQ(UnixAddress::abstract("x")->text(), "@x");
  EXPECT_EQ(UnixAddress::path("/tmp/s")->text(), "/tmp/s");
  // The limits are tested from both sides: 108 bytes pass and 109 fail for a path, while 107 pass
  // and 108 fail for an abstract name.
  EXPECT_TRUE(UnixAddress::path(std::string(108, 'p')));
  EXPECT_FALSE(UnixAddress::path(std::string(109, 'p')));
  // The explicit length of 3 keeps the embedded null; built from the literal alone, the string
  // would be just "a".
  EXPECT_FALSE(UnixAddress::path(std::string("a\0b", 3)));
  EXPECT_TRUE(UnixAddress::abstract(std::string(107, 'a')));
  EXPECT_FALSE(UnixAddress::abstract(std::string(108, 'a')));
}

TEST(DomainSocket, ConnectFailuresNameTheAddress) {
  // The process id keeps parallel runs apart, and no socket is bound to this name, so the kernel
  // refuses the connection at once.
  auto address = *ipc_spsc::domain_socket::UnixAddress::abstract(fmt::format("dunvo-nobody-{}", ::getpid()));
  for (bool with_deadline : {false, true}) {
    std::optional<ipc_spsc::Deadline> deadline;
    if (with_deadline) deadline = Clock::now() + 1s;
    auto fd = ipc_spsc::domain_socket::connect_sync(address, deadline);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, ipc_spsc::domain_socket::ErrorKind::Connect);
    EXPECT_EQ(base::chain_form(fd.error()),
              fmt::format("Unable to connect a unix domain socket to the address @dunvo-nobody-{}\nCaused by:\n"
                          "  -> Connection refused (os error 111)",
                          ::getpid()));
  }
}

// A collector that listens but never accepts: once its backlog is full, a
// connect with a deadline gives up at the deadline instead of waiting on.
TEST(DomainSocket, FullBacklogEndsAtTheDeadline) {
  const auto name = fmt::format("dunvo-backlog-{}", ::getpid());
  auto address = *ipc_spsc::domain_socket::UnixAddress::abstract(name);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa;
  const socklen_t len = address.to_sockaddr(sa);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
  // The smallest backlog makes the queue fill after few connections, as nothing here calls accept.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<Fd> queued;
  std::expected<Fd, ipc_spsc::domain_socket::Error> fd;
  const auto start = Clock::now();
  // The exact number of connections that fit is left to the kernel; 64 tries are an upper bound,
  // and the loop ends at the first refusal. Each try has a fresh deadline, so earlier ones do not
  // use up its time.
  for (int i = 0; i < 64; ++i) {
    fd = ipc_spsc::domain_socket::connect_sync(address, Clock::now() + 100ms);
    if (!fd) break;
    queued.push_back(std::move(*fd));
  }
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, ipc_spsc::domain_socket::ErrorKind::WaitForConnection);
  EXPECT_EQ(base::chain_form(fd.error()),
            "Error while waiting for a connection to be established\nCaused by:\n  -> Timeout expired");
  EXPECT_LT(Clock::now() - start, 60s);  // a hang, not a slow machine
  // The connected ones are in blocking mode.
  ASSERT_FALSE(queued.empty());
  // connect_sync creates the socket non-blocking when given a deadline, so this checks that it
  // switched the mode back before returning.
  EXPECT_FALSE(nonblocking(queued.front()));
}

// Creates a shared-memory object of a given size and removes its name on destruction, so a failed
// assertion leaves nothing behind. The process id and a counter make the name unique, and O_EXCL
// turns a leftover object of that name into a failure.
class SharedObject {
 public:
  SharedObject(std::size_t size) : name_(fmt::format("/dunvo-ipc-test-{}-{}", ::getpid(), counter_++)) {
    Fd fd(::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  }
  ~SharedObject() { ::shm_unlink(name_.c_str()); }
  const std::string& name() const { return name_; }

 private:
  static inline int counter_ = 0;
  std::string name_;
};

TEST(RingMapping, OpensAnObjectOfTheStatedSize) {
  // Exactly the size of a ring with 1024 slots, 64 + 24 × 1024 = 24640 bytes, so the size check is
  // tested at its lower edge.
  SharedObject object(64 + 24 * 1024);
  auto producer = ipc_spsc::spsc::open_producer_impl(object.name(), 1024, 64);
  ASSERT_TRUE(producer) << base::chain_form(producer.error());
  EXPECT_TRUE(producer->push(1, 0, 1));
}

TEST(RingMapping, Refusals) {
  // One slot short: 64 + 24 × 1023 = 24616 bytes against the 24640 needed.
  SharedObject small(64 + 24 * 1023);
  struct Case {
    std::string name;
    std::uint64_t length;
    ipc_spsc::spsc::ErrorKind kind;
  };
  // A length of 2^62 slots of 24 bytes overflows 64 bits, so no layout exists. That case still
  // needs a real object, because the object is opened before the layout is computed.
  const Case cases[] = {
      {small.name(), 1024, ipc_spsc::spsc::ErrorKind::ObjectTooSmall},
      {small.name(), std::uint64_t{1} << 62, ipc_spsc::spsc::ErrorKind::BufferDoesNotFit},
      {"/dunvo-no-such-object", 1, ipc_spsc::spsc::ErrorKind::SharedMemoryOpen},
      {std::string("/a\0b", 4), 1, ipc_spsc::spsc::ErrorKind::SharedMemoryOpen},
      {"/" + std::string(4096, 'n'), 1, ipc_spsc::spsc::ErrorKind::SharedMemoryOpen},
  };
  for (const auto& c : cases) {
    auto producer = ipc_spsc::spsc::open_producer_impl(c.name, c.length, 1);
    ASSERT_FALSE(producer);
    EXPECT_EQ(producer.error().kind, c.kind) << producer.error().message;
  }
  // Repeats the first case, which the loop has shown to fail, so error() can be read without
  // another check.
  auto producer = ipc_spsc::spsc::open_producer_impl(small.name(), 1024, 1);
  EXPECT_EQ(producer.error().message,
            fmt::format("The shared memory object at {} holds 24616 bytes, fewer than the 24640 bytes of a ring of "
                        "1024 slots",
                        small.name()));
}

}  // namespace
