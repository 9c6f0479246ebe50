// The metrics client against the fake collector: registrations, values in the
// ring, batches, overflow, queued names, reconnects and misbehaving peers.
// Metric calls run on worker threads only: the state they test is per thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "fake_collector.hpp"
#include "metrics_collector/helper.hpp"
#include "metrics_collector/helper/attempt.hpp"
#include "metrics_collector/ipc/sender.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using fake_collector::FakeCollector;
using fake_collector::Mode;
using fake_collector::Slot;
using metrics_collector::helper::Counter;
using metrics_collector::helper::Gauge;
using metrics_collector::helper::Timer;
using metrics_collector::helper::collector_address::CollectorAddress;
using base::testing::LogCapture;
using metrics_test::Worker;
using Level = base::log::Level;

constexpr std::string_view kHelper = "metrics_collector::helper";

void point_at(const std::string& address) {
  metrics_collector::helper::set_collector_address(*CollectorAddress::parse(address));
}
std::uint64_t id_of(std::string_view name) { return metric_types::metric_id::MetricId::from_name(name).value(); }

TEST(Collector, RegistrationsAndValuesReachTheCollector) {
  LogCapture log;
  FakeCollector collector(1024, 1);
  point_at(collector.address());
  Worker worker;
  worker.run([] {
    auto queue = Gauge::register_("async-fixed-arena.queue");
    auto taken = Counter::register_("dunvo.queue");
    auto obtain = Timer::register_("dunvo.obtain_backend");
    Counter::register_("dunvo.queue");  // every registration announces again
    queue.update(5);
    taken.increase();
    taken.increase_by(3);
    obtain.custom(1500);
  });
  ASSERT_EQ(collector.connections(), 1u);
  ASSERT_TRUE(collector.wait_until([&] { return collector.names(0).size() == 4; }));
  EXPECT_EQ(collector.names(0), (std::vector<std::string>{"async-fixed-arena.queue", "dunvo.queue",
                                                          "dunvo.obtain_backend", "dunvo.queue"}));
  EXPECT_EQ(collector.drain(0), (std::vector<Slot>{{id_of("async-fixed-arena.queue"), 1, 5},
                                                   {id_of("dunvo.queue"), 0, 1},
                                                   {id_of("dunvo.queue"), 0, 3},
                                                   {id_of("dunvo.obtain_backend"), 4, 1500}}));
  EXPECT_TRUE(collector.problems().empty()) << collector.problems().front();
  EXPECT_FALSE(collector.overflow(0));
  const auto debug = log.messages(Level::Debug, kHelper);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.front(),
            "Registered metric Meta { name: \"async-fixed-arena.queue\", id: MetricId(2361133294443665269) }");
  EXPECT_TRUE(log.messages(Level::Warn, kHelper).empty());
  EXPECT_TRUE(log.messages(Level::Info, kHelper).empty()) << "a first-time success is not announced";
}

TEST(Collector, BatchesArePublishedAndTheRestWhenTheThreadEnds) {
  FakeCollector collector(64, 4);
  point_at(collector.address());
  const auto id = id_of("batched");
  {
    Worker worker;
    worker.run([] {
      auto c = Counter::register_("batched");
      for (std::uint64_t v = 1; v <= 6; ++v) c.increase_by(v);
    });
    EXPECT_EQ(collector.write_index(0), 4u);
    EXPECT_EQ(collector.drain(0), (std::vector<Slot>{{id, 0, 1}, {id, 0, 2}, {id, 0, 3}, {id, 0, 4}}));
  }
  EXPECT_EQ(collector.drain(0), (std::vector<Slot>{{id, 0, 5}, {id, 0, 6}}));
}

TEST(Collector, FullRingDropsValuesAndSetsOverflow) {
  FakeCollector collector(4, 1);
  point_at(collector.address());
  Worker worker;
  std::optional<Gauge> gauge;
  worker.run([&] {
    gauge = Gauge::register_("small-ring");
    for (std::uint64_t v = 1; v <= 4; ++v) gauge->update(v);
  });
  const auto id = gauge->id().value();
  EXPECT_TRUE(collector.overflow(0));
  EXPECT_EQ(collector.drain(0), (std::vector<Slot>{{id, 1, 1}, {id, 1, 2}, {id, 1, 3}}));
  worker.run([&] { gauge->update(5); });
  EXPECT_EQ(collector.drain(0), (std::vector<Slot>{{id, 1, 5}}));
  EXPECT_TRUE(collector.overflow(0)) << "only the collector clears the flag";
}

TEST(Collector, FailedRegistrationIsQueuedAndAnnouncedFirstOnTheNextConnection) {
  LogCapture log;
  FakeCollector collector(64, 1);
  collector.set_mode(Mode::StopReading);
  point_at(collector.address());
  Worker worker;
  // Larger than the socket buffers, so a collector that does not read makes
  // the send wait for the whole time limit.
  const std::string big(1 << 20, 'm');
  const auto took = worker.timed([&] { metrics_collector::helper::register_metric(big, 100ms); });
  EXPECT_GE(took, 100ms);
  // Only a hang fails this: formatting the 1 MiB name in the warning is slow
  // under sanitizers on a loaded machine.
  EXPECT_LT(took, 60s);
  const auto warns = log.messages(Level::Warn, kHelper);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Unable to send metric metadata Meta { name: \"mmm")) << warns[0].substr(0, 80);
  EXPECT_NE(warns[0].find("}: Unable to send user-defined message\nCaused by:\n  -> Unable to send a body an item Meta { name: \"mmm"),
            std::string::npos)
      << warns[0].substr(warns[0].size() - 300);

  collector.set_mode(Mode::Normal);
  std::optional<Counter> counter;
  worker.run([&] {
    counter = Counter::register_("after");
    counter->increase();
  });  // reconnects at once and announces the queued name first
  ASSERT_EQ(collector.connections(), 2u);
  ASSERT_TRUE(collector.wait_until([&] { return collector.names(1).size() == 2; }));
  EXPECT_EQ(collector.names(1), (std::vector<std::string>{big, "after"}));
  EXPECT_EQ(collector.drain(1), (std::vector<Slot>{{counter->id().value(), 0, 1}}));
  // The failed send restarted the attempt count: the reconnect was attempt 1.
  EXPECT_TRUE(log.messages(Level::Info, kHelper).empty());
}

// A collector that accepts and replies but stops reading holds a registering
// thread at most for the time limit, and after that the back-off keeps later
// calls from waiting on it again.
TEST(Collector, CollectorThatStopsReadingNeverStallsAThread) {
  LogCapture log;
  FakeCollector collector(64, 1);
  collector.set_mode(Mode::StopReading);
  point_at(collector.address());
  Worker worker;
  const std::string big(1 << 20, 'n');
  const auto first = worker.timed([&] { Counter::register_(big); });
  EXPECT_GE(first, 1900ms);
  // Bounded, with room for sanitizers on a loaded machine: the warning
  // formats the 1 MiB name.
  EXPECT_LT(first, 60s);
  // Reconnects at once (the failed send reset the attempts); the remembered
  // name cannot be announced either, so that connection counts as failed.
  const auto second = worker.timed([&] { Counter::register_("second"); });
  EXPECT_LT(second, 60s);
  EXPECT_EQ(collector.connections(), 2u);
  worker.run([&] {
    auto third = Counter::register_("third");
    for (int i = 0; i < 1000; ++i) third.increase();
  });
  // A stalled call would have to wait on a new connection: none was made.
  EXPECT_EQ(collector.connections(), 2u) << "no new attempt before the back-off delay";
  EXPECT_EQ(log.messages(Level::Warn, kHelper).size(), 1u);
}

TEST(Collector, ResetSendersReconnectsAndPublishesTheOldRing) {
  LogCapture log;
  FakeCollector collector(64, 100);
  point_at(collector.address());
  Worker worker;
  std::optional<Counter> counter;
  worker.run([&] {
    counter = Counter::register_("reset");
    for (int i = 0; i < 3; ++i) counter->increase();
  });
  EXPECT_EQ(collector.write_index(0), 0u) << "a batch of 100 is not full yet";
  metrics_collector::helper::reset_senders();
  worker.run([&] { counter->increase_by(7); });
  EXPECT_EQ(collector.connections(), 2u);
  EXPECT_EQ(collector.drain(0).size(), 3u) << "closing the old sender published its slots";
  EXPECT_EQ(log.messages(Level::Info, kHelper), std::vector<std::string>{"Connection established after attempt #2"});
  worker.run([&] { counter->increase_by(8); });
  EXPECT_EQ(collector.connections(), 2u) << "one reconnect per reset";
}

TEST(Collector, MissingCollectorIsTriedOncePerDelay) {
  LogCapture log;
  point_at(fmt::format("@dunvo-no-collector-{}", ::getpid()));
  Worker worker;
  worker.run([] {
    auto c = Counter::register_("lonely");
    for (int i = 0; i < 100; ++i) c.increase();
    Gauge::register_("lonely.gauge").update(1);
  });
  const auto warns = log.messages(Level::Warn, kHelper);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], fmt::format("Failed to open a metrics sender (attempt 1): Domain socket initialization error\n"
                                  "\n"
                                  "Caused by these errors (recent errors listed first):\n"
                                  "  1: Unable to connect a unix domain socket to the address @dunvo-no-collector-{}\n"
                                  "  2: Connection refused (os error 111)\n",
                                  ::getpid()));
  const auto debug = log.messages(Level::Debug, kHelper);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[0].starts_with("Not registering metric Meta { name: \"lonely\""));
}

// A nested metric call (here from the log sink, while a registration is in
// progress) is never waited for: a value is dropped, a registration queued
// and announced on the thread's next call, a disable ignored.
TEST(Collector, NestedCallsAreQueuedNotWaitedFor) {
  FakeCollector collector(64, 1);
  point_at(collector.address());
  std::atomic<bool> nested_done{false};
  base::log::set_max_level(Level::Trace);
  base::log::set_filter([](Level, std::string_view) { return true; });
  base::log::set_sink([&](Level, std::string_view, std::string_view message) {
    // In the middle of a send: closing the connection now would pull it
    // from under that send.
    if (message.starts_with("Sending a message Meta")) metrics_collector::helper::disable_local_sender();
    if (message.starts_with("Registered metric") && !nested_done.exchange(true)) {
      Counter::register_("nested");
      Counter::register_("nested").increase();
    }
  });
  Worker worker;
  std::optional<Counter> outer;
  worker.run([&] {
    outer = Counter::register_("outer");
    outer->increase();
  });
  base::log::set_sink(nullptr);
  base::log::set_filter(nullptr);
  base::log::set_max_level(Level::Info);
  ASSERT_TRUE(collector.wait_until([&] { return collector.names(0).size() == 2; }));
  EXPECT_EQ(collector.names(0), (std::vector<std::string>{"outer", "nested"}));
  EXPECT_EQ(collector.drain(0), (std::vector<Slot>{{outer->id().value(), 0, 1}}));
}

TEST(SenderOpen, MisbehavingCollectors) {
  using ipc_spsc::client::ErrorKind;
  struct Case {
    Mode mode;
    ErrorKind kind;
    const char* expected;  // a text found in the error chain
  };
  const Case cases[] = {
      {Mode::WrongVersion, ErrorKind::VersionMismatch, "Protocol mismatch: server version is 3, ours is 2"},
      {Mode::CloseBeforeReply, ErrorKind::Reply, "early eof"},
      {Mode::SlowReply, ErrorKind::Reply, "Timeout expired"},
      {Mode::TooSmallObject, ErrorKind::OpenProducer, "fewer than the 24640 bytes of a ring of 1024 slots"},
  };
  for (const auto& c : cases) {
    FakeCollector collector(1024, 1);
    collector.set_mode(c.mode);
    // Far beyond the open's own limit, so that waiting for the reply instead
    // of the deadline shows however slow the machine is.
    collector.set_reply_delay(120s);
    const auto address = *CollectorAddress::parse(collector.address());
    const auto start = ipc_spsc::Clock::now();
    auto sender = metrics_collector::ipc::sender::Sender::open(address.unix_address(), start + 300ms);
    const auto took = ipc_spsc::Clock::now() - start;
    ASSERT_FALSE(sender);
    EXPECT_EQ(sender.error().kind, c.kind);
    const auto chain = base::chain_form(sender.error());
    EXPECT_NE(chain.find(c.expected), std::string::npos) << chain;
    EXPECT_LT(took, 60s) << chain;
    EXPECT_TRUE(collector.problems().empty());
  }
}

TEST(SenderOpen, WithoutDeadlineOpensAndSends) {
  FakeCollector collector(16, 1);
  const auto address = *CollectorAddress::parse(collector.address());
  auto sender = metrics_collector::ipc::sender::Sender::open(address.unix_address(), std::nullopt);
  ASSERT_TRUE(sender) << base::chain_form(sender.error());
  ASSERT_TRUE(sender->send(metric_types::metric_meta::Meta::of("plain"), std::nullopt));
  EXPECT_TRUE(sender->push(1, 0, 2));
  ASSERT_TRUE(collector.wait_until([&] { return collector.names(0).size() == 1; }));
  EXPECT_EQ(collector.drain(0), (std::vector<Slot>{{1, 0, 2}}));
}

TEST(Attempts, DelayGrowsByTenSecondsUpToFiveMinutes) {
  using metrics_collector::helper::attempt::Attempt;
  using metrics_collector::helper::attempt::Failed;
  using metrics_collector::helper::attempt::NotDue;
  using metrics_collector::helper::attempt::Opened;
  const auto missing = *ipc_spsc::domain_socket::UnixAddress::abstract(fmt::format("dunvo-none-{}", ::getpid()));
  const auto t0 = std::chrono::steady_clock::now();
  Attempt attempt(t0);
  auto now = t0;
  for (std::uint64_t k = 1; k <= 35; ++k) {
    auto outcome = attempt.try_run(now, missing);
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << "attempt " << k;
    EXPECT_EQ(std::get<Failed>(outcome).attempt, k);
    const auto delay = std::chrono::seconds(std::min<std::uint64_t>(10 * k, 300));
    EXPECT_EQ(attempt.delay(), delay);
    EXPECT_TRUE(std::holds_alternative<NotDue>(attempt.try_run(now + delay - 1ms, missing)));
    now += delay;
  }
  // A success keeps counting and clears the delay; back_off restores it.
  FakeCollector collector(8, 1);
  const auto present = *CollectorAddress::parse(collector.address());
  auto outcome = attempt.try_run(now, present.unix_address());
  ASSERT_TRUE(std::holds_alternative<Opened>(outcome));
  EXPECT_EQ(std::get<Opened>(outcome).attempt, 36u);
  EXPECT_EQ(attempt.delay(), 0s);
  attempt.back_off();
  EXPECT_EQ(attempt.delay(), 300s);
  // A clock that went backwards counts as no time elapsed.
  EXPECT_TRUE(std::holds_alternative<NotDue>(attempt.try_run(now - 1h, missing)));
}

}  // namespace
