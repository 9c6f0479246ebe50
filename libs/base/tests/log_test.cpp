#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using base::log::Level;

struct Line {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Counts how often it is formatted, to show that a filtered call costs no
// formatting.
struct Probe {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  auto format(const Probe& p, fmt::format_context& ctx) const {
    ++*p.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace {

// Installs a collecting sink and restores the defaults afterwards, since the
// facade's state is process-wide.
class LogFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::set_sink([this](Level l, std::string_view t, std::string_view m) {
      lines.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override {
    base::log::set_filter(nullptr);
    base::log::set_sink(nullptr);
    base::log::set_max_level(Level::Info);
  }
  std::vector<Line> lines;
};

TEST_F(LogFacade, DefaultFilterPassesInfoAndAbove) {
  int formatted = 0;
  LOG_ERROR("servers_pool::pool", "e {}", 1);
  LOG_WARN("relay", "w {}", 2);
  LOG_INFO("dunvo", "i {}", 3);
  LOG_DEBUG("dunvo", "d {}", Probe{&formatted});
  LOG_TRACE("dunvo", "t {}", Probe{&formatted});
  const std::vector<Line> expected = {
      {Level::Error, "servers_pool::pool", "e 1"},
      {Level::Warn, "relay", "w 2"},
      {Level::Info, "dunvo", "i 3"},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(formatted, 0);
}

TEST_F(LogFacade, FilterDecidesPerTargetAndKeepsTheSink) {
  // A per-target filter like the configured one: DEBUG for the pool's
  // modules, WARN for everything else.
  base::log::set_max_level(Level::Debug);
  base::log::set_filter([](Level l, std::string_view target) {
    const bool pool = target == "servers_pool" || target.starts_with("servers_pool::");
    return l <= (pool ? Level::Debug : Level::Warn);
  });
  int formatted = 0;
  LOG_DEBUG("servers_pool::server::instance", "kept {}", Probe{&formatted});
  LOG_DEBUG("servers_poolx", "dropped {}", Probe{&formatted});
  LOG_INFO("relay", "dropped {}", Probe{&formatted});
  LOG_WARN("relay", "kept {}", 1);
  LOG_TRACE("servers_pool", "above the maximum level {}", Probe{&formatted});
  const std::vector<Line> expected = {
      {Level::Debug, "servers_pool::server::instance", "kept probe"},
      {Level::Warn, "relay", "kept 1"},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(formatted, 1);

  // Clearing the filter brings back the default, and the sink stays.
  base::log::set_filter(nullptr);
  LOG_DEBUG("relay", "now passes {}", 3);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(base::log::level_name(Level::Warn), "WARN");
}

}  // namespace
