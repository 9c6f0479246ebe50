#pragma once
// A point in time as seconds and nanoseconds since the Unix epoch. The cluster
// node passes the current time in; nothing here reads a clock.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace unix_ts {

struct Timestamp {
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // always below kNanosPerSec

  // Seconds = m / 1000, nanoseconds = the remainder in ms × 10^6. A negative
  // count rounds the seconds down so that the nanoseconds stay in range
  // (-1 ms is -1 s + 999,000,000 ns).
  static constexpr Timestamp from_millis(std::int64_t millis) noexcept {
    std::int64_t secs = millis / 1000;
    std::int64_t rem = millis % 1000;
    if (rem < 0) {
      rem += 1000;
      secs -= 1;
    }
    return Timestamp{secs, static_cast<std::uint32_t>(rem) * 1'000'000u};
  }

  // Seconds first, then nanoseconds.
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) noexcept = default;

  // Adds a duration, carrying whole seconds out of the nanoseconds. A result
  // beyond the range of the seconds stays at the latest (or earliest)
  // representable time.
  Timestamp plus(std::chrono::nanoseconds d) const noexcept;

  template <typename Rep, typename Period>
  friend Timestamp operator+(const Timestamp& t, std::chrono::duration<Rep, Period> d) noexcept {
    return t.plus(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  template <typename Rep, typename Period>
  Timestamp& operator+=(std::chrono::duration<Rep, Period> d) noexcept {
    return *this = *this + d;
  }

  // Whole seconds ("1"); with a precision p, secs + nanos / 10^9 with exactly
  // p digits after the point ("1.500"), rounded half to even.
  std::string to_string() const;
  std::string to_string(unsigned precision) const;
};

}  // namespace unix_ts

// "{}" prints the whole seconds, "{:.3}" three digits after the point.
template <>
struct fmt::formatter<unix_ts::Timestamp> {
  int precision = -1;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '.') {
      ++it;
      int p = 0;
      bool any = false;
      while (it != ctx.end() && *it >= '0' && *it <= '9') {
        p = p * 10 + (*it - '0');
        any = true;
        ++it;
      }
      if (!any) throw fmt::format_error("missing precision for a timestamp");
      precision = p;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a timestamp");
    return it;
  }

  template <typename Ctx>
  auto format(const unix_ts::Timestamp& t, Ctx& ctx) const {
    const std::string s = precision < 0 ? t.to_string() : t.to_string(static_cast<unsigned>(precision));
    return fmt::format_to(ctx.out(), "{}", s);
  }
};
