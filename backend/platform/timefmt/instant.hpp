// Instants: a point in time with nanoseconds plus the UTC offset it is presented in.
//
//   auto t = timefmt::ParseRFC3339("2024-01-02T03:04:05.5+02:00");   // keeps +02:00
//   timefmt::FormatRFC3339Nano(t->UTC()) == "2024-01-02T01:04:05.5Z"
//
// Comparison looks only at the point in time, never at the offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace pellor::timefmt {

struct Instant {
  std::int64_t unix_sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;              // 0..999'999'999
  std::int32_t offset_sec = 0;        // presentation offset east of UTC

  // The zero instant is 0001-01-01T00:00:00Z, the "no time given" value.
  static constexpr std::int64_t kZeroUnix = -62135596800;
  static Instant Zero() { return Instant{}; }
  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }

  static Instant Now();       // system clock, UTC
  static Instant NowLocal();  // system clock in the process's local offset
  static Instant FromTimespec(std::int64_t sec, std::int64_t nsec);  // UTC

  Instant UTC() const { return Instant{unix_sec, nsec, 0}; }
  Instant TruncateToSeconds() const { return Instant{unix_sec, 0, offset_sec}; }

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.unix_sec == b.unix_sec && a.nsec == b.nsec;
  }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.unix_sec <=> b.unix_sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" or ±hh:mm.
// Fails when the year (in the instant's offset) lies outside 0..9999.
errors::Result<std::string> FormatRFC3339Nano(const Instant& t);

// RFC 3339 with exactly three fraction digits (truncated): the structured log's text form.
std::string FormatRFC3339Millis(const Instant& t);

// Reads RFC 3339 as JSON time values are read: YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm), the
// offset kept, fraction digits past the ninth truncated. Errors read like
// `parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006"`.
errors::Result<Instant> ParseRFC3339(std::string_view s);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT", always UTC.
std::string FormatHTTPDate(const Instant& t);
// Accepts the IMF-fixdate, RFC 850 and asctime layouts; nullopt when none parses.
std::optional<Instant> ParseHTTPDate(std::string_view s);

// A duration as hours, minutes and seconds with the fraction that is needed ("1h30m0s",
// "2.5s"), or below a second in the largest unit that keeps it at least 1 ("1.5ms", "1.5µs",
// "7ns"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pellor::timefmt
