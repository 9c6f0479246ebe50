/*
 * Checks timestamp conversion, printing, ordering and addition, mostly through tables of cases.
 * Each table loop puts the row's input into the failure message, so a broken row can be told from
 * its neighbours. The later tests also build their inputs with from_millis, which the first test
 * checks alone, so a failure there should be looked at first.
 */
#include "unix_ts/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using namespace std::chrono_literals;
using unix_ts::Timestamp;

TEST(Timestamp, FromMillis) {
  struct Case {
    std::int64_t millis;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  // The smallest input ends in 808 ms, so its seconds are floored and the rest counts upward:
  // -9'223'372'036'854'776 s plus 192 ms.
  const Case cases[] = {
      {0, 0, 0},
      {1'500, 1, 500'000'000},
      {999, 0, 999'000'000},
      {1'000, 1, 0},
      {1'700'000'000'123, 1'700'000'000, 123'000'000},
      {-1, -1, 999'000'000},  // never passed by callers; nanoseconds stay in range
      {-1'000, -1, 0},
      {std::numeric_limits<std::int64_t>::max(), 9'223'372'036'854'775, 807'000'000},
      {std::numeric_limits<std::int64_t>::min(), -9'223'372'036'854'776, 192'000'000},
  };
  for (const auto& c : cases) {
    const auto t = Timestamp::from_millis(c.millis);
    EXPECT_EQ(t.secs, c.secs) << c.millis;
    EXPECT_EQ(t.nanos, c.nanos) << c.millis;
  }
}

TEST(Timestamp, Display) {
  struct Case {
    Timestamp t;
    int precision;  // -1: none
    std::string_view text;
  };
  // Negative rows hold floored seconds: {-2, 500'000'000} is -1.5 s. At four digits 1.123456789
  // drops 56789 of 100000, more than half, hence 1.1235.
  const Case cases[] = {
      {Timestamp::from_millis(1'500), -1, "1"},
      {Timestamp::from_millis(1'500), 3, "1.500"},
      {Timestamp::from_millis(1'500), 1, "1.5"},
      {Timestamp::from_millis(1'500), 0, "2"},  // half to even
      {Timestamp::from_millis(2'500), 0, "2"},
      {Timestamp{1, 999'999'999}, -1, "1"},     // no rounding without a precision
      {Timestamp{1, 999'999'999}, 3, "2.000"},  // rounding carries into the seconds
      {Timestamp{1, 123'456'789}, 9, "1.123456789"},
      {Timestamp{1, 123'456'789}, 12, "1.123456789000"},
      {Timestamp{1, 123'456'789}, 4, "1.1235"},
      {Timestamp{0, 0}, 2, "0.00"},
      {Timestamp{-2, 500'000'000}, 1, "-1.5"},
      {Timestamp{-1, 999'999'999}, 2, "0.00"},
      {Timestamp{-1, 0}, -1, "-1"},
  };
  for (const auto& c : cases) {
    // The sign is tested before the cast, as -1 would become a huge unsigned precision.
    const std::string shown = c.precision < 0 ? c.t.to_string() : c.t.to_string(static_cast<unsigned>(c.precision));
    EXPECT_EQ(shown, c.text) << c.t.secs << "s " << c.t.nanos << "ns p=" << c.precision;
  }
  // Formatting through fmt must agree with to_string, with and without a precision.
  EXPECT_EQ(fmt::format("{:.3}", Timestamp::from_millis(1'500)), "1.500");
  EXPECT_EQ(fmt::format("{}", Timestamp::from_millis(1'500)), "1");
}

TEST(Timestamp, OrderIsSecondsThenNanos) {
  const Timestamp a{5, 999'999'999};
  const Timestamp b{6, 0};
  const Timestamp c{6, 1};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(b, Timestamp::from_millis(6'000));
  // Nanoseconds count upward before zero too, so this value lies 1 ns below zero.
  EXPECT_GT((Timestamp{0, 0}), (Timestamp{-1, 999'999'999}));
}

TEST(Timestamp, AddingCarriesNanosIntoSeconds) {
  struct Case {
    Timestamp t;
    std::chrono::nanoseconds d;
    Timestamp sum;
  };
  // The -200 ms row borrows a second (10.1 - 0.2 = 9.9), and the last row stops at the greatest
  // timestamp.
  const Case cases[] = {
      {{1, 500'000'000}, 500ms, {2, 0}},
      {{1, 500'000'000}, 499ms, {1, 999'000'000}},
      {{1, 999'999'999}, 1ns, {2, 0}},
      {{1, 600'000'000}, 2'700ms, {4, 300'000'000}},
      {{0, 0}, 0ns, {0, 0}},
      {{10, 100'000'000}, -200ms, {9, 900'000'000}},
      {{std::numeric_limits<std::int64_t>::max(), 0}, 1s, {std::numeric_limits<std::int64_t>::max(), 999'999'999}},
  };
  for (const auto& c : cases) {
    const Timestamp got = c.t + c.d;
    EXPECT_EQ(got, c.sum) << c.t.secs << "s " << c.t.nanos << "ns + " << c.d.count() << "ns";
    // A nanosecond part of a full second or more would break an order that compares seconds first.
    EXPECT_LT(got.nanos, Timestamp::kNanosPerSec);
  }
  Timestamp t{1, 0};
  t += 1500ms;
  EXPECT_EQ(t, (Timestamp{2, 500'000'000}));
  // A deadline is a timestamp plus a duration; it has passed when not later than now.
  const auto deadline = Timestamp::from_millis(1'000) + 250ms;
  // At 1.249 s the 1.250 s deadline is still ahead; the exact moment counts as passed.
  EXPECT_FALSE(deadline <= Timestamp::from_millis(1'249));
  EXPECT_TRUE(deadline <= Timestamp::from_millis(1'250));
}

}  // namespace
