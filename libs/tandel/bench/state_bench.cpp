// The per-tick work of every node: decoding a heartbeat datagram, writing
// the header and a message into a slot, and one received batch plus the
// timer step of the state machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "tandel/rpc.hpp"
#include "tandel/state/node.hpp"
#include "tandel/udp/receiver.hpp"
#include "tandel/udp/sender.hpp"

using namespace tandel;
namespace tb = tandel::base;
using rpc::Rpc;

namespace {

std::vector<std::uint8_t> heartbeat_datagram() {
  std::vector<std::uint8_t> area(64);
  ::base::Cursor c(area);
  (void)rpc::write_header(c, node::Node{1, 10, 10, 1, 1, {}, {}});
  (void)rpc::write_rpc(c, Rpc::Heartbeat{3});
  return area;
}

void BM_DecodeHeartbeatDatagram(benchmark::State& state) {
  const auto bytes = heartbeat_datagram();
  for (auto _ : state) {
    auto d = rpc::decode_datagram(bytes);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeHeartbeatDatagram);

void BM_EncodeHeaderAndAppendEntry(benchmark::State& state) {
  std::array<std::uint8_t, 16384> slot{};
  const node::Node header{1, 10, 10, 1, 1, {5}, {}};
  const Rpc entry = Rpc::AppendEntry{3, 9, 3, 3, logs::ClusterLog::VarelReady{4, 5432, 8080}};
  for (auto _ : state) {
    ::base::Cursor c(slot);
    auto a = rpc::write_header(c, header);
    auto b = rpc::write_rpc(c, entry);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(slot.data());
  }
}
BENCHMARK(BM_EncodeHeaderAndAppendEntry);

// A listener in a cluster of `voters` database nodes: each batch carries the
// leader's heartbeat and one status heartbeat of every other voter, then the
// timer step runs. The clock moves 500 ms per step.
void BM_ListenerStep(benchmark::State& state) {
  const auto voters = static_cast<tb::NodeId>(state.range(0));
  const tb::NodeId self = 100;
  auto now = unix_ts::Timestamp::from_millis(1'700'000'000'000);
  auto node = state::node::NodeState::create({}, self, now, 3, 0, {});
  for (tb::NodeId v = 1; v <= voters; ++v) {
    node.cluster.add_listener(now, v, 0);
    node.cluster.nodes.at(v).listener = false;
  }
  (void)node.set_leader(now, 1);
  std::vector<rpc::Message> batch;
  for (tb::NodeId v = 1; v <= voters; ++v) batch.push_back({node::Node{v, 0, 0, 0, 1, {}, {}}, Rpc::Heartbeat{3}});
  std::vector<Rpc> out;
  out.reserve(64);
  state::node::ChangeList changes;
  for (auto _ : state) {
    now += std::chrono::milliseconds(500);
    node.handle_rpc(now, batch, out, changes);
    node.handle_timer(now, out, changes);
    out.clear();
    changes.clear();
  }
}
BENCHMARK(BM_ListenerStep)->Arg(3)->Arg(7);

}  // namespace

// ---- the sender: 256 queued datagrams, one flush, against 256 sendto ----

namespace {

struct Sink {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  connection::addr::IpSocketAddr addr;
  sockaddr_in sa{};
  Sink() {
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
  }
  ~Sink() {
    ::close(rx);
    ::close(tx);
  }
  // The receiver is never read: its queue fills and the kernel drops the
  // rest, which leaves the send side's cost alone in the figure.
};

void BM_Flush256AppendEntries(benchmark::State& state) {
  Sink sink;
  auto sender = udp::sender::UdpSender::create(256, 16384, sink.addr);
  const node::Node header{1, 10, 10, 1, 1, {}, {}};
  const Rpc entry = Rpc::AppendEntry{3, 9, 3, 3, logs::ClusterLog::VarelReady{4, 5432, 8080}};
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) (void)sender->push(entry);
    (void)sender->prepare(header);
    while (sender->pending() > 0) (void)sender->send_pending(sink.tx);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Flush256AppendEntries);

void BM_Sendto256AppendEntries(benchmark::State& state) {
  Sink sink;
  std::array<std::uint8_t, 16384> slot{};
  const node::Node header{1, 10, 10, 1, 1, {}, {}};
  const Rpc entry = Rpc::AppendEntry{3, 9, 3, 3, logs::ClusterLog::VarelReady{4, 5432, 8080}};
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      ::base::Cursor c(slot);
      (void)rpc::write_header(c, header);
      (void)rpc::write_rpc(c, entry);
      (void)::sendto(sink.tx, slot.data(), c.position(), 0, reinterpret_cast<const sockaddr*>(&sink.sa), sizeof sink.sa);
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Sendto256AppendEntries);

}  // namespace

// ---- the receiver: one pass over 256 waiting datagrams (read, decode, sort) ----

namespace {

void BM_ReceivePass256(benchmark::State& state) {
  Sink sink;
  const int big = 4 << 20;
  ::setsockopt(sink.rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const int flags = ::fcntl(sink.rx, F_GETFL);
  ::fcntl(sink.rx, F_SETFL, flags | O_NONBLOCK);
  udp::receiver::UdpReceiver receiver(256, 16384);
  // Four senders, interleaved, so that the sort has work to do.
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (int i = 0; i < 256; ++i) {
    std::array<std::uint8_t, 512> slot{};
    ::base::Cursor c(slot);
    const node::Node header{static_cast<std::uint64_t>(4 - i % 4), 10, 10, 1, 1, {}, {}};
    (void)rpc::write_header(c, header);
    (void)rpc::write_rpc(c, Rpc::AppendEntry{3, static_cast<std::uint64_t>(i), 3, 3,
                                             logs::ClusterLog::VarelReady{4, 5432, 8080}});
    datagrams.emplace_back(slot.data(), slot.data() + c.position());
  }
  std::size_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& d : datagrams) {
      (void)::sendto(sink.tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sink.sa), sizeof sink.sa);
    }
    state.ResumeTiming();
    auto event = receiver.receive_pass(sink.rx);
    if (event) delivered += event->messages.size();
    benchmark::DoNotOptimize(event);
  }
  if (delivered != static_cast<std::size_t>(state.iterations()) * 256) state.SkipWithError("datagrams lost");
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ReceivePass256);

}  // namespace
