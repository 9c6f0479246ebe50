#pragma once
// The log line format. Which of the four forms a formatter writes (with or
// without the time, with or without colours) is settled when it is built;
// per line only the local time is read and the pieces are appended.
//
//   plain:    [2025-03-04 05:06:07.089 +03:00] [INFO] [dunvo::control] message
//   coloured: ESC[32m[2025-03-04 05:06:07.089 +03:00] [dunvo::control] [INFO]ESC[0m message
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"

namespace dunvo::log_fmt {

enum class LogColouring { Off, On, Auto };

// One of the sixteen standard terminal foreground colours, as its two-digit
// ANSI code ("31" red, "92" bright green...).
struct Colour {
  std::string_view code;
};

// One colour per level, in the order error, warn, info, debug, trace.
struct LevelColours {
  std::array<Colour, 5> by_level;
  Colour of(base::log::Level level) const noexcept { return by_level[static_cast<int>(level) - 1]; }
};

// Red, magenta, green, cyan, white.
LevelColours default_colours() noexcept;

class LogsFormatter {
 public:
  LogsFormatter(bool timestamps, std::optional<LevelColours> colours) noexcept
      : timestamps_(timestamps), colours_(colours) {}

  // Appends one line without its separator. An empty `module` is written as
  // "...". The time is the local time in force when the line is formatted.
  void format(fmt::memory_buffer& out, base::log::Level level, std::string_view module, std::string_view message,
              std::chrono::system_clock::time_point now) const;

 private:
  bool timestamps_;
  std::optional<LevelColours> colours_;
};

// "2025-03-04 05:06:07.089 +03:00": local date and time, milliseconds cut
// after the third digit, the UTC offset with ":SS" only when it has seconds.
void append_local_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point now);

}  // namespace dunvo::log_fmt
