// Receive passes over a real datagram socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/log_capture.hpp"
#include "tandel/udp/receiver.hpp"

using namespace tandel;
namespace tb = tandel::base;
using rpc::Rpc;
using udp::receiver::UdpReceiver;

namespace {

// A Unix datagram pair: delivery is complete when the send returns, so a
// pass sees exactly what was sent, and the receive calls behave as on UDP.
struct Pair {
  int rx = -1;
  int tx = -1;
  // Only rx is made non-blocking, so a receive on a drained socket returns at once instead of
  // hanging a test. If socketpair fails, both ends stay -1 and the first send fails its ASSERT.
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) == 0) {
      rx = fds[0];
      tx = fds[1];
      ::fcntl(rx, F_SETFL, ::fcntl(rx, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Pair() {
    ::close(rx);
    ::close(tx);
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(tx, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
};

// Encodes a header and an RPC back to back into a 256-byte area, then cuts the area to the
// cursor's position so that no unused zeros are sent.
std::vector<std::uint8_t> datagram(tb::NodeId id, tb::LogIndex commit, const Rpc& r) {
  std::vector<std::uint8_t> area(256);
  ::base::Cursor c(area);
  (void)rpc::write_header(c, node::Node{id, commit, 0, 0, 0, {}, {}});
  (void)rpc::write_rpc(c, r);
  area.resize(c.position());
  return area;
}

}  // namespace

// Sender 7 is sent first and with the lowest commit index, 1, yet must come out last: the sender
// id outranks the rest. Sender 3's heartbeats go in as 4, 2 and come out as 2, 4, ahead of its
// PreVote.
TEST(UdpReceiver, SortsBySenderThenMessageAndDropsWhatDoesNotDecode) {
  Pair p;
  UdpReceiver r(16, 1024);
  ::base::testing::LogCapture log;
  p.send(datagram(7, 1, Rpc::Heartbeat{2}));
  p.send({0x05, 0x00});  // neither a header nor a system message
  p.send(datagram(3, 4, Rpc::Heartbeat{2}));
  p.send(datagram(3, 2, Rpc::Heartbeat{2}));
  p.send(datagram(3, 9, Rpc::PreVote{1}));
  p.send({0, 0, 0, 0});  // hello
  auto event = r.receive_pass(p.rx);
  ASSERT_TRUE(event.has_value()) << event.error().message;
  ASSERT_EQ(event->messages.size(), 4u);
  EXPECT_EQ(event->messages[0].header.id, 3u);
  EXPECT_EQ(event->messages[0].header.commit_index, 2u);
  EXPECT_EQ(event->messages[1].header.commit_index, 4u);
  EXPECT_TRUE(event->messages[2].rpc.is<Rpc::PreVote>());
  EXPECT_EQ(event->messages[3].header.id, 7u);
  // Six datagrams went in: four messages, one system message kept in its own list, and one dropped
  // with an error line.
  ASSERT_EQ(event->system.size(), 1u);
  const auto errors = log.messages(::base::log::Level::Error, "tandel::udp::receiver");
  ASSERT_EQ(errors.size(), 1u);
  // A search that starts at position 0 matches there or nowhere, so this checks a prefix and
  // leaves the wording of the cause open.
  EXPECT_EQ(errors[0].rfind("udp deserialization error: error while header deserialization\nCaused by:\n  -> ", 0), 0u)
      << errors[0];
}

TEST(UdpReceiver, AnEmptyPassIsATick) {
  Pair p;
  UdpReceiver r(4, 256);
  auto event = r.receive_pass(p.rx);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->messages.empty());
  EXPECT_TRUE(event->system.empty());
}

TEST(UdpReceiver, ACutDatagramIsDroppedWithItsSize) {
  Pair p;
  UdpReceiver r(4, 64);
  ::base::testing::LogCapture log;
  auto big = datagram(3, 1, Rpc::AppendEntry{1, 0, 0, 1, logs::ClusterLog::UpdateConfiguration{}});
  // Guards the premise: if the encoding shrank to 64 bytes or less, nothing would be cut and the
  // checks below would prove nothing.
  ASSERT_GT(big.size(), 64u);
  p.send(big);
  p.send(datagram(3, 1, Rpc::Heartbeat{1}));
  auto event = r.receive_pass(p.rx);
  ASSERT_TRUE(event.has_value());
  ASSERT_EQ(event->messages.size(), 1u);
  EXPECT_TRUE(event->messages[0].rpc.is<Rpc::Heartbeat>());
  EXPECT_TRUE(log.contains(fmt::format("datagram of {} bytes is longer than max-log-size 64: dropped", big.size())));
}

TEST(UdpReceiver, APassTakesAtMostItsSlots) {
  Pair p;
  UdpReceiver r(2, 128);
  for (tb::Term t = 1; t <= 3; ++t) p.send(datagram(1, t, Rpc::Heartbeat{t}));
  auto first = r.receive_pass(p.rx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->messages.size(), 2u);
  // The first pass filled its two slots with terms 1 and 2. Term 3 stayed queued in the socket and
  // is picked up here, not lost.
  auto second = r.receive_pass(p.rx);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->messages.size(), 1u);
  EXPECT_EQ(second->messages[0].rpc.term(), 3u);
}
