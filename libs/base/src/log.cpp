/*
 * Filters log calls and hands accepted lines to a replaceable sink, or to stderr through spdlog
 * when none is set. enabled checks the atomic maximum level first and then the filter, while write
 * delivers without checking either. Filter and sink live together in one State that set_filter and
 * set_sink copy, change and publish whole.
 */
#include "base/log.hpp"

#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace base::log {

namespace {
// Filter and sink change only at start-up and reload; calls read an immutable
// snapshot, so a change never races a write and readers take no mutex.
struct State {
  Filter filter;
  Sink sink;
};
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::mutex g_writers;  // serialises the rare changes, not the reads
std::atomic<std::shared_ptr<const State>> g_state;

std::shared_ptr<const State> current() { return g_state.load(std::memory_order_acquire); }

void default_sink(Level level, std::string_view target, std::string_view message) {
  // The logger is built on first use, and the language makes that initialisation thread-safe.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("dunvo", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("[%Y-%m-%d %H:%M:%S.%e %z] %v");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  // Lines go out at spdlog's info level whatever their own level, which appears as text instead.
  // The message is an argument, so braces in it are not read as format fields.
  logger->info("[{}] [{}] {}", level_name(level), target, message);
}
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_filter(Filter filter) {
  // The lock spans load, copy and store; without it, a concurrent set_sink could publish a copy
  // that loses this filter.
  std::lock_guard lock(g_writers);
  auto old = current();
  auto next = std::make_shared<State>(old ? *old : State{});
  next->filter = std::move(filter);
  g_state.store(std::move(next), std::memory_order_release);
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_writers);
  auto old = current();
  auto next = std::make_shared<State>(old ? *old : State{});
  next->sink = std::move(sink);
  g_state.store(std::move(next), std::memory_order_release);
}

void set_max_level(Level level) noexcept { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

// Turns off a level only if its numeric value is above 0, since enabled compares with
// greater-than.
void set_max_level_off() noexcept { g_max_level.store(0, std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  // Holding st keeps the filter alive during the call even if another thread replaces it. The
  // filter can run on several threads at once and must not throw, because this function is
  // noexcept.
  auto st = current();
  if (st && st->filter) return st->filter(level, target);
  return true;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto st = current();
  if (st && st->sink) {
    st->sink(level, target, message);
  } else {
    default_sink(level, target, message);
  }
}

}  // namespace base::log
