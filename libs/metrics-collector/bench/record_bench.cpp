// Cost of recording one counter value on a connected thread: the generation
// check, the queue check and one ring slot. A consumer thread drains the
// ring as the collector would, so values are stored, not dropped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../tests/fake_collector.hpp"
#include "base/log.hpp"
#include "metrics_collector/helper.hpp"

namespace {

using metrics_collector::helper::Counter;

void point_at(const fake_collector::FakeCollector& collector) {
  // Each run reconnects ("Connection established after attempt #N"): keep
  // the output to the figures.
  base::log::set_max_level(base::log::Level::Warn);
  metrics_collector::helper::set_collector_address(
      *metrics_collector::helper::collector_address::CollectorAddress::parse(collector.address()));
}

void BM_CounterIncrease(benchmark::State& state) {
  fake_collector::FakeCollector collector(1 << 16, 64);
  point_at(collector);
  std::atomic<bool> stop{false};
  std::uint64_t drained = 0;
  std::thread consumer;
  {
    auto counter = Counter::register_("bench.counter");
    consumer = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        drained += collector.drain(0).size();
        std::this_thread::yield();
      }
    });
    for (auto _ : state) counter.increase();
  }
  stop = true;
  consumer.join();
  metrics_collector::helper::reset_senders();
  state.counters["stored"] = static_cast<double>(drained);
}
BENCHMARK(BM_CounterIncrease);

// The same call when nobody drains: the ring is full and values are dropped.
void BM_CounterIncreaseRingFull(benchmark::State& state) {
  fake_collector::FakeCollector collector(16, 1);
  point_at(collector);
  auto counter = Counter::register_("bench.full");
  for (int i = 0; i < 16; ++i) counter.increase();
  for (auto _ : state) counter.increase();
  metrics_collector::helper::reset_senders();
}
BENCHMARK(BM_CounterIncreaseRingFull);

}  // namespace
