/*
 * Renders one log record as text appended to the caller's buffer: an optional local timestamp, the
 * level, the module and then the message. The coloured layout puts the module before the level and
 * wraps the bracketed part in an escape sequence, while the plain layout puts the level first. No
 * newline is added, so the caller has to end the line.
 */
#include "dunvo/log_fmt.hpp"

#include <ctime>
#include <cstdlib>

namespace dunvo::log_fmt {

namespace {

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

}  // namespace

LevelColours default_colours() noexcept { return LevelColours{{Colour{"31"}, Colour{"35"}, Colour{"32"}, Colour{"36"}, Colour{"37"}}}; }

void append_local_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  // Truncate towards the past for instants before the epoch as well.
  if (millis < 0) {
    // For an instant 1 ms before the epoch the cast to seconds gives 0 and leaves millis at -1;
    // this makes it 999 ms of second -1.
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken first, because division works on the magnitude: an offset of -12600 gives
  // '-', 3 hours and 30 minutes, printed as -03:30.
  if (offset < 0) offset = -offset;
  const long oh = offset / 3600;
  const long om = (offset / 60) % 60;
  const long os = offset % 60;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, sign, oh, om);
  if (os != 0) fmt::format_to(std::back_inserter(out), ":{:02}", os);
}

void LogsFormatter::format(fmt::memory_buffer& out, base::log::Level level, std::string_view module,
                           std::string_view message, std::chrono::system_clock::time_point now) const {
  if (module.empty()) module = "...";
  const std::string_view level_text = base::log::level_name(level);
  if (colours_) {
    append(out, "\x1b[");
    append(out, colours_->of(level).code);
    append(out, "m[");
    if (timestamps_) {
      append_local_time(out, now);
      append(out, "] [");
    }
    append(out, module);
    append(out, "] [");
    append(out, level_text);
    // The reset comes before the message, so only the bracketed prefix is coloured.
    append(out, "]\x1b[0m ");
  } else {
    out.push_back('[');
    if (timestamps_) {
      append_local_time(out, now);
      append(out, "] [");
    }
    append(out, level_text);
    append(out, "] [");
    append(out, module);
    append(out, "] ");
  }
  append(out, message);
}

}  // namespace dunvo::log_fmt
