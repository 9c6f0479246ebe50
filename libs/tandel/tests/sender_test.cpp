// The sender's slots and batches over a real UDP socket pair on the loopback
// address (unicast: no multicast group is needed to check what leaves).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/testing/log_capture.hpp"
#include "tandel/udp/sender.hpp"

using namespace tandel;
namespace tb = tandel::base;
using rpc::Rpc;
using udp::sender::UdpSender;
using udp::sender::UdpSenderErrorKind;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A receiving socket on 127.0.0.1 with a bounded wait, and its address.
struct Receiver {
  Fd sock{::socket(AF_INET, SOCK_DGRAM, 0)};
  connection::addr::IpSocketAddr addr;
  explicit Receiver(int rcvbuf = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (rcvbuf > 0) ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&a), &len);
    timeval tv{10, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    addr = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port));
  }
  // The next datagram, decoded; fails the test after the wait.
  rpc::Datagram next() {
    std::vector<std::uint8_t> buf(1 << 17);
    const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    EXPECT_GT(n, 0) << "no datagram";
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    auto d = rpc::decode_datagram(buf);
    EXPECT_TRUE(d.has_value());
    return d ? *d : rpc::Datagram(rpc::SystemMessage{});
  }
  tb::Term next_term() {
    auto d = next();
    const auto* m = std::get_if<rpc::Message>(&d);
    return m ? m->rpc.term() : 0;
  }
};

int sending_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  return fd;
}

node::Node header(tb::NodeId id) { return node::Node{id, 1, 1, 1, 0, {}, {}}; }

// Flushes, waiting for room with poll-free retries bounded by the test.
void flush(UdpSender& s, int fd, const node::Node& h) {
  ASSERT_TRUE(s.prepare(h).has_value());
  for (int i = 0; i < 100000; ++i) {
    auto r = s.send_pending(fd);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    if (*r == UdpSender::Progress::Done) return;
    ::usleep(100);
  }
  FAIL() << "the socket never took the queue";
}

}  // namespace

TEST(UdpSender, SlotOrderAcrossFlushes) {
  Receiver rx;
  Fd tx(sending_socket());
  auto s = UdpSender::create(4, 256, rx.addr);
  for (tb::Term t : {1, 2, 3}) ASSERT_EQ(s->push(Rpc::Heartbeat{t}), std::optional<std::size_t>(8).value());
  flush(*s, tx.fd, header(5));
  EXPECT_EQ(rx.next_term(), 1u);
  EXPECT_EQ(rx.next_term(), 2u);
  EXPECT_EQ(rx.next_term(), 3u);
  // D and E go below the sent run, from the top down: they leave as E, D.
  ASSERT_TRUE(s->push(Rpc::Heartbeat{4}).has_value());
  ASSERT_TRUE(s->push(Rpc::Heartbeat{5}).has_value());
  flush(*s, tx.fd, header(5));
  EXPECT_EQ(rx.next_term(), 5u);
  EXPECT_EQ(rx.next_term(), 4u);
  EXPECT_EQ(s->pending(), 0u);
}

TEST(UdpSender, ReplicationDatagramsCarryTheFlushHeaderSystemOnesDoNot) {
  Receiver rx;
  Fd tx(sending_socket());
  auto s = UdpSender::create(4, 256, rx.addr);
  ASSERT_TRUE(s->push(Rpc::PreVote{9}).has_value());
  ASSERT_EQ(s->push_system(rpc::SystemMessage::Hello{}), std::optional<std::size_t>(4).value());
  flush(*s, tx.fd, header(42));
  auto first = rx.next();
  ASSERT_TRUE(std::holds_alternative<rpc::Message>(first));
  EXPECT_EQ(std::get<rpc::Message>(first).header, header(42));
  auto second = rx.next();
  ASSERT_TRUE(std::holds_alternative<rpc::SystemMessage>(second));
}

TEST(UdpSender, FullQueueAndOversizedMessagesChangeNothing) {
  Receiver rx;
  auto s = UdpSender::create(2, 64, rx.addr);
  ASSERT_TRUE(s->push(Rpc::Heartbeat{1}).has_value());
  ASSERT_TRUE(s->push(Rpc::Heartbeat{2}).has_value());
  auto full = s->push(Rpc::Heartbeat{3});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "udp send buffer is full");
  EXPECT_EQ(s->pending(), 2u);

  auto small = UdpSender::create(2, 64, rx.addr);
  auto big = small->push(Rpc::AppendEntry{1, 0, 0, 1, logs::ClusterLog::UpdateConfiguration{}});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, UdpSenderErrorKind::RpcSerialization);
  EXPECT_EQ(small->pending(), 0u);
  ::base::testing::LogCapture log;
  small->push_back(Rpc::AppendEntry{1, 0, 0, 1, logs::ClusterLog::UpdateConfiguration{}});
  EXPECT_EQ(log.messages(::base::log::Level::Error, "tandel::udp::sender"),
            std::vector<std::string>{"rpc is dropped!: error while rpc serialization"});
}

TEST(UdpSender, ADatagramTooLongForTheSystemIsDroppedNotLeftFirst) {
  Receiver rx(1 << 20);
  Fd tx(sending_socket());
  // A header with 9000 missing members: over 72 KB, beyond any UDP datagram.
  auto s = UdpSender::create(4, 80000, rx.addr);
  node::Node huge = header(1);
  for (tb::NodeId id = 100; id < 9100; ++id) huge.missing.add(id);
  ASSERT_TRUE(s->push(Rpc::Heartbeat{1}).has_value());
  ::base::testing::LogCapture log;
  flush(*s, tx.fd, huge);
  EXPECT_EQ(s->pending(), 0u);
  EXPECT_EQ(log.messages(::base::log::Level::Error, "tandel::udp::sender").size(), 1u);
  // The queue is free again for the next flush.
  ASSERT_TRUE(s->push(Rpc::Heartbeat{2}).has_value());
  flush(*s, tx.fd, header(1));
  EXPECT_EQ(rx.next_term(), 2u);
}

// Well within the loopback receive buffer, so none is lost.
TEST(UdpSender, ManyDatagramsInOrder) {
  Receiver rx(4 << 20);
  Fd tx(sending_socket());
  auto s = UdpSender::create(256, 128, rx.addr);
  for (tb::Term t = 1; t <= 100; ++t) ASSERT_TRUE(s->push(Rpc::Heartbeat{t}).has_value());
  flush(*s, tx.fd, header(3));
  for (tb::Term t = 1; t <= 100; ++t) ASSERT_EQ(rx.next_term(), t);
}
