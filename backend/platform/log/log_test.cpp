/*
 * Pins the exact bytes of the logger's text, JSON and builtin layouts, and checks how its sinks
 * behave under load. The layout tests hand FormatLine a fixed Instant and compare whole lines, so
 * neither the clock nor a sink takes part. Tests that log through Info, Warn or a line adapter
 * capture the sink's output and match the parts around the time, which differs from run to run.
 * The descriptor tests push long or numerous records through a pipe or a temporary file, then read
 * the bytes back to see that no line is cut, mixed or lost.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellor::log {
namespace {

using namespace std::chrono_literals;

// 2024-01-02T03:04:05.678901234-07:00
const timefmt::Instant kAt{1704164645 + 7 * 3600, 678'901'234, -7 * 3600};
// 1704164645 is 03:04:05 UTC on the same day. kAt adds seven hours to it and takes them back
// through its offset, so both instants show the same wall clock and differ only in fraction and
// zone.
const timefmt::Instant kAtUTC{1704164645, 0, 0};

// Collects what a logger writes, copying each view into a string of its own. The sink keeps a
// pointer to this object, so a Captured must stay in place and outlive every logger that uses it.
// There is no lock, so only one thread may log into it at a time.
struct Captured {
  std::vector<std::string> lines;
  Sink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The sink throws lines away: tests using this logger look at the string FormatLine returns.
Logger Text() { return Logger(Level::Info, Format::Text, [](std::string_view) {}); }
Logger Json() { return Logger(Level::Info, Format::Json, [](std::string_view) {}); }

// Gives a record with no message and no attributes, used as the trace text that names the failing
// combination of layout, time and level.
std::string FormatLine(const Logger& l, const timefmt::Instant& t, Level level) {
  return l.FormatLine(t, level, "", {});
}

TEST(TextForm, FullRecord) {
  const std::vector<Attr> attrs = {{"method", "GET"},  {"path", "/a b"},
                                   {"status", 200},    {"dur", std::chrono::nanoseconds(1234567us)},
                                   {"err", errors::Error("disk full")}};
  // The text layout cuts the fraction .678901234 to milliseconds without rounding up and writes
  // 1234567 µs as 1.234567s. Only values that need it are quoted, here those with a blank.
  EXPECT_EQ(Text().FormatLine(kAt, Level::Info, "request done", attrs),
            "time=2024-01-02T03:04:05.678-07:00 level=INFO msg=\"request done\" method=GET path=\"/a b\" "
            "status=200 dur=1.234567s err=\"disk full\"\n");
  EXPECT_EQ(Text().FormatLine(kAtUTC, Level::Warn, "x", {}), "time=2024-01-02T03:04:05.000Z level=WARN msg=x\n");
  // A zero Instant leaves the time out altogether, which lets later tests compare lines without a
  // time prefix.
  EXPECT_EQ(Text().FormatLine(timefmt::Instant::Zero(), Level::Info, "no time", {}), "level=INFO msg=\"no time\"\n");
}

TEST(TextForm, QuotingRule) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A blank, '=', a quote, a control character such as a line feed, an empty string, an invalid
  // byte or a character like U+00A0 brings on quotes. A backslash alone does not, nor does 0x7f or
  // a printable character outside ASCII. U+FFFD is quoted but kept as it is, which tells it apart
  // from a truly invalid byte, shown as \xff.
  const Case kCases[] = {
      {"hello", "hello"},
      {"hello world", R"("hello world")"},
      {"/a b", R"("/a b")"},
      {"a=b", R"("a=b")"},
      {R"(C:\dir)", R"(C:\dir)"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"", R"("")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"del\x7f", "del\x7f"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
      {"rep\xef\xbf\xbd", "\"rep\xef\xbf\xbd\""},
      {"bad\xff", R"("bad\xff")"},
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},
      {"\xe2\x98\xba:ok", "\xe2\x98\xba:ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Text().FormatLine(kAtUTC, Level::Info, c.in, {}),
              "time=2024-01-02T03:04:05.000Z level=INFO msg=" + std::string(c.want) + "\n");
    // Keys and string values follow the same rule.
    EXPECT_EQ(Text().FormatLine(timefmt::Instant::Zero(), Level::Info, "m", {{std::string(c.in), c.in}}),
              "level=INFO msg=m " + std::string(c.want) + "=" + std::string(c.want) + "\n");
  }
}

TEST(Values, TextAndJsonForms) {
  struct Case {
    Value v;
    std::string_view text;
    std::string_view json;
  };
  // Each value has two expected forms. JSON gives durations as whole nanoseconds, so 90 minutes
  // become 5400000000000, and keeps the full fraction of a time where text stops at milliseconds.
  // Floats differ in their exponents too: 1e-7 is 1e-07 in text, and 1234567 stays plain only in
  // JSON. JSON has no NaN or infinity, so an error string takes their place. Fixed puts the point
  // by its second member: {42, 3} is 0.042, and {-5, 3} keeps its sign although the whole part is
  // zero. INT64_MIN is included because its magnitude does not fit in an int64.
  const Case kCases[] = {
      {true, "true", "true"},
      {-5, "-5", "-5"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615", "18446744073709551615"},
      {3.14, "3.14", "3.14"},
      {1e21, "1e+21", "1e+21"},
      {1e-7, "1e-07", "1e-7"},
      {0.1, "0.1", "0.1"},
      {1234567.0, "1.234567e+06", "1234567"},
      {100000.0, "100000", "100000"},
      {0.0001, "0.0001", "0.0001"},
      {0.0, "0", "0"},
      {std::nan(""), "NaN", R"("!ERROR:json: unsupported value: NaN")"},
      {-INFINITY, "-Inf", R"("!ERROR:json: unsupported value: -Inf")"},
      {std::chrono::nanoseconds(1500ms), "1.5s", "1500000000"},
      {std::chrono::nanoseconds(90min), "1h30m0s", "5400000000000"},
      {std::chrono::nanoseconds(0), "0s", "0"},
      {std::chrono::nanoseconds(1500), "1.5\xc2\xb5s", "1500"},
      {std::chrono::nanoseconds(-2s), "-2s", "-2000000000"},
      {kAt, "2024-01-02T03:04:05.678-07:00", R"("2024-01-02T03:04:05.678901234-07:00")"},
      {timefmt::Instant{1704164645, 0, 0}, "2024-01-02T03:04:05.000Z", R"("2024-01-02T03:04:05Z")"},
      {"plain", "plain", R"("plain")"},
      {Fixed{12345, 3}, "12.345", "12.345"},
      {Fixed{1500, 3}, "1.500", "1.500"},
      {Fixed{42, 3}, "0.042", "0.042"},
      {Fixed{0, 3}, "0.000", "0.000"},
      {Fixed{-5, 3}, "-0.005", "-0.005"},
      {Fixed{7, 0}, "7", "7"},
      {Fixed{INT64_MIN, 3}, "-9223372036854775.808", "-9223372036854775.808"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text().FormatLine(timefmt::Instant::Zero(), Level::Info, "m", {{"k", c.v}}),
              "level=INFO msg=m k=" + std::string(c.text) + "\n");
    EXPECT_EQ(Json().FormatLine(timefmt::Instant::Zero(), Level::Info, "m", {{"k", c.v}}),
              R"({"level":"INFO","msg":"m","k":)" + std::string(c.json) + "}\n");
  }
}

// Covers a whole JSON record, the escaping of keys and strings, and a time out of range. In the
// last case 253402300800 is the first second of the year 10000, one past what the four-digit year
// can hold, and the record is still written with an error string as the value.
TEST(JsonForm, FullRecordAndEscaping) {
  const std::vector<Attr> attrs = {{"method", "GET"},  {"path", "/a b"},
                                   {"status", 200},    {"dur", std::chrono::nanoseconds(1234567us)},
                                   {"err", errors::Error("disk full")}};
  EXPECT_EQ(Json().FormatLine(kAt, Level::Info, "request done", attrs),
            R"({"time":"2024-01-02T03:04:05.678901234-07:00","level":"INFO","msg":"request done",)"
            R"("method":"GET","path":"/a b","status":200,"dur":1234567000,"err":"disk full"})"
            "\n");

  // The length is given by hand and counts bytes, not characters: the three-byte separators and
  // the two-byte é make it 31. It has to change together with the literal.
  const std::string_view raw("q\" b\\ \n\r\t \b\f\x01 <&> \x7f \xff \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9", 31);
  EXPECT_EQ(Json().FormatLine(timefmt::Instant::Zero(), Level::Error, raw, {{"k\n", raw}}),
            "{\"level\":\"ERROR\",\"msg\":\"q\\\" b\\\\ \\n\\r\\t \\u0008\\u000c\\u0001 <&> \x7f \\ufffd "
            "\\u2028\\u2029 \xc3\xa9\",\"k\\n\":\"q\\\" b\\\\ \\n\\r\\t \\u0008\\u000c\\u0001 <&> \x7f \\ufffd "
            "\\u2028\\u2029 \xc3\xa9\"}\n");

  // A year the JSON form cannot show is reported in place of the time.
  EXPECT_EQ(Json().FormatLine(timefmt::Instant::Zero(), Level::Info, "m", {{"t", timefmt::Instant{253402300800, 0, 0}}}),
            R"({"level":"INFO","msg":"m","t":"!ERROR:time.Time year outside of range [0,9999]"})"
            "\n");
}

TEST(Levels, NamesAndFiltering) {
  struct Case {
    int level;
    std::string_view want;
  };
  // A level between two names is written as the nearest name below it plus the distance, so 2 is
  // INFO+2 and -2 is DEBUG+2. Below the lowest name the distance is negative: -6 is DEBUG-2.
  const Case kCases[] = {{-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"}, {-6, "DEBUG-2"},
                         {-2, "DEBUG+2"}, {2, "INFO+2"}, {5, "WARN+1"}, {12, "ERROR+4"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.want);
  }

  Captured cap;
  Logger logger(Level::Warn, Format::Text, cap.sink());
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w", {{"n", 1}});
  logger.Error("e");
  // Debug and Info lie below the Warn minimum and must not reach the sink. ASSERT stops the test
  // here, since the checks below index into the lines.
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_TRUE(cap.lines[0].starts_with("time="));
  EXPECT_TRUE(cap.lines[0].ends_with(" level=WARN msg=w n=1\n")) << cap.lines[0];
  EXPECT_TRUE(cap.lines[1].ends_with(" level=ERROR msg=e\n")) << cap.lines[1];
  EXPECT_TRUE(logger.Enabled(Level::Error));
  EXPECT_FALSE(logger.Enabled(Level::Info));
}

// The builtin layout starts with date, time and level without keys and leaves the message
// unquoted, while attributes follow the usual quoting. The rest of the test replaces the
// process-wide default logger and puts it back.
TEST(Default, BuiltinLayoutAndReplacement) {
  Logger builtin(Logger::DefaultLayout{}, Level::Info, [](std::string_view) {});
  EXPECT_EQ(builtin.FormatLine(kAtUTC, Level::Info, "hello", {{"k", "v"}, {"n", 3}, {"p", "a b"}}),
            "2024/01/02 03:04:05 INFO hello k=v n=3 p=\"a b\"\n");
  // kAt is shown in its own offset, so the clock reads 03:04:05 and not the UTC hour 10.
  EXPECT_EQ(builtin.FormatLine(kAt, Level::Warn, "two words", {}), "2024/01/02 03:04:05 WARN two words\n");

  const auto first = Default();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Default(), first);
  EXPECT_EQ(first->min_level(), Level::Info);

  Captured cap;
  auto mine = std::make_shared<const Logger>(Level::Debug, Format::Json, cap.sink());
  // From here on the process-wide default writes into the local cap. The SetDefault(nullptr) at
  // the end has to run before cap goes out of scope, or later users of Default would log into a
  // dead object.
  SetDefault(mine);
  EXPECT_EQ(Default(), mine);
  Default()->Debug("via default");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find(R"("level":"DEBUG","msg":"via default"})"), std::string::npos);

  // Replacing the default while other threads read it is safe.
  std::thread reader([] {
    for (int i = 0; i < 1000; ++i) ASSERT_NE(Default(), nullptr);
  });
  // Odd rounds install mine and even ones first. The last round, 999, leaves mine in place, so the
  // reset below has something to undo.
  for (int i = 0; i < 1000; ++i) SetDefault(i % 2 ? mine : first);
  reader.join();

  SetDefault(nullptr);
  EXPECT_EQ(Default(), first);
}

// An adapter turns each call into one record at its fixed level and drops a single trailing line
// feed. Of "two\n\n" one feed remains and shows up escaped in the message; text without a feed is
// taken as it is.
TEST(LineAdapter, StripsOneLineFeed) {
  Captured cap;
  auto logger = std::make_shared<const Logger>(Level::Info, Format::Json, cap.sink());
  auto adapter = LineAdapter(logger, Level::Warn);
  adapter("http: superfluous response.WriteHeader call\n");
  adapter("two\n\n");
  adapter("none");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_TRUE(cap.lines[0].ends_with(R"("level":"WARN","msg":"http: superfluous response.WriteHeader call"})"
                                     "\n"));
  EXPECT_TRUE(cap.lines[1].ends_with(R"("msg":"two\n"})"
                                     "\n"));
  EXPECT_TRUE(cap.lines[2].ends_with(R"("msg":"none"})"
                                     "\n"));

  // The adapter's level still has to pass the logger's minimum: Warn is below Error, so nothing is
  // added to the three lines.
  auto quiet = LineAdapter(std::make_shared<const Logger>(Level::Error, Format::Json, cap.sink()), Level::Warn);
  quiet("dropped\n");
  EXPECT_EQ(cap.lines.size(), 3u);
}

TEST(FdSink, WritesWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger(Level::Info, Format::Text, FdSink(fds[1]));
  // Written before the reader starts, which works because so short a line fits into the empty
  // pipe.
  logger.Info("one", {{"k", 1}});
  std::string big(100000, 'x');  // larger than a pipe buffer: written in several pieces
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  // The reader has to be running by now: this line is larger than the pipe, and the write would
  // otherwise block with nobody to drain it.
  logger.Info(big);
  // read returns 0 only once the write end is closed, so closing it has to come before the join or
  // the reader would never finish.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::size_t nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(got.substr(0, nl).ends_with(" level=INFO msg=one k=1"));
  EXPECT_TRUE(got.ends_with(" msg=" + big + "\n"));
}

TEST(FdSink, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Lines longer than the pipe holds go out in several pieces; writers must not cut in.
  auto logger = std::make_shared<const Logger>(Level::Info, Format::Text, FdSink(fds[1]));
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kWriters = 4, kLines = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&logger, t] {
      // Every writer repeats a letter of its own, 'a' to 'd', so a piece of another thread's line
      // shows up as a foreign letter.
      const std::string msg(200'000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger->Info(msg);
    });
  }
  for (auto& w : writers) w.join();
  // Closed only after all writers are done, since they still need the descriptor; the close then
  // ends the reader's loop.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < got.size(); ++lines) {
    const std::size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line = std::string_view(got).substr(pos, nl - pos);
    const std::size_t msg = line.find(" msg=");
    ASSERT_NE(msg, std::string_view::npos) << line.substr(0, 80);
    // Skips the five characters of " msg=". The text is then checked for its full length, which
    // catches lost or added bytes, and for a single letter throughout, which catches mixed lines.
    const std::string_view text = line.substr(msg + 5);
    ASSERT_EQ(text.size(), 200'000u) << "line " << lines;
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string_view::npos) << "line " << lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, std::size_t{kWriters * kLines});
}

// The per-request records are formatted without allocation, byte for byte as Log would write
// them: both forms, instants with and without fraction and offset, values that need quoting.
TEST(Fields, SameLineAsTheGenericPath) {
  // Covers both signs of offset, one of them with a half hour, a fraction of 120 ns that lies
  // below the milliseconds of the text layout, and .999999999, which would carry into the next
  // second if it were rounded.
  const timefmt::Instant times[] = {kAt, kAtUTC, {1704164645, 500'000'000, 3600}, {1704164645, 120, 0},
                                    {1704164645, 999'999'999, -(5 * 3600 + 1800)}};
  for (const Logger& logger : {Text(), Json()}) {
    for (const auto& t : times) {
      // Level(2) has no name of its own and takes the INFO+2 form.
      for (Level level : {Level::Info, Level::Warn, Level::Error, Level(2)}) {
        SCOPED_TRACE(FormatLine(logger, t, level));
        // The path holds a blank, '=', quotes, a line feed and an invalid byte, so most of the
        // escaping is run through in one value.
        const Field fields[] = {{"method", std::string_view("GET")},
                                {"path", std::string_view("/a b=\"c\"\n\xff")},
                                {"status", std::int64_t{404}},
                                {"bytes", std::int64_t{-1}},
                                {"duration_ms", Fixed{1234, 3}},
                                {"empty", std::string_view("")},
                                {"request_id", std::string_view("<&>")}};
        const std::vector<Attr> attrs = {{"method", "GET"}, {"path", "/a b=\"c\"\n\xff"}, {"status", 404},
                                         {"bytes", -1},     {"duration_ms", Fixed{1234, 3}}, {"empty", ""},
                                         {"request_id", "<&>"}};
        std::string got;
        logger.AppendFieldsLine(got, t, level, "http done", fields);
        // FormatLine serves as the reference, so this proves only that the two paths agree; the
        // tests above pin the bytes themselves.
        EXPECT_EQ(got, logger.FormatLine(t, level, "http done", attrs));
      }
    }
  }
}

// A batch writer keeps every line whole and in order: what one thread queued comes before
// what it then writes at once, and Flush leaves nothing behind.
TEST(BatchWriter, WholeLinesInOrderNothingLost) {
  // mkstemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/pellor-batch-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 6, kLines = 3000;
  {
    auto out = std::make_shared<BatchWriter>(fd, 5ms);
    auto logger = std::make_shared<const Logger>(Level::Info, Format::Text, out);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) {
          // The fields hold only views. id lives for one round and the pad string only until the
          // end of the LogFields statement, so the logger must have taken the bytes over by the
          // time the call returns.
          const std::string id = std::to_string(t) + ":" + std::to_string(i);
          // Every hundredth record is a WARN, which goes out at once.
          logger->LogFields(i % 100 == 99 ? Level::Warn : Level::Info, "http",
                            {{"id", std::string_view(id)}, {"pad", std::string_view(std::string(i % 300, 'p'))}});
        }
      });
    }
    // Joining first makes sure that every record has been handed over before Flush is called.
    for (auto& t : threads) t.join();
    logger->Flush();
    // Nothing is lost once Flush returns, while the writer still runs.
    EXPECT_EQ(lseek(fd, 0, SEEK_END) > 0, true);
  }
  std::string got;
  char buf[65536];
  ssize_t n;
  // The writes and the seek to the end moved the file offset, so reading has to start over from 0.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(fd);
  unlink(path);
  // The number expected next from each thread. Threads may interleave freely, but within one
  // thread the numbers must rise by one.
  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < got.size(); ++lines) {
    const std::size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line = std::string_view(got).substr(pos, nl - pos);
    pos = nl + 1;
    const std::size_t at = line.find(" id=");
    ASSERT_NE(at, std::string_view::npos) << line;
    ASSERT_TRUE(line.starts_with("time=")) << line;
    // Takes the part between " id=" and the next blank, such as 2:17 for record 17 of thread 2.
    const std::string_view id = line.substr(at + 4, line.find(' ', at + 4) - at - 4);
    const int t = std::stoi(std::string(id.substr(0, id.find(':'))));
    const int i = std::stoi(std::string(id.substr(id.find(':') + 1)));
    // Equality catches a lost, repeated or overtaken record alike. A WARN written ahead of the
    // queued INFO lines before it would fail here.
    ASSERT_EQ(i, next[t]) << "records of thread " << t << " out of order or lost";
    ++next[t];
    // Where i is a multiple of 300 the pad is empty and is written as a pair of quotes, so the
    // plain suffix does not match and those records are let through.
    EXPECT_TRUE(line.ends_with(" pad=" + std::string(i % 300, 'p')) || i % 300 == 0) << line.substr(0, 80);
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
}

}  // namespace
}  // namespace pellor::log
