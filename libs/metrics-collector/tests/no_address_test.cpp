// Without a collector address every metric call does nothing: no connection,
// no log line, no error. (Its own binary: the address can only be set once.)
#include <gtest/gtest.h>

#include <thread>

#include "metrics_collector/helper.hpp"
#include "test_support.hpp"

namespace {

using namespace metrics_collector::helper;

TEST(NoCollectorAddress, MetricsCanBeUsedFreelyAndNothingHappens) {
  metrics_test::LogCapture log;
  std::thread([] {
    auto c = Counter::register_("idle.counter");
    auto g = Gauge::register_("idle.gauge");
    auto t = Timer::register_("idle.timer");
    for (int i = 0; i < 1000; ++i) {
      c.increase();
      g.update(static_cast<std::uint64_t>(i));
      t.custom(10);
    }
    register_metric("idle.limited", std::chrono::milliseconds(1));
    disable_local_sender();
    reset_senders();
    c.increase_by(2);
  }).join();
  // Only DEBUG lines that the registrations were kept for later.
  EXPECT_TRUE(log.lines(base::log::Level::Warn).empty());
  EXPECT_TRUE(log.lines(base::log::Level::Info).empty());
  for (const auto& line : log.lines(base::log::Level::Debug)) {
    EXPECT_TRUE(line.message.starts_with("Not registering metric")) << line.message;
  }
}

}  // namespace
