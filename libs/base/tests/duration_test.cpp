/*
 * Checks the duration parser and its two output forms against tables of exact nanosecond counts.
 * parse accepts many unit spellings, format writes a sum of units that parse can read back, and
 * debug_form writes one decimal number with one unit. A generated set of values ties format and
 * parse together over the non-negative 64-bit range.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace d = base::duration;

// A month is 30.44 days of 86,400 seconds.
constexpr nanoseconds kMonth = 2'630'016s;
// A year is 365.25 days. Twelve months come to 31,560,192 seconds, 2,592 more than a year, so the
// two units are not interchangeable.
constexpr nanoseconds kYear = 31'557'600s;
constexpr nanoseconds kMax = nanoseconds(std::numeric_limits<std::int64_t>::max());

TEST(DurationParse, AcceptedTexts) {
  struct Case {
    std::string_view text;
    nanoseconds value;
  };
  // Terms add up, may repeat a unit and need no blank between them. The last two rows sit at the
  // upper limit: the largest signed 64-bit count, and 292 years, the most whole years that fit.
  const Case cases[] = {
      {"5 sec", 5s},
      {"1 min 30 sec", 90s},
      {"1m30s", 90s},
      {"3s", 3s},
      {"300 sec", 300s},
      {"15 min", 15min},
      {"1h 30m", 90min},
      {"2 hours 1 second", 2h + 1s},
      {"1 hr 1 hrs", 2h},
      {"100ms", 100ms},
      {"1 msec 2 millis", 3ms},
      {"5us", 5us},
      {"5 usec", 5us},
      {"5\xC2\xB5s", 5us},  // µs
      {"10ns 10 nsec 10 nanos", 30ns},
      {"1 seconds 1 secs 1s", 3s},
      {"1 minutes 1 minute 1 mins", 3min},
      {"2 days 1d", 72h},
      {"1 week 1w 1 weeks", 3 * 168h},
      {"1M", kMonth},
      {"2 months 1 month", 3 * kMonth},
      {"1y", kYear},
      {"1 year 2 years", 3 * kYear},
      {"1m 1M", 1min + kMonth},  // letter case tells minute from month
      {"  7s\t\n", 7s},
      {"1 000 sec", 1000s},  // blanks inside a number are skipped
      {"0s", 0s},
      {"0 sec 0 ms", 0s},
      {"1s 1500ms", 2500ms},
      {"9223372036854775807ns", kMax},
      {"292years", 292 * kYear},
  };
  for (const auto& c : cases) {
    auto v = d::parse(c.text);
    // Stops at the first refused text, since the next line dereferences the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->count(), c.value.count()) << c.text;
  }
}

TEST(DurationParse, RefusedTexts) {
  struct Case {
    std::string_view text;
    d::ParseKind kind;
    std::string_view message;
  };
  // Positions in the messages are zero-based byte offsets: in "5 sec foo" the f is at 6. The
  // overflow rows reach the limit in different ways: a number of 2^64, a number of 2^63, a sum one
  // past the maximum, and a multiplication by the unit, as 293 years is about 9.246e18 ns against
  // a maximum of about 9.223e18.
  const Case cases[] = {
      {"", d::ParseKind::Empty, "value was empty"},
      {" \t ", d::ParseKind::Empty, "value was empty"},
      {"30", d::ParseKind::UnitMissing, "time unit needed, for example 30sec or 30ms"},
      {"1m 30", d::ParseKind::UnitMissing, "time unit needed, for example 30sec or 30ms"},
      {"5 parsecs", d::ParseKind::UnknownUnit,
       "unknown time unit \"parsecs\", supported units: ns, us, ms, sec, min, hours, days, weeks, months, years "
       "(and few variations)"},
      {"5 S", d::ParseKind::UnknownUnit, ""},
      {"5 Sec", d::ParseKind::UnknownUnit, ""},
      {"sec", d::ParseKind::NumberExpected, "expected number at 0"},
      {"5 sec foo", d::ParseKind::NumberExpected, "expected number at 6"},
      {"-5s", d::ParseKind::NumberExpected, "expected number at 0"},
      {"1.5s", d::ParseKind::InvalidCharacter, "invalid character at 1"},
      {"5s,", d::ParseKind::InvalidCharacter, "invalid character at 2"},
      {"5 s\xC3\xA9", d::ParseKind::InvalidCharacter, "invalid character at 3"},
      {"18446744073709551616ns", d::ParseKind::NumberOverflow, "number is too large"},
      {"9223372036854775808ns", d::ParseKind::NumberOverflow, "number is too large"},
      {"9223372036854775807ns 1ns", d::ParseKind::NumberOverflow, "number is too large"},
      {"293years", d::ParseKind::NumberOverflow, "number is too large"},
      {"18446744073709551615y", d::ParseKind::NumberOverflow, "number is too large"},
  };
  for (const auto& c : cases) {
    auto v = d::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text;
    // A row with no message checks the kind alone.
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message, c.message) << c.text;
    }
  }
}

TEST(DurationFormat, HumanForms) {
  struct Case {
    nanoseconds value;
    std::string_view text;
  };
  // Larger units are taken out first and zero units are left out. For kMax, 292 years leave
  // 8,552,836 whole seconds; 3 months leave 662,788; 7 days leave 57,988; and that is 16h 6m 28s,
  // followed by the fraction. Weeks are not used, so 168h gives 7days. Day, month and year take a
  // plural s, the shorter units do not.
  const Case cases[] = {
      {0s, "0s"},
      {1s, "1s"},
      {5s, "5s"},
      {90s, "1m 30s"},
      {90min, "1h 30m"},
      {15min, "15m"},
      {100ms, "100ms"},
      {1500ms, "1s 500ms"},
      {1ns, "1ns"},
      {1001us, "1ms 1us"},
      {24h, "1day"},
      {48h + 3h, "2days 3h"},
      {168h, "7days"},
      {kMonth, "1month"},
      {2 * kMonth + 1s, "2months 1s"},
      {kYear, "1year"},
      {2 * kYear, "2years"},
      {kYear + kMonth + 24h + 1h + 1min + 1s + 1ms + 1us + 1ns, "1year 1month 1day 1h 1m 1s 1ms 1us 1ns"},
      {kMax, "292years 3months 7days 16h 6m 28s 854ms 775us 807ns"},
      {-5s, "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::format(c.value), c.text) << c.value.count();
}

TEST(DurationFormat, ReadsBackToTheSameValue) {
  // Fixed points around every unit boundary, then a spread of values over the
  // whole range from a fixed-seed generator.
  std::vector<nanoseconds> values = {0ns,     1ns,      999ns,        1us,  999us, 1ms,  999ms, 1s,
                                     59s,     60s,      3599s,        1h,   24h - 1ns, 24h, kMonth - 1ns, kMonth,
                                     kYear - 1ns, kYear, kMax};
  // The start value must not be zero, because the shift and xor steps below would then yield zero
  // for ever. Being fixed, it makes a failure repeatable.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Vary the magnitude too, so that short durations are covered as well.
    values.push_back(nanoseconds(static_cast<std::int64_t>((x >> 1) >> (i % 63))));
  }
  for (const auto v : values) {
    const std::string text = d::format(v);
    auto back = d::parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    // Comparing counts demands an exact round trip, down to the nanosecond.
    EXPECT_EQ(back->count(), v.count()) << text;
  }
}

TEST(DurationFormat, CanonicalFormOfConfigurationTexts) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Different spellings of one duration come out in one form: units are regrouped, so 300 sec
  // becomes 5m, and a week is written in days.
  const Case cases[] = {
      {"1 min 30 sec", "1m 30s"}, {"5 sec", "5s"}, {"300 sec", "5m"}, {"1 sec", "1s"}, {"15 min", "15m"},
      {"1 week", "7days"},
  };
  // The parse result is dereferenced unchecked, so a row added here must hold a text that parse
  // accepts.
  for (const auto& c : cases) EXPECT_EQ(d::format(*d::parse(c.in)), c.out) << c.in;
}

TEST(DurationDebugForm, OneDecimalNumberWithItsUnit) {
  struct Case {
    nanoseconds value;
    std::string_view text;
  };
  // The unit is the largest of ns, µs, ms and s that keeps the whole part at 1 or more, and
  // seconds are the largest used, so 90 minutes give 5400s. Trailing zeros are dropped and nothing
  // is rounded up: 999999999ns stays 999.999999ms.
  const Case cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {12500us, "12.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {300s, "300s"},
      {1s + 1ns, "1.000000001s"},
      {90min, "5400s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::debug_form(c.value), c.text) << c.value.count();
}

}  // namespace
