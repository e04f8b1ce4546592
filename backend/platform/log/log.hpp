// Structured logging: a message plus key/value attributes at DEBUG, INFO, WARN or ERROR,
// one record per line, in text (key=value) or JSON-lines form.
//
//   auto logger = std::make_shared<log::Logger>(log::Level::Info, log::Format::Text);
//   logger->Info("http", {{"method", "GET"}, {"status", 200}, {"duration_ms", 3}});
//   // time=2024-01-02T03:04:05.678Z level=INFO msg=http method=GET status=200 duration_ms=3
//
// Every record starts with "time", "level" and "msg", then the attributes in the order
// given. Each record is written with a single write() as it happens (no buffering); a line
// the kernel takes in pieces is finished under a lock, so lines from many threads never
// interleave. Loggers are immutable and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// A sink that writes each line to `fd` with one write() call, retrying short writes while
// holding a lock shared by all such sinks.
Sink FdSink(int fd);

class Logger {
 public:
  // Writes to standard output.
  Logger(Level min_level, Format format);
  Logger(Level min_level, Format format, Sink sink);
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

  // The formatted line for a record at `time` (exposed for tests).
  std::string FormatLine(const timefmt::Instant& time, Level level, std::string_view msg,
                     const std::vector<Attr>& attrs) const;

 private:
  Level min_;
  log::Format format_;
  Sink sink_;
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
