// Without a collector address every metric call does nothing: no connection,
// no log line, no error. (Its own binary: the address can only be set once.)
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/log_capture.hpp"
#include "metrics_collector/helper.hpp"

namespace {

using namespace metrics_collector::helper;

TEST(NoCollectorAddress, MetricsCanBeUsedFreelyAndNothingHappens) {
  base::testing::LogCapture log;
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
  constexpr std::string_view kHelper = "metrics_collector::helper";
  EXPECT_TRUE(log.messages(base::log::Level::Warn, kHelper).empty());
  EXPECT_TRUE(log.messages(base::log::Level::Info, kHelper).empty());
  for (const auto& message : log.messages(base::log::Level::Debug, kHelper)) {
    EXPECT_TRUE(message.starts_with("Not registering metric")) << message;
  }
}

}  // namespace
