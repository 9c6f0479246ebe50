/*
 * Converts between duration texts and nanosecond counts. Parsing adds number-and-unit pairs into
 * an unsigned 64-bit total and refuses what the signed result cannot hold; both output forms work
 * on the unsigned magnitude, after a minus sign if needed. parse and append_format share the month
 * and year lengths, and each suffix append_format writes is in the unit table. Changing one side
 * alone would break the round trip.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/escape.hpp"

namespace base::duration {

namespace {

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1'000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;
constexpr std::uint64_t kMin = 60 * kSec;
constexpr std::uint64_t kHour = 3'600 * kSec;
constexpr std::uint64_t kDay = 86'400 * kSec;
constexpr std::uint64_t kWeek = 7 * kDay;
// Month and year are also kept in seconds because append_format splits whole seconds, not
// nanoseconds.
constexpr std::uint64_t kMonthSecs = 2'630'016;   // 30.44 days
constexpr std::uint64_t kYearSecs = 31'557'600;   // 365.25 days
constexpr std::uint64_t kMonth = kMonthSecs * kSec;
constexpr std::uint64_t kYear = kYearSecs * kSec;
constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Every accepted unit name. Matching is exact, so "M" (month) and "m"
// (minute) stay apart.
constexpr Unit kUnits[] = {
    {"nanos", kNs},    {"nsec", kNs},    {"ns", kNs},
    {"usec", kUs},     {"us", kUs},      {"\xC2\xB5s", kUs},  // µs
    {"millis", kMs},   {"msec", kMs},    {"ms", kMs},
    {"seconds", kSec}, {"second", kSec}, {"secs", kSec}, {"sec", kSec}, {"s", kSec},
    {"minutes", kMin}, {"minute", kMin}, {"mins", kMin}, {"min", kMin}, {"m", kMin},
    {"hours", kHour},  {"hour", kHour},  {"hrs", kHour}, {"hr", kHour}, {"h", kHour},
    {"days", kDay},    {"day", kDay},    {"d", kDay},
    {"weeks", kWeek},  {"week", kWeek},  {"w", kWeek},
    {"months", kMonth}, {"month", kMonth}, {"M", kMonth},
    {"years", kYear},  {"year", kYear},  {"y", kYear},
};

// The result points into the static table and stays valid; null means that no name matched
// exactly.
const Unit* find_unit(std::string_view name) {
  for (const auto& u : kUnits)
    if (u.name == name) return &u;
  return nullptr;
}

// Plain comparisons, so the locale has no influence and a negative char simply matches nothing.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Length of the unit character at `i` (ASCII letter, or the two bytes of µ),
// 0 when there is none.
std::size_t unit_char_len(std::string_view s, std::size_t i) {
  // Reads s[i] unchecked: i must be below s.size(). The substr below clamps at the end, so a lone
  // first byte of µ does not match.
  if (is_letter(s[i])) return 1;
  if (s.substr(i, 2) == "\xC2\xB5") return 2;
  return 0;
}

ParseError empty() { return ParseError(ParseKind::Empty, "value was empty"); }
ParseError invalid_character(std::size_t at) {
  return ParseError(ParseKind::InvalidCharacter, fmt::format("invalid character at {}", at));
}
ParseError number_expected(std::size_t at) {
  return ParseError(ParseKind::NumberExpected, fmt::format("expected number at {}", at));
}
ParseError unit_missing(std::uint64_t value) {
  return ParseError(ParseKind::UnitMissing, fmt::format("time unit needed, for example {0}sec or {0}ms", value));
}
ParseError unknown_unit(std::string_view unit) {
  return ParseError(ParseKind::UnknownUnit,
                    fmt::format("unknown time unit {}, supported units: ns, us, ms, sec, min, hours, days, weeks, "
                                "months, years (and few variations)",
                                escape::str_debug(unit)));
}
ParseError number_overflow() { return ParseError(ParseKind::NumberOverflow, "number is too large"); }

// The caller passes the same `started` to each call, so a blank goes only between parts that were
// really written, whichever of them is first.
void append_part(std::string& out, bool& started, std::uint64_t value, std::string_view unit, bool plural) {
  if (value == 0) return;
  if (started) out += ' ';
  fmt::format_to(std::back_inserter(out), "{}{}", value, unit);
  if (plural && value > 1) out += 's';
  started = true;
}

}  // namespace

// Each round of the loop reads one pair; offsets in errors count bytes from the start of the text.
// "1m30s" gives 1 × 60 s, then 30 × 1 s, so the total is 90,000,000,000 ns.
std::expected<std::chrono::nanoseconds, ParseError> parse(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::uint64_t total = 0;
  bool any = false;
  while (true) {
    while (i < n && is_space(s[i])) ++i;
    if (i == n) {
      // A total of 0 cannot tell a blank text from "0s", so the flag decides.
      if (!any) return std::unexpected(empty());
      return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
    }
    if (!is_digit(s[i])) return std::unexpected(number_expected(i));
    // The number; blanks between its digits are skipped, as "1 000 sec" reads
    // as a thousand seconds.
    std::uint64_t value = 0;
    while (i < n) {
      if (is_digit(s[i])) {
        // The builtins return true when the exact result does not fit 64 bits, so a long run of
        // digits is refused instead of wrapping round.
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(s[i] - '0'), &value))
          return std::unexpected(number_overflow());
        ++i;
      } else if (is_space(s[i])) {
        ++i;
      } else if (unit_char_len(s, i) != 0) {
        break;
      } else {
        return std::unexpected(invalid_character(i));
      }
    }
    // The unit; it ends at a blank, at the next pair's first digit or at the end.
    const std::size_t start = i;
    // Letters that touch form one name: "5minsec" is looked up as "minsec" and refused as unknown,
    // while "1m30s" splits at the 3.
    while (i < n) {
      const std::size_t len = unit_char_len(s, i);
      if (len != 0) {
        i += len;
      } else if (is_digit(s[i]) || is_space(s[i])) {
        break;
      } else {
        return std::unexpected(invalid_character(i));
      }
    }
    const std::string_view name = s.substr(start, i - start);
    // The number loop ends only at a unit character or at the end of the text, so an empty name
    // means the text stopped after the number: "5 " reports 5sec and 5ms as examples.
    if (name.empty()) return std::unexpected(unit_missing(value));
    const Unit* unit = find_unit(name);
    if (unit == nullptr) return std::unexpected(unknown_unit(name));
    std::uint64_t part;
    // The third test catches sums that fit unsigned but not signed 64 bits: "293 years" is about
    // 9.246e18 ns, above the limit of about 9.223e18. As it runs after every pair, the cast on
    // return cannot change the value.
    if (__builtin_mul_overflow(value, unit->nanos, &part) || __builtin_add_overflow(total, part, &total) ||
        total > kMax)
      return std::unexpected(number_overflow());
    any = true;
  }
}

void append_format(std::string& out, std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) {
    out += "0s";
    return;
  }
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t total = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    // Two's complement negation done unsigned: for -1 all bits are set, ~ gives 0 and adding 1
    // gives 1. Negating the most negative count as a signed value would overflow.
    total = ~total + 1;
  }
  // Each unit takes its whole part and passes the remainder down. 90,061 s holds no year or month,
  // then 1 day with 3,661 s left, giving "1day 1h 1m 1s". Weeks are not split off, so two weeks
  // read "14days".
  const std::uint64_t secs = total / kSec;
  const std::uint64_t nanos = total % kSec;
  const std::uint64_t years = secs / kYearSecs;
  const std::uint64_t year_rest = secs % kYearSecs;
  const std::uint64_t months = year_rest / kMonthSecs;
  const std::uint64_t month_rest = year_rest % kMonthSecs;
  const std::uint64_t days = month_rest / 86'400;
  const std::uint64_t day_rest = month_rest % 86'400;

  bool started = false;
  append_part(out, started, years, "year", true);
  append_part(out, started, months, "month", true);
  append_part(out, started, days, "day", true);
  append_part(out, started, day_rest / 3'600, "h", false);
  append_part(out, started, day_rest % 3'600 / 60, "m", false);
  append_part(out, started, day_rest % 60, "s", false);
  append_part(out, started, nanos / kMs, "ms", false);
  // Division comes first, then the remainder drops the milliseconds: for 7,008,009 ns, 7,008 %
  // 1,000 leaves 8 us.
  append_part(out, started, nanos / kUs % 1'000, "us", false);
  append_part(out, started, nanos % 1'000, "ns", false);
}

std::string format(std::chrono::nanoseconds d) {
  std::string out;
  append_format(out, d);
  return out;
}

std::string debug_form(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  std::uint64_t total = static_cast<std::uint64_t>(count);
  std::string out;
  if (count < 0) {
    out += '-';
    total = ~total + 1;
  }
  std::uint64_t whole;
  std::uint64_t fraction;
  std::uint64_t divisor;  // place value of the first fraction digit
  std::string_view unit;
  // The unit is the largest one that leaves a whole part of at least 1; below a microsecond the
  // count is printed as it is, zero included.
  if (total >= kSec) {
    whole = total / kSec;
    fraction = total % kSec;
    divisor = kSec / 10;
    unit = "s";
  } else if (total >= kMs) {
    whole = total / kMs;
    fraction = total % kMs;
    divisor = kMs / 10;
    unit = "ms";
  } else if (total >= kUs) {
    whole = total / kUs;
    fraction = total % kUs;
    divisor = kUs / 10;
    unit = "\xC2\xB5s";  // µs
  } else {
    whole = total;
    fraction = 0;
    divisor = 1;
    unit = "ns";
  }
  fmt::format_to(std::back_inserter(out), "{}", whole);
  if (fraction != 0) {
    out += '.';
    // Long division, one digit per round, until nothing remains; that leaves out trailing zeros
    // but keeps inner ones. 12,050,000 ns has whole 12, fraction 50,000 and divisor 100,000:
    // digits 0 and 5, so "12.05ms". At divisor 1 the remainder becomes 0, so the loop ends before
    // a zero divisor is used.
    while (fraction != 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace base::duration
