/*
 * Pins the text forms of instants and durations and how text is read back, mostly through tables
 * of input and expected output walked by one loop per test. Formatting is checked from Unix
 * seconds worked out beforehand, while parsing is checked by formatting the parsed instant in UTC,
 * so the parse tests depend on the formatter being right. Error messages are compared in full,
 * which makes their wording part of the contract. Equality of instants ignores the offset, so the
 * parse tests compare offset_sec separately.
 */
#include "platform/timefmt/instant.hpp"

#include <gtest/gtest.h>

namespace pellor::timefmt {
namespace {

using std::chrono::nanoseconds;

// 19724 days of 86400 seconds since 1970, plus 11045 seconds for 3 h 4 min 5 s.
constexpr std::int64_t k20240102T030405Z = 1704164645;

// Fills the fields as given, with no normalising, so nsec must already lie in 0..999'999'999. The
// seconds are UTC: to show a chosen wall clock at an offset, subtract the offset first, as the
// +05:30 row does with 19800.
Instant At(std::int64_t sec, std::int32_t nsec, std::int32_t offset) { return Instant{sec, nsec, offset}; }

TEST(Format, RFC3339NanoAndMillis) {
  struct Case {
    Instant t;
    std::string_view nano;
    std::string_view millis;
  };
  // The fraction is cut, not rounded: 678'999'999 ns gives .678 in the millisecond form. The
  // 30-second offsets move the clock to 03:04:35 or 03:03:35 but print as +00:00, because the
  // suffix has no seconds and "Z" is kept for an offset of exactly zero. In the row for -1, nsec
  // counts forward from unix_sec even before 1970, so the result is one nanosecond short of the
  // epoch.
  const Case kCases[] = {
      {At(k20240102T030405Z, 0, 0), "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.000Z"},
      {At(k20240102T030405Z, 100'000'000, 0), "2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.100Z"},
      {At(k20240102T030405Z - 19800, 123'456'789, 19800), "2024-01-02T03:04:05.123456789+05:30",
       "2024-01-02T03:04:05.123+05:30"},
      {At(k20240102T030405Z + 8 * 3600, 120, -8 * 3600), "2024-01-02T03:04:05.00000012-08:00",
       "2024-01-02T03:04:05.000-08:00"},
      {At(k20240102T030405Z + 7 * 3600, 678'999'999, -7 * 3600), "2024-01-02T03:04:05.678999999-07:00",
       "2024-01-02T03:04:05.678-07:00"},
      {At(k20240102T030405Z, 0, 30), "2024-01-02T03:04:35+00:00", "2024-01-02T03:04:35.000+00:00"},
      {At(k20240102T030405Z, 0, -30), "2024-01-02T03:03:35+00:00", "2024-01-02T03:03:35.000+00:00"},
      {Instant::Zero(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {At(-1, 999'999'999, 0), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
      {At(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {At(253402300799, 0, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nano);
    auto got = FormatRFC3339Nano(c.t);
    // Stops the test here on failure, since dereferencing a result that holds an error would be
    // invalid.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.nano);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
  }
}

TEST(Format, YearRangeIsCheckedInTheInstantsOffset) {
  // 9999-12-31T23:30:00Z is year 10000 at +01:00 and year 9999 at -01:00.
  const std::int64_t late = 253402300799 - 1799;
  // The UTC year is still 9999 here; adding the 3600-second offset moves the clock to 00:30 on the
  // first day of year 10000, and that year decides.
  EXPECT_FALSE(FormatRFC3339Nano(At(late, 0, 3600)).has_value());
  EXPECT_TRUE(FormatRFC3339Nano(At(late, 0, -3600)).has_value());
  EXPECT_TRUE(FormatRFC3339Nano(At(late, 0, 0)).has_value());
  auto before_zero = FormatRFC3339Nano(At(-62167219200 - 1, 0, 0));  // 0000-01-01 minus a second
  ASSERT_FALSE(before_zero.has_value());
  EXPECT_EQ(before_zero.error().message(), "year outside of range [0,9999]");
  // The lower bound is inclusive: the first second of year 0 still formats.
  EXPECT_TRUE(FormatRFC3339Nano(At(-62167219200, 0, 0)).has_value());
}

TEST(Parse, AcceptedForms) {
  struct Case {
    std::string_view in;
    std::string_view utc;  // RFC3339Nano of the UTC instant
    std::int32_t offset;
  };
  // Offset limits are looser than clock limits: +24:00 is taken and moves the UTC time back a
  // whole day, and -00:60 counts as a full hour, giving -3600. The row with ten nines shows that
  // extra digits are dropped without carrying into the seconds.
  const Case kCases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", 0},
      {"2024-01-02T03:04:05.5+02:00", "2024-01-02T01:04:05.5Z", 7200},
      {"2024-01-02T03:04:05.123456789-07:00", "2024-01-02T10:04:05.123456789Z", -25200},
      {"2024-01-02T03:04:05.1234567891234Z", "2024-01-02T03:04:05.123456789Z", 0},  // truncated
      {"2024-01-02T03:04:05.9999999999Z", "2024-01-02T03:04:05.999999999Z", 0},
      {"2024-01-02T3:04:05Z", "2024-01-02T03:04:05Z", 0},         // one-digit hour
      {"2024-01-02T03:04:05,123Z", "2024-01-02T03:04:05.123Z", 0},  // comma fraction
      {"2024-01-02T03:04:05+24:00", "2024-01-01T03:04:05Z", 86400},
      {"2024-01-02T03:04:05-00:60", "2024-01-02T04:04:05Z", -3600},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // UTC() sets the offset to zero, so this compares the point in time alone; for
    // "03:04:05.5+02:00" that is 01:04:05.5Z.
    EXPECT_EQ(FormatRFC3339Nano(t->UTC()).value(), c.utc);
    EXPECT_EQ(t->offset_sec, c.offset);
  }
  // The offset read is the one written back.
  EXPECT_EQ(FormatRFC3339Nano(ParseRFC3339("2024-01-02T03:04:05.50+02:00").value()).value(),
            "2024-01-02T03:04:05.5+02:00");
}

TEST(Parse, Errors) {
  // The middle part shared by the layout mismatch messages, with a space at each end. Appending it
  // through data() works because the view covers a whole literal and so ends in a null byte.
  constexpr std::string_view kAs = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string_view in;
    std::string want;
  };
  // A layout mismatch quotes the input left at the point of failure and the layout element
  // expected there; a value out of range gets a short message instead. In "05.Z" the dot has no
  // digit after it, so it is not taken as a fraction and the rest, ".Z", fails as a zone. The last
  // row fixes the quoting: quotes and backslashes are escaped, and the two bytes of the accented
  // letter appear as \xc3\xa9.
  const Case kCases[] = {
      {"bad", std::string(R"(parsing time "bad")") + kAs.data() + R"("bad" as "2006")"},
      {"2024-01-02 03:04:05Z", std::string(R"(parsing time "2024-01-02 03:04:05Z")") + kAs.data() + R"(" 03:04:05Z" as "T")"},
      {"2024-01-02t03:04:05Z", std::string(R"(parsing time "2024-01-02t03:04:05Z")") + kAs.data() + R"("t03:04:05Z" as "T")"},
      {"2024-01-02T03:04:05z", std::string(R"(parsing time "2024-01-02T03:04:05z")") + kAs.data() + R"("z" as "Z07:00")"},
      {"2024-01-02T03:04:05+0100", std::string(R"(parsing time "2024-01-02T03:04:05+0100")") + kAs.data() + R"("+0100" as "Z07:00")"},
      {"2024-01-02T03:04:05", std::string(R"(parsing time "2024-01-02T03:04:05")") + kAs.data() + R"("" as "Z07:00")"},
      {"2024-1-02T03:04:05Z", std::string(R"(parsing time "2024-1-02T03:04:05Z")") + kAs.data() + R"("1-02T03:04:05Z" as "01")"},
      {"2024-01-02T03:04:05.Z", std::string(R"(parsing time "2024-01-02T03:04:05.Z")") + kAs.data() + R"(".Z" as "Z07:00")"},
      {"24-01-02T03:04:05Z", std::string(R"(parsing time "24-01-02T03:04:05Z")") + kAs.data() + R"("24-01-02T03:04:05Z" as "2006")"},
      {"2024-02-30T00:00:00Z", R"(parsing time "2024-02-30T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-01-02T24:00:00Z", R"(parsing time "2024-01-02T24:00:00Z": hour out of range)"},
      {"2024-01-02T03:60:00Z", R"(parsing time "2024-01-02T03:60:00Z": minute out of range)"},
      {"2024-01-02T03:04:60Z", R"(parsing time "2024-01-02T03:04:60Z": second out of range)"},
      {"2024-01-02T03:04:05+25:00", R"(parsing time "2024-01-02T03:04:05+25:00": time zone offset hour out of range)"},
      {"2024-01-02T03:04:05Zjunk", R"(parsing time "2024-01-02T03:04:05Zjunk": extra text: "junk")"},
      {"\"x\xc3\xa9\\", std::string(R"(parsing time "\"x\xc3\xa9\\")") + kAs.data() + R"("\"x\xc3\xa9\\" as "2006")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(HTTPDate, FormatAndThreeLayouts) {
  const Instant t = At(1136171045, 123, 3600);  // 2006-01-02T03:04:05Z, shown at +01:00
  // Neither the +01:00 offset nor the 123 ns reaches the text.
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 03:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(At(784111777, 0, 0)), "Sun, 06 Nov 1994 08:49:37 GMT");

  struct Case {
    std::string_view in;
    std::optional<std::int64_t> unix_sec;
  };
  // The two-digit year 94 reads as 1994, and the asctime layout pads a one-digit day with a second
  // space. The refused rows cover a zone other than GMT, a day November does not have, missing
  // seconds and a different format altogether.
  const Case kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},  // names are matched without case
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the weekday is not checked
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseHTTPDate(c.in);
    // Both sides must agree on whether there is a value, so the expected seconds can be
    // dereferenced below whenever a date was parsed.
    ASSERT_EQ(got.has_value(), c.unix_sec.has_value());
    if (got) {
      EXPECT_EQ(got->unix_sec, *c.unix_sec);
      EXPECT_EQ(got->offset_sec, 0);
    }
  }
  // The formatted form reads back.
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t))->unix_sec, t.unix_sec);
}

TEST(Duration, GoString) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // Hours never roll over into days, and once a larger unit is printed the smaller ones stay even
  // at zero, as in "1h30m0s". INT64_MIN has no positive counterpart in 64 bits, so its magnitude
  // cannot come from plain negation; its text ends in 808 where INT64_MAX ends in 807.
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {1234567us, "1.234567s"},
      {90min, "1h30m0s"},
      {-2s, "-2s"},
      {36h + 1ns, "36h0m0.000000001s"},
      {61s, "1m1s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Instant, ZeroComparisonAndClock) {
  EXPECT_TRUE(Instant::Zero().IsZero());
  EXPECT_FALSE(Instant::Now().IsZero());
  EXPECT_EQ(At(5, 1, 0), At(5, 1, 3600));  // the offset is presentation only
  // The seconds are equal, so nsec decides; the offset of -3600 has no say.
  EXPECT_LT(At(5, 1, 0), At(5, 2, -3600));
  // A negative nanosecond count borrows from the seconds: 10 s minus 1 ns becomes 9 s and
  // 999'999'999 ns, which keeps nsec in its range.
  Instant t = Instant::FromTimespec(10, -1);
  EXPECT_EQ(t.unix_sec, 9);
  EXPECT_EQ(t.nsec, 999'999'999);
  Instant local = Instant::NowLocal();
  // The zone of the machine running the test is unknown, so this only checks that the offset is
  // plausible.
  EXPECT_LT(std::abs(local.offset_sec), 26 * 3600);
}

}  // namespace
}  // namespace pellor::timefmt
