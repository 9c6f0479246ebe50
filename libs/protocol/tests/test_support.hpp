#pragma once
// Small helpers shared by the protocol tests.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/cursor.hpp"
#include "base/log.hpp"
#include "protocol/bytes.hpp"

namespace protocol_test {

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A payload that owns its bytes, for values kept past the current statement.
inline protocol::MaybeOwnedBytes owned(const std::string& s) {
  return protocol::MaybeOwnedBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}

inline std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Runs `write(cursor)` on an area of `size` bytes; returns the bytes written
// and the writer's result.
template <typename F>
auto written(std::size_t size, F&& write) {
  std::vector<std::uint8_t> area(size);
  base::Cursor c(area);
  auto r = write(c);
  return std::pair{std::string(area.begin(), area.begin() + c.position()), std::move(r)};
}

// Collects log lines ("LEVEL target: message") while alive.
class LogCapture {
 public:
  LogCapture() {
    base::log::set_max_level(base::log::Level::Trace);
    base::log::set_sink([this](base::log::Level level, std::string_view target, std::string_view message) {
      lines.push_back(std::string(base::log::level_name(level)) + " " + std::string(target) + ": " +
                      std::string(message));
    });
  }
  ~LogCapture() {
    base::log::set_sink(nullptr);
    base::log::set_max_level(base::log::Level::Info);
  }
  std::vector<std::string> lines;
};

}  // namespace protocol_test
