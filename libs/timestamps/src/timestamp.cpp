/*
 * Adds durations to timestamps and prints them with a chosen number of decimals. Both work on one
 * signed 128-bit count of nanoseconds, so carries between the two fields need no cases of their
 * own. A time before zero is stored as floored seconds plus a non-negative nanosecond part.
 */
#include "unix_ts/timestamp.hpp"

#include <limits>

namespace unix_ts {

Timestamp Timestamp::plus(std::chrono::nanoseconds d) const noexcept {
  // secs + nanos + d fits in 128 bits whatever the inputs are.
  const __int128 total = static_cast<__int128>(secs) * kNanosPerSec + nanos + d.count();
  __int128 s = total / kNanosPerSec;
  __int128 n = total % kNanosPerSec;
  // Division truncates toward zero, so a total of -1 ns gives s = 0, n = -1; borrowing a second
  // makes it {-1, 999'999'999}.
  if (n < 0) {
    n += kNanosPerSec;
    s -= 1;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Sums outside the range stop at the last or first instant instead of wrapping.
  if (s > kMax) return Timestamp{kMax, kNanosPerSec - 1};
  if (s < kMin) return Timestamp{kMin, 0};
  return Timestamp{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(n)};
}

std::string Timestamp::to_string() const { return fmt::format("{}", secs); }

std::string Timestamp::to_string(unsigned precision) const {
  // The exact value in nanoseconds, sign apart.
  const __int128 total = static_cast<__int128>(secs) * kNanosPerSec + nanos;
  const bool negative = total < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-total) : static_cast<unsigned __int128>(total);

  unsigned digits = precision;
  if (precision < 9) {
    unsigned __int128 step = 1;
    for (unsigned i = precision; i < 9; ++i) step *= 10;
    const unsigned __int128 rem = magnitude % step;
    magnitude /= step;
    // Half goes to even: at precision 0, 2.5 s stays 2 while 1.5 s becomes 2.
    if (rem * 2 > step || (rem * 2 == step && magnitude % 2 == 1)) ++magnitude;
  } else {
    digits = 9;
  }
  unsigned __int128 scale = 1;
  for (unsigned i = 0; i < digits; ++i) scale *= 10;
  const auto whole = static_cast<std::uint64_t>(magnitude / scale);
  const auto frac = static_cast<std::uint64_t>(magnitude % scale);

  std::string out;
  // A value that rounds to zero keeps no sign ("0.0", not "-0.0").
  if (negative && magnitude != 0) out += '-';
  fmt::format_to(std::back_inserter(out), "{}", whole);
  if (precision > 0) {
    out += '.';
    if (digits > 0) fmt::format_to(std::back_inserter(out), "{:0{}}", frac, digits);
    // Adds zeros only for a precision above nine.
    out.append(precision - digits, '0');
  }
  return out;
}

}  // namespace unix_ts
