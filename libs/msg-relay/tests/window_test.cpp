// The window over a chunk: room for reads, compaction, pulls and flushes,
// against real socket pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/testing/log_capture.hpp"
#include "harness.hpp"
#include "msg_relay/inner.hpp"
#include "msg_relay/relay.hpp"

namespace msg_relay::test {
namespace {

using base::log::Level;
using inner::ErrorKind;
using inner::Inner;

struct Room {
  std::size_t capacity, write;
  bool min_read;
  std::size_t requested;
  std::optional<std::size_t> limit;
  // Expected: the logged target and the error (none: success).
  std::size_t target;
  std::optional<ErrorKind> error;
};

TEST(Window, PreparingRoomForAReadFollowsTheMinimumReadSizeAndTheLimit) {
  const Room cases[] = {
      // A flagged window asks for 1024 free bytes even for one.
      {4096, 0, true, 1, std::nullopt, 1024, std::nullopt},
      // ... unless a limit says less.
      {4096, 0, true, 1, 5, 5, std::nullopt},
      // Without the flag the request is the target.
      {4096, 4000, false, 10, std::nullopt, 10, std::nullopt},
      // A request above the chunk.
      {4096, 0, true, 5000, std::nullopt, 5000, ErrorKind::BufferTooSmall},
      // The minimum read is capped at a chunk smaller than it.
      {512, 0, true, 1, std::nullopt, 512, std::nullopt},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    std::vector<std::uint8_t> chunk(c.capacity);
    Inner in(chunk);
    in.set_use_min_read_size(c.min_read);
    if (c.write > 0) {
      ASSERT_TRUE(in.init(std::span(chunk).first(c.write)));
    }
    const auto result = in.prepare_writable(c.requested, c.limit);
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " requested " << c.requested);
    EXPECT_EQ(log.messages(Level::Debug, "msg_relay::inner"),
              std::vector<std::string>{"Preparing space for " + std::to_string(c.target) + " bytes"});
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(Window, TooLittleRoomEvenAfterCompactionAndTheWarningBelowTheMinimumRead) {
  std::vector<std::uint8_t> chunk(4096);
  Inner in(chunk);
  ASSERT_TRUE(in.init(chunk));  // full: nothing written out, nothing to reclaim
  auto refused = in.prepare_writable(10, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotEnoughSpace);
  EXPECT_EQ(refused.error().message, "Buffer is big enough (4096), but only 0 bytes available, while requested 10");

  EXPECT_EQ(inner::buffer_too_small(4096, 5000).message,
            "Buffer is too small: its size is 4096, but 5000 bytes have been requested)");
  EXPECT_EQ(inner::reading(5, base::early_eof()).debug(), "Reading { length: 5, source: \"early eof\" }");
  EXPECT_EQ(inner::uninitialized().description(), "Error :: Uninitialized");
}

// A window whose first `flushed` bytes went out to a peer, with `readable`
// bytes received after them: the state compaction works on.
struct Flushed {
  asio::io_context io;
  std::pair<Connection, Connection> pair = socket_pair(io);
  std::vector<std::uint8_t> chunk;
  Relay window;

  Flushed(std::size_t capacity, std::size_t flushed, std::size_t readable)
      : chunk(capacity), window(chunk) {
    Bytes seed(flushed + readable);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(window.init(seed));
    window.inner().advance_processed(flushed);
    EXPECT_TRUE(run(io, window.flush(pair.first, false)));
  }
};

TEST(Window, CompactionMovesOnlyTheRetainedBytesAndWarnsWhenLessThanAMinimumReadIsFree) {
  base::testing::LogCapture log;
  Flushed f(4096, 3500, 100);  // 496 free at the tail, 3996 after compaction
  auto& in = f.window.inner();
  ASSERT_TRUE(in.prepare_writable(10, std::nullopt));  // wants 1024 at the tail: compacts
  EXPECT_EQ(in.flushed_position(), 0u);
  EXPECT_EQ(in.read_position(), 0u);
  EXPECT_EQ(in.write_position(), 100u);
  EXPECT_EQ(in.readable()[0], static_cast<std::uint8_t>(3500 % 256));
  EXPECT_TRUE(log.messages(Level::Warn, "msg_relay::inner").empty());

  Flushed g(4096, 200, 3500);  // 396 free at the tail, 596 after compaction
  ASSERT_TRUE(g.window.inner().prepare_writable(10, std::nullopt));
  EXPECT_EQ(log.messages(Level::Warn, "msg_relay::inner"),
            std::vector<std::string>{
                "Only 596 are available, which is enough for the request (10), but less then MIN_READ_SIZE (1024)"});
  EXPECT_EQ(g.window.inner().write_position(), 3500u);
}

TEST(Window, APullAlreadySatisfiedDoesNotTouchTheStream) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  ASSERT_TRUE(window.init(text_bytes("hello")));
  { auto gone = std::move(peer); }  // a read now would report the end of the stream
  auto pulled = run(io, window.inner().pull(ours, 3, std::nullopt));
  ASSERT_TRUE(pulled);
  EXPECT_EQ(*pulled, 5u);
}

TEST(Window, AHeaderSplitOverReadsIsAssembled) {
  base::testing::LogCapture log(Level::Debug);
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  auto writer = [](Connection& peer, const Relay& window) -> asio::awaitable<bool> {
    Bytes first{'Q', 0};
    Bytes second{0, 0, 4};
    co_await send(peer, first);
    // The second piece goes out once the first has been read on its own.
    while (window.inner().write_position() < 2) co_await asio::post(asio::use_awaitable);
    co_return co_await send(peer, second);
  };
  auto reader = [](Relay& window, Connection& ours) -> asio::awaitable<std::string> {
    auto header = co_await window.header(ours, 5);
    if (!header) co_return header.error().message;
    const auto v = header->view();
    co_return std::string(v.begin(), v.end());
  };
  auto [sent, header] = run_both(io, writer(peer, window), reader(window, ours));
  EXPECT_TRUE(sent);
  EXPECT_EQ(header, std::string("Q\0\0\0\4", 5));
  EXPECT_EQ(log.messages(Level::Debug, "msg_relay::inner"),
            (std::vector<std::string>{"Preparing space for 1024 bytes", "Going to pull at least 5 bytes",
                                      "Pulled 2 bytes", "Preparing space for 1024 bytes",
                                      "Going to pull at least 3 bytes", "Pulled 3 bytes"}));
}

TEST(Window, AStreamClosedInsideAHeaderIsAnEarlyEndOfTheHeader) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  ASSERT_TRUE(run(io, send(peer, {'Q', 0, 0})));
  { auto gone = std::move(peer); }
  auto header = run(io, window.header(ours, 5));
  ASSERT_FALSE(header);
  const Error& e = header.error();
  EXPECT_EQ(e.kind, msg_relay::ErrorKind::HeaderError);
  EXPECT_EQ(e.description(), "Error :: HeaderError");
  EXPECT_EQ(e.message, "Error while processing header");
  ASSERT_TRUE(e.window);
  EXPECT_EQ(e.window->kind, ErrorKind::Reading);
  EXPECT_EQ(e.window->length, 5u);
  EXPECT_EQ(e.window->io->kind, base::IoKind::UnexpectedEof);
  EXPECT_TRUE(e.is_read_failure());
  EXPECT_EQ(base::chain_form(e), "Error while processing header\nCaused by:\n  -> Reading error (length = 5)\n  -> early eof");
  // What arrived stays in the window.
  EXPECT_EQ(window.inner().readable_len(), 3u);
}

// A header read at once: whole when the stream holds it, none (nothing
// lost) while it does not, and a failure the read at once met is reported
// by the awaited fetch that follows, as its own read would have: the end of
// the stream, or a reset that a later read would only see as an end.
TEST(Window, AHeaderReadAtOnceAndTheFailureItMeets) {
  asio::io_context io;
  {
    auto [ours, peer] = socket_pair(io);
    std::vector<std::uint8_t> chunk(4096);
    Relay window(chunk);
    EXPECT_FALSE(window.header_now(ours, 5));
    ASSERT_TRUE(run(io, send(peer, {'Z', 0, 0, 0, 5, 'I'})));
    auto header = window.header_now(ours, 5);
    ASSERT_TRUE(header);
    EXPECT_EQ(Bytes(header->view().begin(), header->view().end()), (Bytes{'Z', 0, 0, 0, 5}));
    EXPECT_EQ(window.inner().readable_len(), 6u);
  }
  struct Case {
    const char* name;
    bool unread_by_peer;  // the peer closes with our bytes unread: a reset
    const char* cause;
  };
  for (const Case& c : {Case{"end", false, "early eof"}, Case{"reset", true, "Connection reset by peer (os error 104)"}}) {
    SCOPED_TRACE(c.name);
    auto [ours, peer] = socket_pair(io);
    std::vector<std::uint8_t> chunk(4096);
    Relay window(chunk);
    ASSERT_TRUE(run(io, send(peer, {'Q', 0, 0})));
    if (c.unread_by_peer) ASSERT_TRUE(run(io, send(ours, {'x'})));
    { auto gone = std::move(peer); }
    EXPECT_FALSE(window.header_now(ours, 5));  // takes the 3 bytes
    EXPECT_FALSE(window.header_now(ours, 5));  // meets the failure
    auto header = run(io, window.header(ours, 5));
    ASSERT_FALSE(header);
    EXPECT_TRUE(header.error().is_read_failure());
    EXPECT_EQ(base::chain_form(header.error()).substr(base::chain_form(header.error()).rfind("-> ") + 3), c.cause);
    EXPECT_EQ(window.inner().readable_len(), 3u);
  }
}

TEST(Window, FlushingWritesOnlyProcessedBytesAndDropsUnprocessedOnRequest) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  // Nothing processed: nothing is written, not even to a closed peer.
  {
    auto [a, b] = socket_pair(io);
    { auto gone = std::move(b); }
    EXPECT_TRUE(run(io, window.flush(a, false)));
  }
  ASSERT_TRUE(window.init(text_bytes("abcdef")));
  window.inner().advance_processed(2);
  ASSERT_TRUE(run(io, window.flush(ours, false)));
  EXPECT_EQ(window.inner().readable_len(), 4u);
  window.inner().advance_processed(1);
  ASSERT_TRUE(run(io, window.flush(ours, true)));  // "c" goes, "def" is dropped
  EXPECT_EQ(window.inner().readable_len(), 0u);
  { auto gone = std::move(ours); }
  EXPECT_EQ(run(io, read_to_end(peer)), text_bytes("abc"));
}

TEST(Window, AFailedWriteIsAWritingErrorAndLeavesTheWindowAsItWas) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  { auto gone = std::move(peer); }
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  ASSERT_TRUE(window.init(text_bytes("abcdef")));
  window.inner().advance_processed(6);
  auto flushed = run(io, window.flush(ours, false));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, msg_relay::ErrorKind::FlushingError);
  EXPECT_TRUE(flushed.error().is_write_failure());
  EXPECT_EQ(flushed.error().window->length, 6u);
  EXPECT_EQ(window.inner().flushed_position(), 0u);
  EXPECT_EQ(window.inner().sent(), 0u);
  EXPECT_FALSE(ours.usable());
}

TEST(Window, TheCopyHoldsEverythingFlushedUntilItWouldOutgrowTheWindow) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(16);
  Relay window(chunk);
  CopyBuffer copy = Bytes{};
  ASSERT_TRUE(window.init(text_bytes("0123456789")));
  window.inner().advance_processed(10);
  ASSERT_TRUE(run(io, window.flush_with_copy(ours, false, &copy)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, text_bytes("0123456789"));
  window.inner().readjust();
  ASSERT_TRUE(window.init(text_bytes("abcdefgh")));
  window.inner().advance_processed(8);
  ASSERT_TRUE(run(io, window.flush_with_copy(ours, false, &copy)));
  // 18 bytes could never be sent again through a 16-byte window.
  EXPECT_FALSE(copy);
  EXPECT_EQ(window.inner().sent(), 18u);
}

asio::awaitable<Bytes> read_n(Connection& from, std::size_t n) {
  Bytes out(n);
  auto [ec, got] = co_await asio::async_read(from, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

// A flush done at once counts and copies as an awaited one; one the socket
// cannot take whole changes nothing in the window or the copy, and the
// awaited flush after it sends the rest and copies the batch once.
TEST(Window, AFlushDoneAtOnceCountsAndCopiesLikeAWaitedOne) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  Bytes big(4 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 253);
  std::vector<std::uint8_t> chunk(big.size());
  Relay window(chunk);
  CopyBuffer copy = Bytes{};

  ASSERT_TRUE(window.init(text_bytes("abcdef")));
  window.inner().advance_processed(4);
  ASSERT_TRUE(window.flush_now(ours, true, &copy));  // "ef" is dropped
  EXPECT_EQ(*copy, text_bytes("abcd"));
  EXPECT_EQ(window.inner().sent(), 4u);
  EXPECT_EQ(window.inner().to_flush_len(), 0u);
  EXPECT_EQ(window.inner().readable_len(), 0u);
  EXPECT_EQ(run(io, read_n(peer, 4)), text_bytes("abcd"));

  window.inner().readjust();
  copy = Bytes{};
  ASSERT_TRUE(window.init(big));
  window.inner().advance_processed(big.size());
  ASSERT_FALSE(window.flush_now(ours, false, &copy));
  EXPECT_TRUE(copy->empty());
  EXPECT_EQ(window.inner().to_flush_len(), big.size());
  auto [read, flushed] = run_both(io, read_n(peer, big.size()), [&]() -> asio::awaitable<bool> {
    co_return (co_await window.flush_with_copy(ours, false, &copy)).has_value();
  }());
  EXPECT_TRUE(flushed);
  EXPECT_EQ(read, big);
  EXPECT_EQ(*copy, big);
  EXPECT_EQ(window.inner().sent(), 4u + big.size());
  EXPECT_TRUE(ours.usable());
}

TEST(Window, InitSeedsBytesThatMustFit) {
  std::vector<std::uint8_t> chunk(8);
  Relay window(chunk);
  ASSERT_TRUE(window.init(text_bytes("abc")));
  EXPECT_EQ(window.inner().readable_len(), 3u);
  auto refused = window.init(Bytes(9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::BufferTooSmall);
}

// Runs `task` until it ends, leaving other work where it stands: a
// readiness wait that lost to a deadline stays queued on its socket.
template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  auto keep = [](asio::awaitable<T> task, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(task));
  };
  asio::co_spawn(io, keep(std::move(task), result), asio::detached);
  io.restart();
  while (!result && io.run_one() != 0) {
  }
  if (!result) throw std::runtime_error("the task never ended");
  return std::move(*result);
}

// Under a read limit, a read inside a message ends when the peer's bytes
// stop for longer than the limit, and what came stays in the window. The
// wait for a header's first byte, which is the wait for the peer's next
// message, has no limit.
TEST(Window, AReadLimitBoundsOnlyTheWaitsInsideAMessage) {
  using namespace std::chrono_literals;
  asio::io_context io;
  struct Case {
    const char* name;
    Bytes sent;
    bool in_header;
  };
  for (const Case& c : {Case{"inside a header", {'Q', 0}, true}, Case{"inside a body", {'Q', 0, 0, 0, 104, 's'}, false}}) {
    SCOPED_TRACE(c.name);
    auto [ours, peer] = socket_pair(io);
    std::vector<std::uint8_t> chunk(4096);
    Relay window(chunk);
    window.inner().set_read_limit(20ms);
    ASSERT_TRUE(run(io, send(peer, c.sent)));
    std::optional<inner::Error> failure;
    if (c.in_header) {
      auto header = run_task(io, window.header(ours, 5));
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error().kind, msg_relay::ErrorKind::HeaderError);
      failure = *header.error().window;
    } else {
      ASSERT_TRUE(run(io, window.header(ours, 5)));
      auto pulled = run_task(io, window.inner().pull(ours, 105, std::nullopt));
      ASSERT_FALSE(pulled);
      failure = pulled.error();
    }
    EXPECT_EQ(failure->kind, ErrorKind::Reading);
    ASSERT_TRUE(failure->io);
    EXPECT_EQ(failure->io->kind, base::IoKind::TimedOut);
    EXPECT_EQ(failure->io->message, "no bytes came within 20ms");
    EXPECT_EQ(window.inner().readable_len(), c.sent.size());
  }

  auto [ours, peer] = socket_pair(io);
  std::vector<std::uint8_t> chunk(4096);
  Relay window(chunk);
  window.inner().set_read_limit(1ms);
  auto late = [](Connection& to) -> asio::awaitable<bool> {
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    const Bytes sync{'S', 0, 0, 0, 4};
    co_return co_await send(to, sync);
  };
  auto [header, sent] = run_both(io, window.header(ours, 5), late(peer));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(header);
}

}  // namespace
}  // namespace msg_relay::test
