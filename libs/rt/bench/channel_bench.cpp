// Round trips between two tasks over rt channels, the pool's hot path
// (take request on a bounded channel, reply on a oneshot, give-back on an
// unbounded channel).
#include <benchmark/benchmark.h>

#include "rt/rt.hpp"

using rt::Task;

namespace {

// Ping-pong: a request on a bounded channel, the reply on a oneshot.
void BM_TakeReplyRoundTrip(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  auto [tx, rx] = rt::mpsc::channel<rt::oneshot::Sender<int>>(10);
  auto server = runtime.spawn([](rt::mpsc::Receiver<rt::oneshot::Sender<int>> rx) -> Task<void> {
    for (;;) {
      auto req = co_await rx.recv();
      if (!req) co_return;
      (void)req->send(1);
    }
  }(std::move(rx)));
  runtime.block_on([](benchmark::State& state, rt::mpsc::Sender<rt::oneshot::Sender<int>> tx) -> Task<void> {
    for (auto _ : state) {
      auto [otx, orx] = rt::oneshot::channel<int>();
      (void)co_await tx.send(std::move(otx));
      benchmark::DoNotOptimize(co_await orx.recv());
    }
  }(state, std::move(tx)));
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(server)));
}
BENCHMARK(BM_TakeReplyRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

// Ping-pong over two unbounded channels.
void BM_UnboundedPingPong(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  auto [ptx, prx] = rt::mpsc::unbounded<int>();
  auto [qtx, qrx] = rt::mpsc::unbounded<int>();
  auto echo = runtime.spawn([](rt::mpsc::Receiver<int> rx, rt::mpsc::UnboundedSender<int> tx) -> Task<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) co_return;
      (void)tx.send(*v);
    }
  }(std::move(prx), std::move(qtx)));
  runtime.block_on([](benchmark::State& state, rt::mpsc::UnboundedSender<int> tx,
                      rt::mpsc::Receiver<int> rx) -> Task<void> {
    for (auto _ : state) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
  }(state, std::move(ptx), std::move(qrx)));
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(echo)));
}
BENCHMARK(BM_UnboundedPingPong)->Arg(1)->Arg(4)->UseRealTime();

// Streaming: one producer, one consumer, no waiting when items are queued.
void BM_BoundedStream(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(64);
    auto n = state.max_iterations;
    auto producer = rt::spawn([](rt::mpsc::Sender<int> tx, benchmark::IterationCount n) -> Task<void> {
      for (benchmark::IterationCount i = 0; i < n; ++i) (void)co_await tx.send(1);
    }(std::move(tx), n));
    for (auto _ : state) benchmark::DoNotOptimize(co_await rx.recv());
    (void)co_await producer.join();
  }(state));
}
BENCHMARK(BM_BoundedStream)->Arg(1)->Arg(4)->UseRealTime();

// Receiving through select over four channels (the pool manager's shape).
void BM_SelectRecv(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [a, ra] = rt::mpsc::unbounded<int>();
    auto [b, rb] = rt::mpsc::unbounded<int>();
    auto [c, rc] = rt::mpsc::unbounded<int>();
    auto [wtx, wrx] = rt::watch::channel<bool>(false);
    for (auto _ : state) {
      (void)b.send(1);
      benchmark::DoNotOptimize(co_await rt::select(rt::changed(wrx), rt::recv(ra), rt::recv(rb), rt::recv(rc)));
    }
  }(state));
}
BENCHMARK(BM_SelectRecv);

// A receive bounded by rt::timeout when the item is already there.
void BM_TimeoutRecvReady(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    for (auto _ : state) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rt::timeout(std::chrono::seconds(1), rx.recv()));
    }
  }(state));
}
BENCHMARK(BM_TimeoutRecvReady);

}  // namespace

namespace {
// The same with the time limit on the source itself.
void BM_TimeoutSourceReady(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    for (auto _ : state) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rt::timeout(std::chrono::seconds(1), rt::recv(rx)));
    }
  }(state));
}
BENCHMARK(BM_TimeoutSourceReady);
}  // namespace
