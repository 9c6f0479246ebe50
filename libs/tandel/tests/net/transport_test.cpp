// The transport over a real group: batches the system can only partly take
// (a slow qdisc and a small send buffer give EAGAIN and short counts) still
// arrive whole and in order.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/co_assert.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tandel/testing/netns.hpp"
#include "tandel/udp/transport.hpp"

using namespace tandel;
using tandel::testing::sh;
namespace addr = connection::addr;
using namespace std::chrono_literals;

namespace {

// Reads datagrams in arrival order until `count` arrived or 30 s passed;
// the term each heartbeat carries.
rt::Task<std::vector<std::uint64_t>> read_terms(udp::socket::UdpSocket* socket, std::size_t count) {
  std::vector<std::uint64_t> terms;
  std::vector<std::uint8_t> buf(65536);
  const auto deadline = rt::Clock::now() + 30s;
  while (terms.size() < count && rt::Clock::now() < deadline) {
    auto ready = co_await rt::timeout_at(deadline, socket->readable());
    if (!ready || !*ready) break;
    for (;;) {
      const ssize_t n = ::recv(socket->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      auto d = rpc::decode_datagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!d) continue;
      if (auto* m = std::get_if<rpc::Message>(&*d)) terms.push_back(m->rpc.term());
    }
  }
  co_return terms;
}

struct Sent {
  std::vector<std::uint64_t> arrived;
  int would_block = 0;
};

rt::Task<Sent> send_batch(udp::config::Config config, std::size_t count) {
  Sent out;
  auto t = config.init();
  if (!t) {
    ADD_FAILURE() << t.error().message << ": " << (t.error().source ? t.error().source->message : "");
    co_return out;
  }
  auto reader = rt::spawn(read_terms(&t->receive_socket, count));
  for (std::size_t i = 1; i <= count; ++i) {
    if (!t->sender->push(rpc::Rpc::Heartbeat{i})) ADD_FAILURE() << "push " << i;
  }
  // A header of about 1 KiB: the batch outruns the qdisc's burst.
  node::Node header{1, 0, 0, 0, 0, {}, {}};
  for (std::uint64_t id = 1; id <= 120; ++id) header.missing.add(id);
  if (!t->sender->prepare(header)) ADD_FAILURE() << "header";
  for (;;) {
    auto progress = t->sender->send_pending(t->send_socket.fd());
    if (!progress) {
      ADD_FAILURE() << progress.error().message;
      break;
    }
    if (*progress == udp::sender::UdpSender::Progress::Done) break;
    ++out.would_block;
    if (!co_await t->send_socket.writable()) break;
  }
  auto arrived = co_await reader.join();
  if (arrived) out.arrived = std::move(*arrived);
  co_return out;
}

}  // namespace

TEST(Transport, ABatchTheSystemTakesInPiecesArrivesWholeAndInOrder) {
  ASSERT_TRUE(sh("ip link add t0 type veth peer name t1 && ip addr add 10.3.0.1/24 dev t0 && ip link set t0 up && "
                 "ip link set t1 up && tc qdisc add dev t0 root tbf rate 8mbit burst 16kb latency 2s"));
  udp::config::Config config;
  config.socket.group = addr::IpSocketAddr::v4({239, 7, 7, 7}, 9999);
  config.socket.interface = "t0";
  config.socket.send_buffer_size = 32768;
  // The reader may lag on a loaded machine: the receive side holds it all.
  config.socket.recv_buffer_size = 4 << 20;
  rt::Runtime runtime(2);
  const auto sent = runtime.block_on(send_batch(config, 256));
  EXPECT_GT(sent.would_block, 0);  // the send buffer filled up at least once
  std::vector<std::uint64_t> expected(256);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(sent.arrived, expected);
}
