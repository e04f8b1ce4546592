// Structured logging: a message plus key/value attributes at DEBUG, INFO, WARN or ERROR,
// one record per line, in text (key=value) or JSON-lines form.
//
//   auto logger = std::make_shared<log::Logger>(log::Level::Info, log::Format::Text);
//   logger->Info("http", {{"method", "GET"}, {"status", 200}, {"duration_ms", 3}});
//   // time=2024-01-02T03:04:05.678Z level=INFO msg=http method=GET status=200 duration_ms=3
//
// Every record starts with "time", "level" and "msg", then the attributes in the order
// given. Each record is written whole with one write() as it happens; a line the kernel takes
// in pieces is finished under a lock, so lines from many threads never interleave. A logger
// given a BatchWriter holds back the records of LogFields below WARN (the per-request
// records) and writes them in batches of whole lines, at least every 50 ms and on Flush;
// every other record, and every WARN and ERROR, is written at once, after what was held
// back. Loggers are immutable and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"

namespace pellor::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest named level with an offset ("INFO+2").
std::string LevelName(Level level);

enum class Format { Text, Json };

// A decimal number with a fixed count of fraction digits, written as a plain number in both
// forms, trailing zeros kept: {12345, 3} is 12.345, {1500, 3} is 1.500, {-5, 3} is -0.005.
struct Fixed {
  std::int64_t scaled = 0;  // the value times 10^places
  int places = 0;           // 0 to 18
};

// An attribute value. Errors are written as their message text; durations as
// timefmt::FormatDuration text ("1.5s") in the text form and as integer nanoseconds in JSON;
// instants as RFC 3339 (three fraction digits in text, up to nine in JSON).
struct Value {
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string, std::chrono::nanoseconds,
               timefmt::Instant, Fixed>
      v;

  Value(bool b) : v(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v(static_cast<std::int64_t>(i)) {}
  template <typename I>
    requires(std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::chrono::nanoseconds d) : v(d) {}
  Value(const timefmt::Instant& t) : v(t) {}
  Value(Fixed f) : v(f) {}
  Value(const errors::Error& e) : v(e.message()) {}
};

struct Attr {
  std::string key;
  Value value;
};

// Receives each finished line, trailing "\n" included.
using Sink = std::function<void(std::string_view line)>;

// Writes whole lines to a descriptor, some at once, others gathered and written together by
// a thread of its own, at least every `every` and when Flush is called or the writer goes.
// Lines never interleave, with each other or with those of FdSink on the same descriptor,
// and keep their order: a line written at once follows every line gathered before it.
class BatchWriter {
 public:
  explicit BatchWriter(int fd, std::chrono::milliseconds every = std::chrono::milliseconds(50));
  ~BatchWriter();  // flushes
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Whole lines, written with the next batch.
  void Queue(std::string_view lines);
  // Whole lines, written now (after what is queued).
  void WriteNow(std::string_view lines);
  // Writes what is queued and returns when it is written.
  void Flush();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// A record's attribute for LogFields: text, integer or fixed-point, never owning its text.
struct Field {
  std::string_view key;
  std::variant<std::string_view, std::int64_t, Fixed> value;
};

// A sink that writes each line to `fd` with one write() call, retrying short writes while
// holding a lock shared by all such sinks.
Sink FdSink(int fd);

class Logger {
 public:
  // Writes to standard output.
  Logger(Level min_level, Format format);
  Logger(Level min_level, Format format, Sink sink);
  // Writes through `out`, holding back LogFields records below WARN (see above).
  Logger(Level min_level, Format format, std::shared_ptr<BatchWriter> out);
  // The layout of the built-in default logger: "2006/01/02 15:04:05 LEVEL msg k=v" (the
  // record's time in its own offset, the message unquoted, attributes as in the text form).
  struct DefaultLayout {};
  Logger(DefaultLayout, Level min_level, Sink sink);

  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(min_); }
  Level min_level() const { return min_; }
  log::Format format() const { return format_; }

  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {}) const;
  void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Error, msg, attrs); }
  // The same record as Log with these attributes would write, formatted into a buffer of the
  // calling thread without allocating; below WARN it goes with the next batch when the
  // logger writes through a BatchWriter.
  void LogFields(Level level, std::string_view msg, std::span<const Field> fields) const;
  void LogFields(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
    LogFields(level, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  // Writes what the logger holds back; nothing without a BatchWriter.
  void Flush() const;

  // LogFields's line for a record at `time`, appended to `out` (exposed for tests; the same
  // bytes as FormatLine).
  void AppendFieldsLine(std::string& out, const timefmt::Instant& time, Level level, std::string_view msg,
                        std::span<const Field> fields) const;
  // The formatted line for a record at `time` (exposed for tests).
  std::string FormatLine(const timefmt::Instant& time, Level level, std::string_view msg,
                     const std::vector<Attr>& attrs) const;

 private:
  Level min_;
  log::Format format_;
  Sink sink_;
  std::shared_ptr<BatchWriter> batch_;
  bool default_layout_ = false;
};

// The process-wide default logger. Before SetDefault it writes to standard error in the
// layout "2006/01/02 15:04:05 INFO msg k=v" at minimum level INFO.
std::shared_ptr<const Logger> Default();
void SetDefault(std::shared_ptr<const Logger> logger);

// An adapter for plain line loggers (the HTTP server's error log): each line becomes one
// record at `level` whose message is the line without one trailing line feed.
std::function<void(std::string_view)> LineAdapter(std::shared_ptr<const Logger> logger, Level level);

}  // namespace pellor::log
