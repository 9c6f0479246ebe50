// The per-tick work of every node: decoding a heartbeat datagram, writing
// the header and a message into a slot, and one received batch plus the
// timer step of the state machine.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "tandel/rpc.hpp"
#include "tandel/state/node.hpp"

using namespace tandel;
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
  const auto voters = static_cast<base::NodeId>(state.range(0));
  const base::NodeId self = 100;
  auto now = unix_ts::Timestamp::from_millis(1'700'000'000'000);
  auto node = state::node::NodeState::create({}, self, now, 3, 0, {});
  for (base::NodeId v = 1; v <= voters; ++v) {
    node.cluster.add_listener(now, v, 0);
    node.cluster.nodes.at(v).listener = false;
  }
  (void)node.set_leader(now, 1);
  std::vector<rpc::Message> batch;
  for (base::NodeId v = 1; v <= voters; ++v) batch.push_back({node::Node{v, 0, 0, 0, 1, {}, {}}, Rpc::Heartbeat{3}});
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
