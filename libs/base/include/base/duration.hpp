#pragma once
// Human-readable durations: the texts of the configuration file, of the
// cluster's state configuration and of log lines ("5 sec", "1 min 30 sec",
// "3s", "1h 30m").
//
// Text form: one or more pairs of a whole number and a unit, blanks between
// and inside the pairs optional ("1m30s" and "1 min 30 sec" are the same);
// the pairs add up. Units, with their names:
//   nanoseconds   nanos nsec ns
//   microseconds  usec us µs
//   milliseconds  millis msec ms
//   seconds       seconds second secs sec s
//   minutes       minutes minute mins min m
//   hours         hours hour hrs hr h
//   days          days day d
//   weeks         weeks week w
//   months        months month M      (30.44 days, 2,630,016 s)
//   years         years year y        (365.25 days, 31,557,600 s)
// Unit names are case-sensitive: "M" is a month, "m" a minute.
//
// Values are std::chrono::nanoseconds, so the longest duration is about 292
// years; a longer text is refused as too large.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::duration {

enum class ParseKind {
  Empty,             // "value was empty"
  InvalidCharacter,  // "invalid character at {offset}"
  NumberExpected,    // "expected number at {offset}"
  UnitMissing,       // "time unit needed, for example {n}sec or {n}ms"
  UnknownUnit,       // "unknown time unit {unit debug form}, supported units: ..."
  NumberOverflow,    // "number is too large"
};
using ParseError = Error<ParseKind>;

std::expected<std::chrono::nanoseconds, ParseError> parse(std::string_view text);

// The human-readable form: the non-zero parts from years down to nanoseconds,
// separated by blanks: "1year 2months 3days 4h 5m 6s 7ms 8us 9ns", with the
// three calendar units in the plural above one ("2days"); zero is "0s". The
// text reads back through `parse` to the same value. A negative duration
// (never produced by `parse`) gets a leading minus sign.
std::string format(std::chrono::nanoseconds d);
void append_format(std::string& out, std::chrono::nanoseconds d);

// The compact debug form: one decimal number with the largest fitting unit of
// s, ms, µs and ns and no trailing zeros: "300s", "1.5s", "12.5ms", "0ns",
// "1.000000001s".
std::string debug_form(std::chrono::nanoseconds d);

}  // namespace base::duration
