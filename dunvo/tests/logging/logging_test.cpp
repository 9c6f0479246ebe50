// The log filter (default and per-target levels along the "::" hierarchy),
// the four line forms at a fixed instant in several time zones, and the
// outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dunvo/config/log_settings.hpp"
#include "dunvo/log_fmt.hpp"
#include "dunvo/logging.hpp"
#include "yaml_strict/document.hpp"

namespace {

using base::log::Level;
using dunvo::config::LevelFilter;
using dunvo::logging::TargetLevels;

// Turns a YAML snippet into the filter under test, through the same config type the settings use.
// The text must parse: EXPECT only records a failure, so the lines after it still dereference the
// result, and ASSERT cannot be used in a function that returns a value.
TargetLevels levels(std::string_view yaml) {
  auto doc = yaml_strict::parse(yaml);
  EXPECT_TRUE(doc.has_value());
  auto level = dunvo::config::LogLevel::from_yaml(doc->root());
  EXPECT_TRUE(level.has_value()) << level.error().message;
  return TargetLevels::from(*level);
}

struct FilterCase {
  const char* log_level;
  Level level;
  const char* target;
  bool passes;
};

TEST(LogFilter, Table) {
  // A bare level sets the default for all targets. A key covers its own name and whatever follows
  // it after "::", so "servers_pool::server" takes in "servers_pool::server::instance" but not
  // "servers_pool::serverx". The key "dunvo" also reaches "stats", "servers_pool" and "relay",
  // though not "msg_relay", unless the target has its own entry: with dunvo at DEBUG and
  // servers_pool at WARN, an Info line from "servers_pool::pool" is dropped. An entry for a child
  // leaves its parent at the default.
  const FilterCase cases[] = {
      {"WARN", Level::Info, "dunvo", false},
      {"WARN", Level::Info, "async_fixed_arena", false},
      {"WARN", Level::Warn, "dunvo::control", true},
      {"WARN", Level::Error, "x", true},
      {"{default: ERROR, dunvo: DEBUG}", Level::Debug, "dunvo::control", true},
      {"{default: ERROR, dunvo: DEBUG}", Level::Debug, "stats", true},
      {"{default: ERROR, dunvo: DEBUG}", Level::Debug, "servers_pool::pool", true},
      {"{default: ERROR, dunvo: DEBUG}", Level::Debug, "relay", true},
      {"{default: ERROR, dunvo: DEBUG}", Level::Trace, "relay", false},
      {"{default: ERROR, dunvo: DEBUG}", Level::Debug, "msg_relay", false},
      {"{default: ERROR, dunvo: DEBUG}", Level::Debug, "async_fixed_arena", false},
      {"{default: ERROR, dunvo: DEBUG}", Level::Debug, "dunvo_x", false},
      {"{default: INFO, \"servers_pool::server\": TRACE}", Level::Trace, "servers_pool::server::instance", true},
      {"{default: INFO, \"servers_pool::server\": TRACE}", Level::Trace, "servers_pool::pool", false},
      {"{default: INFO, \"servers_pool::server\": TRACE}", Level::Trace, "servers_pool::serverx", false},
      {"{default: INFO, dunvo: DEBUG, servers_pool: WARN}", Level::Info, "servers_pool::pool", false},
      {"{default: INFO, dunvo: DEBUG, servers_pool: WARN}", Level::Warn, "servers_pool::pool", true},
      {"{default: INFO, dunvo: DEBUG, servers_pool: WARN}", Level::Debug, "dunvo", true},
      {"{default: INFO, dunvo: DEBUG, servers_pool: WARN}", Level::Debug, "stats", true},
      {"{default: INFO, dunvo: DEBUG, servers_pool: WARN}", Level::Debug, "relay::x", true},
      {"{default: WARN, stats: TRACE}", Level::Info, "dunvo", false},
      {"{default: WARN, stats: TRACE}", Level::Trace, "stats", true},
      {"{default: OFF}", Level::Error, "dunvo", false},
      {"{default: OFF, \"dunvo::control\": info}", Level::Info, "dunvo::control", true},
      {"{default: OFF, \"dunvo::control\": info}", Level::Error, "dunvo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levels(c.log_level).passes(c.level, c.target), c.passes)
        << c.log_level << " " << base::log::level_name(c.level) << " " << c.target;
  }
}

// The result is the loosest level among the default and the per-target entries, so a single TRACE
// entry for "x" lifts an ERROR default to Trace.
TEST(LogFilter, MostPermissive) {
  EXPECT_EQ(levels("{default: OFF}").most_permissive(), LevelFilter::Off);
  EXPECT_EQ(levels("{default: ERROR, dunvo: DEBUG}").most_permissive(), LevelFilter::Debug);
  EXPECT_EQ(levels("{default: ERROR, x: TRACE}").most_permissive(), LevelFilter::Trace);
  EXPECT_EQ(levels("warn").most_permissive(), LevelFilter::Warn);
}

// Runs the body with TZ set, restoring the previous zone afterwards.
class Zone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. TZ belongs to the whole process, so no other thread may depend on local time while a
  // Zone is alive.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // The tzset at the end makes the C library reread TZ; without it later tests could keep this
  // zone.
  ~Zone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is a different state from TZ set to an empty string.
  std::optional<std::string> saved_;
};

// Builds a new formatter on each call, so nothing carries over from a line formatted under another
// Zone.
std::string line(bool timestamps, bool colours, Level level, std::string_view module, std::string_view message,
                 std::chrono::system_clock::time_point t) {
  dunvo::log_fmt::LogsFormatter f(timestamps, colours ? std::optional(dunvo::log_fmt::default_colours()) : std::nullopt);
  fmt::memory_buffer out;
  f.format(out, level, module, message, t);
  return fmt::to_string(out);
}

// 2025-03-04 02:06:07.089999 UTC.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::seconds(1741053967)) +
                      std::chrono::microseconds(89999);

TEST(LogLine, FormsAtAFixedInstant) {
  // POSIX zone strings count the offset westwards, so "-3" means three hours ahead of UTC and
  // 02:06:07 becomes 05:06:07.
  Zone zone("<+03>-3");
  // The 89999 microseconds are cut to .089, not rounded up to .090.
  EXPECT_EQ(line(true, false, Level::Info, "dunvo::control", "hello", kInstant),
            "[2025-03-04 05:06:07.089 +03:00] [INFO] [dunvo::control] hello");
  EXPECT_EQ(line(false, false, Level::Warn, "dunvo", "m", kInstant), "[WARN] [dunvo] m");
  // With colours the module comes before the level, and the reset code precedes the message, which
  // stays uncoloured.
  EXPECT_EQ(line(true, true, Level::Error, "stats", "m", kInstant),
            "\x1b[31m[2025-03-04 05:06:07.089 +03:00] [stats] [ERROR]\x1b[0m m");
  EXPECT_EQ(line(false, true, Level::Debug, "relay", "m", kInstant), "\x1b[36m[relay] [DEBUG]\x1b[0m m");
  // An empty module is shown as "..." in both the coloured and the plain form.
  EXPECT_EQ(line(false, true, Level::Trace, "", "m", kInstant), "\x1b[37m[...] [TRACE]\x1b[0m m");
  EXPECT_EQ(line(false, false, Level::Info, "", "m", kInstant), "[INFO] [...] m");
  EXPECT_EQ(line(false, true, Level::Info, "x", "m", kInstant), "\x1b[32m[x] [INFO]\x1b[0m m");
  EXPECT_EQ(line(false, true, Level::Warn, "x", "m", kInstant), "\x1b[35m[x] [WARN]\x1b[0m m");
}

TEST(LogLine, OtherZones) {
  {
    // Five hours behind UTC crosses midnight, so the date must move back to 3 March as well.
    Zone zone("<-05>5");
    EXPECT_EQ(line(true, false, Level::Info, "a", "m", kInstant), "[2025-03-03 21:06:07.089 -05:00] [INFO] [a] m");
  }
  {
    // An offset with seconds writes them.
    Zone zone("<+0130>-1:30:15");
    EXPECT_EQ(line(true, false, Level::Info, "a", "m", kInstant), "[2025-03-04 03:36:22.089 +01:30:15] [INFO] [a] m");
  }
  {
    // A zero offset is written as +00:00, not as "Z".
    Zone zone("UTC0");
    EXPECT_EQ(line(true, false, Level::Info, "a", "m", kInstant), "[2025-03-04 02:06:07.089 +00:00] [INFO] [a] m");
  }
}

TEST(LogColours, AutoNeverColoursAFile) {
  using dunvo::config::LogOutput;
  using dunvo::log_fmt::LogColouring;
  // Auto is decided by the kind of output, while On and Off hold whatever the output is.
  EXPECT_FALSE(dunvo::logging::colours_for(LogColouring::Auto, LogOutput{LogOutput::File{"/tmp/x"}}));
  EXPECT_TRUE(dunvo::logging::colours_for(LogColouring::Auto, LogOutput{LogOutput::Stderr{}}));
  EXPECT_TRUE(dunvo::logging::colours_for(LogColouring::Auto, LogOutput{LogOutput::Stdout{}}));
  EXPECT_TRUE(dunvo::logging::colours_for(LogColouring::On, LogOutput{LogOutput::File{"/tmp/x"}}));
  EXPECT_FALSE(dunvo::logging::colours_for(LogColouring::Off, LogOutput{LogOutput::Stderr{}}));
}

// A file that cannot be opened also reads as an empty string, so an empty result does not prove
// that the file exists.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LogFile, TruncatedAtOpenAndAppendedAfterOutsideTruncation) {
  const auto path = std::filesystem::temp_directory_path() / ("dunvo-log-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the log is opened.
  std::ofstream(path) << "old content\n";
  using dunvo::config::LogOutput;
  auto out = dunvo::logging::LineOutput::open(LogOutput{LogOutput::File{path}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Opening alone empties the file, before any line is written.
  EXPECT_EQ(slurp(path), "");
  (*out)->write_line("first line\n");
  // Rotation by copy and truncate: the next line starts at offset 0.
  std::filesystem::resize_file(path, 0);
  (*out)->write_line("second\n");
  // A writer that kept its own offset would put "second" after the 11 bytes of "first line\n",
  // leaving zero bytes in front. Reading while the output is still open also shows that a line
  // reaches the file without a close.
  EXPECT_EQ(slurp(path), "second\n");
  std::filesystem::remove(path);
}

TEST(LogFile, MissingDirectory) {
  using dunvo::config::LogOutput;
  auto out = dunvo::logging::LineOutput::open(LogOutput{LogOutput::File{"/nonexistent-dir/x.log"}});
  // The missing directory is not created; opening reports an error instead.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "Can't open log file `/nonexistent-dir/x.log` for writing: No such file or directory (os error 2)");
  // The system's reason is already part of the message, so no source error is chained.
  EXPECT_FALSE(out.error().source);
}

}  // namespace
