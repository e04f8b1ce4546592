/*
 * Converts instants, held as Unix seconds, nanoseconds and a zone offset, to and from RFC 3339 and
 * HTTP date text, and formats durations. Formatting splits the seconds into calendar fields with
 * ToCivil, after adding the offset for RFC 3339, and appends them zero-padded. Parsing goes the
 * other way: ParseLayout walks a constant table of chunks while consuming the input from the
 * front, then joins the fields with DaysFromCivil and subtracts the offset. The system is asked
 * only for the clock and the local offset.
 */
#include "platform/timefmt/instant.hpp"

#include <time.h>

#include <array>
#include <cstdlib>

#include "platform/text/text.hpp"

namespace pellor::timefmt {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of the proleptic Gregorian date y-m-d (m 1..12).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // An era is 400 years. Subtracting 399 makes the truncating division round down for negative
  // years: -1 gives era -1 and year-of-era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March; (153 * n + 2) / 5 is the number of days before the n-th
  // month, for example 31 for April (n = 1).
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in an era and 719468 moves the origin from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Calendar fields without a zone; whoever fills them has already applied the offset. The year is
// not limited to four digits.
struct Civil {
  std::int64_t year;
  unsigned month, day;
  unsigned hour, minute, second;
  unsigned weekday;  // 0 = Sunday
};

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates towards zero, so a negative inexact quotient is lowered by one: -1 /
  // 86400 becomes -1 instead of 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The inverse of DaysFromCivil, with the time of day added. Rounding down keeps the time of day
// positive before 1970: -1 gives day -1 and second 86399, which is 1969-12-31 23:59:59.
Civil ToCivil(std::int64_t local_sec) {
  const std::int64_t days = FloorDiv(local_sec, kSecondsPerDay);
  const std::int64_t sod = local_sec - days * kSecondsPerDay;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For doe 135080 that is (135080 - 92 + 3 - 0) /
  // 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1 to 12; for January and February the year is raised
  // again below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  // days % 7 may be as low as -6, and adding 11 keeps the sum positive: day 0 gives 4 (Thursday)
  // and day -1 gives 3 (Wednesday).
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1 to 12, as it indexes the table directly.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// `width` is a minimum: longer numbers are written in full, and a minus sign is not counted, so -5
// at width 4 gives -0005.
void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  // Collects digits lowest first; the do loop makes zero produce one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// "Z" for a zero offset, otherwise ±hh:mm with the seconds dropped.
void AppendZone(std::string& out, std::int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  std::int32_t zone = offset / 60;  // truncates towards zero, so -30 s prints as +00:00
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  // An offset of -19800 s is -330 minutes and prints as -05:30.
  AppendInt(out, zone / 60, 2);
  out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

void AppendDateTime(std::string& out, const Civil& c) {
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
}

// ---- Parsing with Go layouts ----

enum class Std {
  // Closes every table; on reaching it the parser requires that no input is left.
  kEnd,
  kLongYear,     // 2006
  kYear,         // 06
  kZeroMonth,    // 01
  kMonth,        // Jan
  kZeroDay,      // 02
  kUnderDay,     // _2
  kHour,         // 15
  kZeroMinute,   // 04
  kZeroSecond,   // 05
  kColonTZ,      // Z07:00
  kTZName,       // MST
  kWeekDay,      // Mon
  kLongWeekDay,  // Monday
};

// One parsing step: the literal `prefix`, then the element `std`. `text` is the element's spelling
// in the layout and serves only error messages.
struct Chunk {
  std::string_view prefix;
  Std std;
  std::string_view text;
};

// Quoted in error messages only; the table below does the parsing, so the two have to be changed
// together.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";
constexpr Chunk kRFC3339[] = {
    {"", Std::kLongYear, "2006"}, {"-", Std::kZeroMonth, "01"},  {"-", Std::kZeroDay, "02"},
    {"T", Std::kHour, "15"},      {":", Std::kZeroMinute, "04"}, {":", Std::kZeroSecond, "05"},
    {"", Std::kColonTZ, "Z07:00"}, {"", Std::kEnd, ""},
};
// The closing chunk carries the literal " GMT", so this form accepts no other zone.
constexpr Chunk kIMFFixdate[] = {  // Mon, 02 Jan 2006 15:04:05 GMT
    {"", Std::kWeekDay, "Mon"},     {", ", Std::kZeroDay, "02"},   {" ", Std::kMonth, "Jan"},
    {" ", Std::kLongYear, "2006"},  {" ", Std::kHour, "15"},       {":", Std::kZeroMinute, "04"},
    {":", Std::kZeroSecond, "05"},  {" GMT", Std::kEnd, ""},
};
constexpr Chunk kRFC850[] = {  // Monday, 02-Jan-06 15:04:05 MST
    {"", Std::kLongWeekDay, "Monday"}, {", ", Std::kZeroDay, "02"},   {"-", Std::kMonth, "Jan"},
    {"-", Std::kYear, "06"},           {" ", Std::kHour, "15"},       {":", Std::kZeroMinute, "04"},
    {":", Std::kZeroSecond, "05"},     {" ", Std::kTZName, "MST"},    {"", Std::kEnd, ""},
};
// Has no zone element, so the time is taken as UTC.
constexpr Chunk kANSIC[] = {  // Mon Jan _2 15:04:05 2006
    {"", Std::kWeekDay, "Mon"},    {" ", Std::kMonth, "Jan"},      {" ", Std::kUnderDay, "_2"},
    {" ", Std::kHour, "15"},       {":", Std::kZeroMinute, "04"},  {":", Std::kZeroSecond, "05"},
    {" ", Std::kLongYear, "2006"}, {"", Std::kEnd, ""},
};

// The bounds check lets callers probe past the end of the input.
bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither `s` nor `out` is touched, so the caller's default stays in place.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes the literal `prefix`; a space in it matches any run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A space needs at least one space in the input, unless the input is used up; in that case
      // the element that follows reports the failure.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Decimal digits only, no sign; false on anything else or overflow.
bool Atoi(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so v * 10 + 9 still fits in 64 bits.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Case-insensitive match of one of `names` at the start of `s`.
template <std::size_t N>
bool LookupName(std::string_view& s, const std::array<std::string_view, N>& names, int& index) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto& name = names[i];
    // Both sides are lowered, so "JAN" matches "Jan". No name in a table is a prefix of another,
    // so the order does not affect the result.
    if (s.size() >= name.size() && text::AsciiLower(s.substr(0, name.size())) == text::AsciiLower(name)) {
      index = static_cast<int>(i);
      s.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// Length of a signed hour offset like "+3" or "-10" (hours up to 23) at the start of s, or 0.
std::size_t SignedOffsetLen(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  std::size_t i = 1;
  std::int64_t x = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    x = x * 10 + (s[i] - '0');
    // An hour above 23 rejects the whole offset and also keeps x small: in "GMT+24" only "GMT" is
    // the zone, and "+24" is left over.
    if (x > 23) return 0;
    ++i;
  }
  return i == 1 ? 0 : i;
}

// Length of a time-zone abbreviation at the start of s ("GMT", "PST", "CEST", "GMT+3"), or 0.
std::size_t TimeZoneLen(std::string_view s) {
  if (s.size() < 3) return 0;
  // These two contain a lower-case letter, which the upper-case count below would stop at.
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  if (s.starts_with("GMT")) return 3 + SignedOffsetLen(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return SignedOffsetLen(s);
  // Counts up to six capitals so that a run too long for an abbreviation reaches the default case
  // instead of being cut to five.
  std::size_t upper = 0;
  while (upper < s.size() && upper < 6 && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    // Four-letter zones must end in T, as CEST does; WITA is the one exception.
    case 4: return (s[3] == 'T' || s.starts_with("WITA")) ? 4 : 0;
    case 5: return s[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

struct ParseFailure {
  std::string message;
};

// Works on bytes, unlike text::Quote: é becomes \xc3\xa9 and a newline \x0a.
std::string QuoteForTime(std::string_view s) {
  // Non-ASCII and control bytes as \xHH; quote and backslash escaped.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string CannotParse(std::string_view layout, std::string_view value, std::string_view value_elem,
                        std::string_view layout_elem) {
  return "parsing time " + QuoteForTime(value) + " as " + QuoteForTime(layout) + ": cannot parse " +
         QuoteForTime(value_elem) + " as " + QuoteForTime(layout_elem);
}

// `message` follows the quoted value directly, so callers supply the leading ": " themselves.
std::string WithMessage(std::string_view value, std::string_view message) {
  return "parsing time " + QuoteForTime(value) + std::string(message);
}

// Runs the chunks in order. `value` is the unread rest of the input and `original` stays whole for
// messages. Fields are only collected in the loop; the day check and the zone have to wait until
// all chunks are read.
template <std::size_t N>
errors::Result<Instant> ParseLayout(const Chunk (&layout)[N], std::string_view layout_text,
                                    std::string_view original) {
  std::string_view value = original;
  std::int64_t year = 0;
  // -1 marks a month or day that no chunk has set.
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  std::int64_t nsec = 0;
  bool have_offset = false;
  std::int32_t zone_offset = 0;
  std::string_view zone_name;

  for (const Chunk& chunk : layout) {
    if (!Skip(value, chunk.prefix)) {
      return errors::Fail(errors::Error(CannotParse(layout_text, original, value, chunk.prefix)));
    }
    if (chunk.std == Std::kEnd) {
      if (!value.empty()) {
        return errors::Fail(errors::Error(WithMessage(original, ": extra text: " + QuoteForTime(value))));
      }
      break;
    }
    // Elements may consume input before they fail, so the message quotes the rest as it was when
    // this element began.
    const std::string_view hold = value;
    bool ok = true;
    std::string_view range_error;
    switch (chunk.std) {
      case Std::kEnd:
        break;
      case Std::kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        // Atoi takes digits only, so exactly four digits are needed and "+" or "-" cannot slip in.
        ok = Atoi(value.substr(0, 4), year);
        value.remove_prefix(4);
        break;
      case Std::kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::int64_t y = 0;
        ok = Atoi(value.substr(0, 2), y);
        if (ok) {
          value.remove_prefix(2);
          // Two-digit years pivot at 69: 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to
          // 2068.
          year = y >= 69 ? y + 1900 : y + 2000;
        }
        break;
      }
      case Std::kZeroMonth:
        ok = GetNum(value, true, month);
        // `ok` is tested first because a failed read leaves month at -1, which would be reported
        // as out of range rather than unparsable.
        if (ok && (month <= 0 || month > 12)) range_error = "month";
        break;
      case Std::kMonth: {
        int idx = 0;
        ok = LookupName(value, kShortMonths, idx);
        month = idx + 1;
        break;
      }
      case Std::kZeroDay:
      case Std::kUnderDay:
        if (chunk.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Only the zero-padded form insists on two digits. The upper limit depends on month and
        // year and is checked after the loop.
        ok = GetNum(value, chunk.std == Std::kZeroDay, day);
        break;
      case Std::kHour:
        // A single digit is accepted here, so "T5:04:05" parses as hour 5.
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_error = "hour";
        break;
      case Std::kZeroMinute:
        ok = GetNum(value, true, minute);
        if (minute < 0 || minute >= 60) range_error = "minute";
        break;
      case Std::kZeroSecond:
        ok = GetNum(value, true, second);
        if (!ok) break;
        // 60 is refused as well, so a leap second does not parse.
        if (second < 0 || second >= 60) {
          range_error = "second";
          break;
        }
        // A fraction the layout does not mention is still read: "." or "," and digits,
        // past the ninth digit truncated.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          std::size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          // n counts the point and its digits, so at most nine digits are used. ".12345" gives n =
          // 6, digits = 5 and frac = 12345, which four multiplications by ten turn into 123450000
          // ns.
          std::size_t digits = std::min<std::size_t>(n, 10) - 1;
          std::int64_t frac = 0;
          Atoi(value.substr(1, digits), frac);
          for (std::size_t i = digits; i < 9; ++i) frac *= 10;
          nsec = frac;
          // Removes the digits past the ninth too, so they are not mistaken for the zone.
          value.remove_prefix(n);
        }
        break;
      case Std::kColonTZ: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          have_offset = true;
          zone_offset = 0;
          break;
        }
        // The numeric form is exactly ±hh:mm, six characters with the colon at index 3.
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        const char sign = value[0];
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        value.remove_prefix(6);
        int hr = 0, mn = 0;
        ok = GetNum(hh, true, hr) && GetNum(mm, true, mn);
        // Offsets of 24 hours or 60 minutes occur in the wild and are let through.
        if (hr > 24) range_error = "time zone offset hour";
        if (mn > 60) range_error = "time zone offset minute";
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds.
        zone_offset = (hr * 60 + mn) * 60;
        if (sign == '-') {
          zone_offset = -zone_offset;
        } else if (sign != '+') {
          ok = false;
        }
        have_offset = true;
        break;
      }
      case Std::kTZName: {
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          have_offset = true;
          zone_offset = 0;
          break;
        }
        const std::size_t n = TimeZoneLen(value);
        if (n == 0) {
          ok = false;
          break;
        }
        // The name is only noted here; its offset is worked out after the loop.
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kWeekDay: {
        int idx = 0;
        ok = LookupName(value, kShortDays, idx);  // the weekday is read but not checked
        break;
      }
      case Std::kLongWeekDay: {
        int idx = 0;
        ok = LookupName(value, kLongDays, idx);
        break;
      }
    }
    // Tested before `ok`, so an out-of-range field gets the more precise message.
    if (!range_error.empty()) {
      return errors::Fail(errors::Error(WithMessage(original, ": " + std::string(range_error) + " out of range")));
    }
    if (!ok) return errors::Fail(errors::Error(CannotParse(layout_text, original, hold, chunk.text)));
  }

  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Rejects 2023-02-29 but accepts 2024-02-29.
  if (day < 1 || day > DaysIn(month, year)) {
    return errors::Fail(errors::Error(WithMessage(original, ": day out of range")));
  }

  // The fields read as if they were UTC; the offset is taken off when t is filled.
  // 1970-01-01T01:00:00+01:00 gives 3600 here and 0 in the end.
  std::int64_t sec = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                     hour * 3600 + minute * 60 + second;
  if (!have_offset && !zone_name.empty()) {
    // A named zone: only "GMT±h" carries a known offset; other names count as UTC.
    zone_offset = 0;
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) {
      // Skips "GMT" and the sign: "GMT+3" gives 3 * 3600 = 10800.
      zone_offset = static_cast<std::int32_t>(std::atoi(std::string(zone_name.substr(4)).c_str()) * 3600);
      if (zone_name[3] == '-') zone_offset = -zone_offset;
    }
  }
  Instant t;
  t.unix_sec = sec - zone_offset;
  t.nsec = static_cast<std::int32_t>(nsec);
  t.offset_sec = zone_offset;
  return t;
}

// Writes the fraction of v / 10^prec (".12345") without trailing zeros into the tail of
// buf ending at w, the point left out when the fraction is zero. Returns the new start and
// v / 10^prec.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, and printing starts at the first non-zero one, which drops
    // trailing zeros. v = 1500 with prec 3 writes ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes leftwards from w and returns the new start. Zero has its own branch because the loop
// would write nothing.
std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Instant Instant::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts.tv_sec, ts.tv_nsec);
}

Instant Instant::NowLocal() {
  Instant t = Now();
  const time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm tm {};
  // The instant itself is unchanged and only the display offset is set; if the lookup fails the
  // offset stays 0.
  if (localtime_r(&secs, &tm) != nullptr) t.offset_sec = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

Instant Instant::FromTimespec(std::int64_t sec, std::int64_t nsec) {
  // Carries whole seconds out of nsec so that it ends in 0 to 999999999: sec 5 with nsec -1
  // becomes sec 4 with nsec 999999999.
  sec += FloorDiv(nsec, 1'000'000'000);
  nsec -= FloorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  return Instant{sec, static_cast<std::int32_t>(nsec), 0};
}

errors::Result<std::string> FormatRFC3339Nano(const Instant& t) {
  const Civil c = ToCivil(t.unix_sec + t.offset_sec);
  // The year is checked after the offset is added, as that shift can carry a time across a year
  // boundary.
  if (c.year < 0 || c.year > 9999) {
    return errors::Fail(errors::Error("year outside of range [0,9999]"));
  }
  std::string out;
  out.reserve(36);
  AppendDateTime(out, c);
  if (t.nsec != 0) {
    char digits[10];
    std::int32_t v = t.nsec;
    // Fills all nine places so that leading zeros survive: 5000000 ns is "005000000", trimmed
    // below to ".005".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  }
  AppendZone(out, t.offset_sec);
  return out;
}

// Always writes three fraction digits, cut and not rounded: 999999999 ns prints as .999. Unlike
// the nanosecond form it does not refuse any year.
std::string FormatRFC3339Millis(const Instant& t) {
  const Civil c = ToCivil(t.unix_sec + t.offset_sec);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c);
  out.push_back('.');
  AppendInt(out, t.nsec / 1'000'000, 3);
  AppendZone(out, t.offset_sec);
  return out;
}

errors::Result<Instant> ParseRFC3339(std::string_view s) { return ParseLayout(kRFC3339, kRFC3339Layout, s); }

std::string FormatHTTPDate(const Instant& t) {
  // The offset is left out because the text always ends in GMT; the nanoseconds are dropped.
  const Civil c = ToCivil(t.unix_sec);
  std::string out;
  out.reserve(29);
  out += kShortDays[c.weekday];
  out += ", ";
  AppendInt(out, c.day, 2);
  out.push_back(' ');
  out += kShortMonths[c.month - 1];
  out.push_back(' ');
  AppendInt(out, c.year, 4);
  out.push_back(' ');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
  out += " GMT";
  return out;
}

std::optional<Instant> ParseHTTPDate(std::string_view s) {
  // Each attempt starts again from the whole of s. The errors of failed attempts are discarded, so
  // the caller only learns that no form matched.
  if (auto t = ParseLayout(kIMFFixdate, "Mon, 02 Jan 2006 15:04:05 GMT", s)) return t->UTC();
  if (auto t = ParseLayout(kRFC850, "Monday, 02-Jan-06 15:04:05 MST", s)) return t->UTC();
  if (auto t = ParseLayout(kANSIC, "Mon Jan _2 15:04:05 2006", s)) return t->UTC();
  return std::nullopt;
}

// Builds the text from the end of the buffer backwards, since units and low digits are known
// first. 1500000 ns gives "1.5ms" and 90 s gives "1m30s"; once a larger unit appears the smaller
// ones are kept, as in "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Negating as unsigned also works for the smallest 64-bit value, whose magnitude does not fit in
  // a signed one.
  if (neg) u = ~u + 1;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer is filled backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves u as whole seconds, which the next steps split into seconds, minutes and hours.
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        // Hours are the largest unit and are not reduced further, so two days print as "48h0m0s".
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace pellor::timefmt
