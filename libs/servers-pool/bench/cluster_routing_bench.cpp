// What the pool manager asks of the in-house cluster back end on its hot
// path: the routing decision of every take (`use_replica`: the read-only
// statement set, then the writable-statement set) and the idle poll of the
// back end's event source, which every turn of the manager's loop makes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rt/select.hpp"
#include "servers_pool/cluster/cluster.hpp"

namespace {

using namespace servers_pool;
using cluster::Cluster;
using cluster::ReplicaSet;
using cluster::down_receiver::DownReceiver;
using cluster::down_receiver::ServerStatus;
using cluster::pendrel::Pendrel;
using cluster::pendrel::PendrelConfig;
using cluster::pendrel::ReadonlySet;
using server::server_address::ServerAddress;

// A back end built from parts, with the ends the events task would hold.
struct Rig {
  rt::watch::Sender<ServerStatus> status;
  rt::watch::Sender<ReplicaSet> replicas;
  rt::watch::Sender<ReadonlySet> readonly;
  rt::mpsc::Receiver<tandel::cluster::commands::Command> commands;
  Cluster cluster;
};

Rig make_rig(std::size_t readonly_count) {
  const auto primary = *ServerAddress::parse_tcp("127.0.0.1:5432");
  ReadonlySet readonly;
  // Read-only statements are the even identifiers, positive and negative.
  for (std::size_t i = 0; i < readonly_count; ++i) {
    const auto id = static_cast<std::int64_t>(2 * i);
    readonly.insert(i % 2 == 0 ? id : -id);
  }
  auto [status_tx, status_rx] = rt::watch::channel(ServerStatus::up(primary));
  auto [replicas_tx, replicas_rx] = rt::watch::channel(ReplicaSet{*ServerAddress::parse_tcp("127.0.0.2:5432")});
  auto [readonly_tx, readonly_rx] = rt::watch::channel(readonly);
  auto [commands_tx, commands_rx] = rt::mpsc::unbounded<tandel::cluster::commands::Command>();
  Pendrel p(PendrelConfig{}, tandel::cluster::controller::ClusterCtl(std::move(commands_tx)),
            DownReceiver(primary, std::move(status_rx)), std::move(replicas_rx), std::move(readonly_rx),
            std::move(readonly));
  return Rig{std::move(status_tx), std::move(replicas_tx), std::move(readonly_tx), std::move(commands_rx),
             Cluster(std::move(p))};
}

// A statement mix: a quarter unknown (odd ids), the rest read-only, of which
// one in eight was reported writable.
void BM_UseReplicaPendrel(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto rig = make_rig(count);
  std::vector<StatementKind> kinds;
  for (std::size_t i = 0; i < 4096; ++i) {
    const auto id = static_cast<std::int64_t>(2 * ((i * 7919) % count));
    const std::int64_t signed_id = ((i * 7919) % count) % 2 == 0 ? id : -id;
    kinds.push_back(StatementKind::statement(i % 4 == 3 ? signed_id + 1 : signed_id));
    if (i % 8 == 0) rig.cluster.report_writable_statement(signed_id);
  }
  std::size_t i = 0;
  std::size_t to_replica = 0;
  for (auto _ : state) {
    to_replica += rig.cluster.use_replica(kinds[i]) ? 1 : 0;
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(to_replica);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UseReplicaPendrel)->Arg(1'000)->Arg(100'000);

// The manager's loop polls every source each turn; a quiet back end must be
// cheap to ask.
void BM_EventSourceIdlePollPendrel(benchmark::State& state) {
  auto rig = make_rig(1'000);
  auto source = rig.cluster.event_source();
  std::size_t ready = 0;
  for (auto _ : state) {
    rt::detail::WaitNode node;
    ready += source.poll(node).has_value() ? 1 : 0;
    source.disarm(node);
  }
  benchmark::DoNotOptimize(ready);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventSourceIdlePollPendrel);

}  // namespace
