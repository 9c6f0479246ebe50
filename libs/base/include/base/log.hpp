#pragma once
// The logging facade. Every call names a level and a target (the module path,
// e.g. "servers_pool::server::instance"); the line format and the per-target
// filter are plugged in behind `base::log::set_sink`/`set_filter` at start-up
// without touching call sites.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

// Decides whether a target logs at a level. The default lets Info and above
// through for every target.
using Filter = std::function<bool(Level, std::string_view target)>;
// Writes one finished message. The default writes
// "[time] [LEVEL] [target] message" to standard error through spdlog.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

void set_filter(Filter filter);
void set_sink(Sink sink);
// The most verbose level any target may log at; lets disabled calls skip
// formatting without taking a lock.
void set_max_level(Level level) noexcept;
// No target logs at any level: every call is dropped at the first compare.
void set_max_level_off() noexcept;

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  write(level, target, std::string_view(buf.data(), buf.size()));
}

}  // namespace base::log

#define DUNVO_LOG(level, target, ...) ::base::log::log(::base::log::Level::level, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) DUNVO_LOG(Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) DUNVO_LOG(Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) DUNVO_LOG(Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) DUNVO_LOG(Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) DUNVO_LOG(Trace, target, __VA_ARGS__)
