// Round trips between tasks over rt channels and notifications, the pool's
// hot path (take request on a bounded channel, reply on a oneshot,
// give-back on an unbounded channel), and the cost of time limits.
//
// Benchmarks named with `workers` run their two tasks on one worker (1) or
// on two workers (2: every wake-up crosses threads).
// allocs/op counts heap allocations on every thread per operation (malloc is
// interposed: operator new, Asio's handlers and the coroutine frame cache all
// come from it). frames/op counts coroutine frames handed out by the frame
// cache on the driving task's thread (nested frames cost no heap allocation
// once cached, but still cost their set-up and tear-down).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "asio_impl/frame_cache.hpp"
#include "base/bench/process_allocations.hpp"
#include "rt/rt.hpp"

using rt::Task;

namespace {

std::size_t frames_now() {
  auto c = asio_impl::frames::thread_counters();
  return c.heap_allocations + c.reuses;
}

// Counts allocations and frames from construction to report().
struct OpCounter {
  std::size_t allocs = base::bench::process_allocations();
  std::size_t frames = frames_now();
  void report(benchmark::State& state, double ops_per_iteration = 1) {
    const double ops = static_cast<double>(state.iterations()) * ops_per_iteration;
    state.counters["allocs/op"] = static_cast<double>(base::bench::process_allocations() - allocs) / ops;
    state.counters["frames/op"] = static_cast<double>(frames_now() - frames) / ops;
  }
};

constexpr int kWarmUp = 1000;

// Sends back every item it receives, until the senders are gone.
Task<void> echo_each(rt::mpsc::Receiver<int> rx, rt::mpsc::UnboundedSender<int> tx) {
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) co_return;
    (void)tx.send(*v);
  }
}

Task<void> take_reply_once(rt::mpsc::Sender<rt::oneshot::Sender<int>>& tx) {
  auto [otx, orx] = rt::oneshot::channel<int>();
  (void)co_await tx.send(std::move(otx));
  benchmark::DoNotOptimize(co_await orx.recv());
}

Task<void> oneshot_once(rt::mpsc::UnboundedSender<rt::oneshot::Sender<int>>& tx,
                        std::optional<rt::oneshot::Sender<int>>& otx, rt::oneshot::Receiver<int>& orx) {
  // The server may still hold its used sender for a moment: then the slot
  // cannot be renewed yet and a new one is made, as a requester does.
  if (!otx) otx = orx.renew();
  if (!otx) {
    auto [fresh_tx, fresh_rx] = rt::oneshot::channel<int>();
    otx.emplace(std::move(fresh_tx));
    orx = std::move(fresh_rx);
  }
  (void)tx.send(std::move(*otx));
  otx.reset();
  benchmark::DoNotOptimize(co_await orx.recv());
}

// Ping-pong: a request on a bounded channel, the reply on a oneshot made
// per request.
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
    for (int i = 0; i < kWarmUp; ++i) co_await take_reply_once(tx);
    OpCounter count;
    for (auto _ : state) co_await take_reply_once(tx);
    count.report(state);
  }(state, std::move(tx)));
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(server)));
}
BENCHMARK(BM_TakeReplyRoundTrip)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime();

// mpsc ping-pong: a send and a receive each way per iteration, over a
// bounded request channel and an unbounded reply channel.
void BM_MpscPingPong(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  auto [ptx, prx] = rt::mpsc::channel<int>(16);
  auto [qtx, qrx] = rt::mpsc::unbounded<int>();
  auto echo = runtime.spawn(echo_each(std::move(prx), std::move(qtx)));
  runtime.block_on([](benchmark::State& state, rt::mpsc::Sender<int> tx, rt::mpsc::Receiver<int> rx) -> Task<void> {
    for (int i = 0; i < kWarmUp; ++i) {
      (void)co_await tx.send(1);
      (void)co_await rx.recv();
    }
    OpCounter count;
    for (auto _ : state) {
      (void)co_await tx.send(1);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
    count.report(state);
  }(state, std::move(ptx), std::move(qrx)));
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(echo)));
}
BENCHMARK(BM_MpscPingPong)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime();

// A request on an unbounded channel answered on a oneshot that the
// requester renews (reuses) for every request, as the pool's takes do.
void BM_OneshotRoundTrip(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  auto [tx, rx] = rt::mpsc::unbounded<rt::oneshot::Sender<int>>();
  auto server = runtime.spawn([](rt::mpsc::Receiver<rt::oneshot::Sender<int>> rx) -> Task<void> {
    for (;;) {
      auto req = co_await rx.recv();
      if (!req) co_return;
      (void)req->send(1);
    }
  }(std::move(rx)));
  runtime.block_on([](benchmark::State& state, rt::mpsc::UnboundedSender<rt::oneshot::Sender<int>> tx) -> Task<void> {
    auto [first_tx, orx] = rt::oneshot::channel<int>();
    std::optional<rt::oneshot::Sender<int>> otx(std::move(first_tx));
    for (int i = 0; i < kWarmUp; ++i) co_await oneshot_once(tx, otx, orx);
    OpCounter count;
    for (auto _ : state) co_await oneshot_once(tx, otx, orx);
    count.report(state);
  }(state, std::move(tx)));
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(server)));
}
BENCHMARK(BM_OneshotRoundTrip)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime();

// Two tasks waking each other through two Notify objects.
void BM_NotifyPingPong(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  struct Pair {
    rt::Notify ping, pong;
    std::atomic<bool> stop{false};
  };
  auto p = std::make_shared<Pair>();
  auto peer = runtime.spawn([](std::shared_ptr<Pair> p) -> Task<void> {
    for (;;) {
      co_await p->ping.notified();
      if (p->stop.load()) co_return;
      p->pong.notify_one();
    }
  }(p));
  runtime.block_on([](benchmark::State& state, std::shared_ptr<Pair> p) -> Task<void> {
    for (int i = 0; i < kWarmUp; ++i) {
      p->ping.notify_one();
      co_await p->pong.notified();
    }
    OpCounter count;
    for (auto _ : state) {
      p->ping.notify_one();
      co_await p->pong.notified();
    }
    count.report(state);
    p->stop.store(true);
    p->ping.notify_one();
  }(state, p));
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(peer)));
}
BENCHMARK(BM_NotifyPingPong)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime();

// Streaming: one producer, one consumer, no waiting when items are queued.
void BM_BoundedStream(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(64);
    auto n = state.max_iterations;
    auto producer = rt::spawn([](rt::mpsc::Sender<int> tx, benchmark::IterationCount n) -> Task<void> {
      for (benchmark::IterationCount i = 0; i < n; ++i) (void)co_await tx.send(1);
    }(std::move(tx), n));
    OpCounter count;
    for (auto _ : state) benchmark::DoNotOptimize(co_await rx.recv());
    count.report(state);
    (void)co_await producer.join();
  }(state));
}
BENCHMARK(BM_BoundedStream)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime();

// Receiving through select over four sources (the pool manager's shape).
void BM_SelectRecv(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [a, ra] = rt::mpsc::unbounded<int>();
    auto [b, rb] = rt::mpsc::unbounded<int>();
    auto [c, rc] = rt::mpsc::unbounded<int>();
    auto [wtx, wrx] = rt::watch::channel<bool>(false);
    OpCounter count;
    for (auto _ : state) {
      (void)b.send(1);
      benchmark::DoNotOptimize(co_await rt::select(rt::changed(wrx), rt::recv(ra), rt::recv(rb), rt::recv(rc)));
    }
    count.report(state);
  }(state));
}
BENCHMARK(BM_SelectRecv);

// select over a receive and a watch, woken by another task's send.
void BM_SelectPingPong(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  auto [ptx, prx] = rt::mpsc::unbounded<int>();
  auto [qtx, qrx] = rt::mpsc::unbounded<int>();
  auto [wtx, wrx] = rt::watch::channel<bool>(false);
  auto echo = runtime.spawn([](rt::mpsc::Receiver<int> rx, rt::mpsc::UnboundedSender<int> tx,
                               rt::watch::Receiver<bool> stop) -> Task<void> {
    for (;;) {
      auto ev = co_await rt::select(rt::changed(stop), rt::recv(rx));
      if (ev.index() == 0 || !std::get<1>(ev)) co_return;
      (void)tx.send(1);
    }
  }(std::move(prx), std::move(qtx), wrx));
  runtime.block_on([](benchmark::State& state, rt::mpsc::UnboundedSender<int> tx, rt::mpsc::Receiver<int> rx,
                      rt::watch::Receiver<bool> stop) -> Task<void> {
    for (int i = 0; i < kWarmUp; ++i) {
      (void)tx.send(1);
      (void)co_await rt::select(rt::changed(stop), rt::recv(rx));
    }
    OpCounter count;
    for (auto _ : state) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rt::select(rt::changed(stop), rt::recv(rx)));
    }
    count.report(state);
  }(state, std::move(ptx), std::move(qrx), wrx));
  wtx.send_replace(true);
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(echo)));
}
BENCHMARK(BM_SelectPingPong)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime();

Task<int> ready_value() { co_return 1; }

// rt::timeout(d, task) around a task that completes at once.
void BM_TimeoutTask(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    for (int i = 0; i < kWarmUp; ++i) (void)co_await rt::timeout(std::chrono::seconds(1), ready_value());
    OpCounter count;
    for (auto _ : state) benchmark::DoNotOptimize(co_await rt::timeout(std::chrono::seconds(1), ready_value()));
    count.report(state);
  }(state));
}
BENCHMARK(BM_TimeoutTask);

// A receive bounded by rt::timeout when the item is already there, through
// the receiver's recv().
void BM_TimeoutRecvReady(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    for (int i = 0; i < kWarmUp; ++i) {
      (void)tx.send(1);
      (void)co_await rt::timeout(std::chrono::seconds(1), rx.recv());
    }
    OpCounter count;
    for (auto _ : state) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rt::timeout(std::chrono::seconds(1), rx.recv()));
    }
    count.report(state);
  }(state));
}
BENCHMARK(BM_TimeoutRecvReady);

// The same with the time limit on the source itself.
void BM_TimeoutSourceReady(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded<int>();
    for (int i = 0; i < kWarmUp; ++i) {
      (void)tx.send(1);
      (void)co_await rt::timeout(std::chrono::seconds(1), rt::recv(rx));
    }
    OpCounter count;
    for (auto _ : state) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rt::timeout(std::chrono::seconds(1), rt::recv(rx)));
    }
    count.report(state);
  }(state));
}
BENCHMARK(BM_TimeoutSourceReady);

// A receive that waits, bounded by a time limit on the source: the other
// task answers every request.
void BM_TimeoutSourcePingPong(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));
  auto [ptx, prx] = rt::mpsc::unbounded<int>();
  auto [qtx, qrx] = rt::mpsc::unbounded<int>();
  auto echo = runtime.spawn(echo_each(std::move(prx), std::move(qtx)));
  runtime.block_on([](benchmark::State& state, rt::mpsc::UnboundedSender<int> tx,
                      rt::mpsc::Receiver<int> rx) -> Task<void> {
    for (int i = 0; i < kWarmUp; ++i) {
      (void)tx.send(1);
      (void)co_await rt::timeout(std::chrono::seconds(5), rt::recv(rx));
    }
    OpCounter count;
    for (auto _ : state) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rt::timeout(std::chrono::seconds(5), rt::recv(rx)));
    }
    count.report(state);
  }(state, std::move(ptx), std::move(qrx)));
  runtime.block_on([](rt::JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); }(std::move(echo)));
}
BENCHMARK(BM_TimeoutSourcePingPong)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime();

// Many tasks parked in turn, each waiting for its answer with a long time
// limit (the shape of clients queued for a backend): the server answers the
// oldest request, whose client asks again and waits at the back. One
// iteration is one answer, so one suspending wait ends and one begins among
// `waiters` others whose frames are cold. `limit` 0 waits without a time limit.
// A sleeping task keeps a timer pending in both cases, as sockets and timers
// do in the program: the worker then polls its reactor on every turn.
Task<void> queued_client(std::size_t id, bool limited, rt::mpsc::UnboundedSender<std::size_t> requests,
                         rt::mpsc::Receiver<int> answers) {
  for (;;) {
    if (!requests.send(id)) co_return;
    if (limited) {
      auto r = co_await rt::timeout(std::chrono::seconds(300), rt::recv(answers));
      if (!r || !*r) co_return;
    } else if (!co_await answers.recv()) {
      co_return;
    }
  }
}

void BM_WaitAmongParkedWaiters(benchmark::State& state) {
  rt::Runtime runtime(1);
  runtime.block_on([](benchmark::State& state) -> Task<void> {
    const auto waiters = static_cast<std::size_t>(state.range(0));
    const bool limited = state.range(1) != 0;
    auto [rtx, requests] = rt::mpsc::unbounded<std::size_t>();
    std::vector<rt::mpsc::UnboundedSender<int>> answer;
    auto sleeper = rt::spawn(rt::sleep(std::chrono::hours(1)));
    rt::JoinSet<void> clients;
    for (std::size_t i = 0; i < waiters; ++i) {
      auto [atx, arx] = rt::mpsc::unbounded<int>();
      answer.push_back(std::move(atx));
      clients.spawn(queued_client(i, limited, rtx, std::move(arx)));
    }
    for (std::size_t i = 0; i < waiters + kWarmUp; ++i) {
      auto id = co_await requests.recv();
      (void)answer[*id].send(1);
    }
    OpCounter count;
    for (auto _ : state) {
      auto id = co_await requests.recv();
      (void)answer[*id].send(1);
    }
    count.report(state);
    answer.clear();  // every client sees its answers closed and ends
    while (co_await clients.join_next()) {
    }
    sleeper.abort();
    (void)co_await sleeper.join();
  }(state));
}
BENCHMARK(BM_WaitAmongParkedWaiters)
    ->ArgNames({"waiters", "limit"})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({20000, 1});

}  // namespace
