// The RFC 3339 reader on any text: no failure, and an instant it reads is written in a form
// that reads back as the same instant with the same offset.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_testing.hpp"
#include "platform/timefmt/instant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = timefmt::ParseRFC3339(text);
  if (!t) return 0;
  auto written = timefmt::FormatRFC3339Nano(*t);
  if (!written) return 0;  // outside the years 0000 to 9999 in its own offset
  // The reader is lenient about offsets (up to +24:60, as the time values of JSON are read);
  // only those under a day can be written so that they read back, and only those are ever
  // written into a comments file.
  if (t->offset_sec <= -86400 || t->offset_sec >= 86400) return 0;
  auto back = timefmt::ParseRFC3339(*written);
  fuzz::Check(back.has_value(), "a written instant does not read back");
  fuzz::Check(*back == *t && back->offset_sec == t->offset_sec, "an instant changed on its way through its text");
  (void)timefmt::FormatRFC3339Millis(*t);
  (void)timefmt::ParseHTTPDate(text);
  return 0;
}
