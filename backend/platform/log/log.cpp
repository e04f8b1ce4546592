/*
 * Turns a level, a message and attributes into one line of text or JSON and hands it to a sink or
 * a descriptor. Records take one of two paths: Log builds a fresh string with FormatLine, while
 * LogFields fills a per-thread buffer through AppendFieldsLine and reuses the cached text of the
 * current second. A finished line goes to the sink, or, for LogFields records below WARN on a
 * logger with a BatchWriter, into a pending buffer that a background thread empties. Descriptor
 * writes all meet at writeMutex(), which is taken after the batch's own mutex, never before it.
 * The process-wide default logger sits behind a separate mutex and is swapped as a whole.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace pellor::log {

namespace {

// Whether a key, message or string value must be quoted in the text form.
bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "" so that key= is never followed by nothing.
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash and DEL stay raw; anything else JSON would escape, plus space and '=',
      // is quoted.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    // A multi-byte rune forces quotes if it decodes to kReplacement, is a space or does not print;
    // otherwise the scan moves on by the rune's full length, so its later bytes are not tested one
    // by one.
    if (r.cp == text::kReplacement || text::IsSpace(r.cp) || !text::IsPrint(r.cp)) return true;
    i += r.len;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out.push_back('"');
    text::AppendQuoted(out, s);
    out.push_back('"');
  } else {
    out.append(s);
  }
}

// Go's %g with the shortest digits (strconv.FormatFloat(f, 'g', -1, 64)): exponent form when
// the decimal exponent is below -4 or at least 6, plain digits otherwise.
void AppendFloatText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The scientific form is produced first because it exposes the decimal exponent: 1234567 gives
  // 1.234567e+06, so exp is 6 and this text is kept, while 123456 gives 1.23456e+05 and is redone
  // as plain digits.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over along with the
  // 'e'.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (d != 0 && (exp < -4 || exp >= 6)) {
    out.append(s);
    return;
  }
  // Reached only for zero and for exponents from -4 to 5, which is why the plain form fits in the
  // same 64 bytes.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

// Prints the digits of the magnitude and places the point by counting from their right end, so no
// floating point is involved. With places 3, 12345 has n = 5 and splits into 12 and 345.
void AppendFixed(std::string& out, Fixed f) {
  const int places = f.places < 0 ? 0 : (f.places > 18 ? 18 : f.places);
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t mag = f.scaled < 0 ? 0 - static_cast<std::uint64_t>(f.scaled)
                                   : static_cast<std::uint64_t>(f.scaled);
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, mag).ptr;
  auto n = static_cast<int>(end - digits);
  if (f.scaled < 0) out.push_back('-');
  // Too few digits for a whole part: {-5, 3} has n = 1, so after the sign come "0.", two zeros and
  // the 5. Equality belongs here too, as {123, 3} is 0.123.
  if (n <= places) {  // 0.00d...
    out += "0.";
    out.append(static_cast<std::size_t>(places - n), '0');
    out.append(digits, static_cast<std::size_t>(n));
    return;
  }
  out.append(digits, static_cast<std::size_t>(n - places));
  if (places > 0) {
    out.push_back('.');
    out.append(digits + (n - places), static_cast<std::size_t>(places));
  }
}

// The JSON form's strings: no HTML escapes; backspace and form feed as \u0008 and \u000c.
void AppendJsonString(std::string& out, std::string_view s) {
  json::AppendString(out, s, {.escape_html = false, .short_bf = false});
}

// Picks the text form by the type held in the variant. The last branch takes whatever the earlier
// ones leave, which is the instant, so a new alternative in Value needs its own branch above it.
void AppendTextValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloatText(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendTextString(out, v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += timefmt::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, Fixed>) {
          AppendFixed(out, v);
        } else {
          out += timefmt::FormatRFC3339Millis(v);
        }
      },
      value.v);
}

void AppendJsonValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          auto num = json::Encode(json::Value(v), {.indent = false, .escape_html = false, .final_newline = false});
          if (num) {
            out += *num;
          } else {
            // A number that cannot be encoded, like an instant that cannot be formatted below,
            // becomes a string holding the error, so the line stays valid JSON and the rest of the
            // record survives.
            AppendJsonString(out, "!ERROR:" + num.error().message());
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += std::to_string(v.count());
        } else if constexpr (std::is_same_v<T, Fixed>) {
          AppendFixed(out, v);
        } else {
          auto t = timefmt::FormatRFC3339Nano(v);
          if (t) {
            AppendJsonString(out, *t);
          } else {
            AppendJsonString(out, "!ERROR:time.Time " + t.error().message());
          }
        }
      },
      value.v);
}

// " k1=v1 k2=v2" in the text form.
void AppendTextAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    out.push_back(' ');
    AppendTextString(out, a.key);
    out.push_back('=');
    AppendTextValue(out, a.value);
  }
}

// "2006/01/02 15:04:05 " in the instant's own offset.
void AppendLogPackageHeader(std::string& out, const timefmt::Instant& t) {
  // Reuse the RFC 3339 text, whose date ends at the 'T': YYYY-MM-DDThh:mm:ss.000...
  std::string iso = timefmt::FormatRFC3339Millis(t);
  // Positions are counted back from the 'T', so they do not depend on the width of the year. For
  // 2024-01-02T03:04:05.678Z, date_end is 10, the dashes at 7 and 4 become slashes, and the eight
  // characters after the 'T' are the time of day.
  const std::size_t date_end = iso.find('T');
  iso[date_end - 3] = '/';
  iso[date_end - 6] = '/';
  out.append(iso, 0, date_end);
  out.push_back(' ');
  out.append(iso, date_end + 1, 8);
  out.push_back(' ');
}

// Every writer of whole lines to a descriptor takes this lock, so that a line the kernel
// takes in pieces is finished before another begins; several loggers may share a descriptor.
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

// REQUIRES: writeMutex() held.
void writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The system clock in the process's local offset, which is looked up once a second per thread
// (the lookup takes a process-wide lock).
timefmt::Instant nowLocal() {
  timefmt::Instant t = timefmt::Instant::Now();
  thread_local std::int64_t sec = INT64_MIN;
  thread_local std::int32_t offset = 0;
  // INT64_MIN matches no real clock reading, so a thread's first call does the lookup. Comparing
  // with != rather than < also refreshes the offset when the clock is set back.
  if (t.unix_sec != sec) {
    offset = timefmt::Instant::NowLocal().offset_sec;
    sec = t.unix_sec;
  }
  t.offset_sec = offset;
  return t;
}

// The four named levels return literals and allocate nothing; others, such as 2 ("INFO+2"), are
// built in `scratch`. The view may point into `scratch`, which must therefore outlive it and stay
// unchanged meanwhile.
std::string_view levelText(Level level, std::string& scratch) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  scratch = LevelName(level);
  return scratch;
}

// The record's time as FormatLine writes it, the text of its second (date, time of day, zone)
// kept per thread.
void appendTime(std::string& out, const timefmt::Instant& t, bool json) {
  thread_local std::int64_t sec = INT64_MIN;
  thread_local std::int32_t offset = 0;
  thread_local std::string head, zone;  // "2006-01-02T15:04:05", "Z" or "+01:00"
  if (t.unix_sec != sec || t.offset_sec != offset) {
    // Formatted with zero nanoseconds, so the text has the shape 2006-01-02T15:04:05.000Z: head is
    // what precedes the dot, and zone starts after the dot and its three digits. The offset is
    // part of the cache key because it changes both pieces.
    const std::string full = timefmt::FormatRFC3339Millis(timefmt::Instant{t.unix_sec, 0, t.offset_sec});
    const std::size_t dot = full.rfind('.');
    head.assign(full, 0, dot);
    zone.assign(full, dot + 4);
    sec = t.unix_sec;
    offset = t.offset_sec;
  }
  char digits[9];
  std::uint32_t ns = static_cast<std::uint32_t>(t.nsec);
  // Filled from the right so that leading zeros are kept: 50000000 ns becomes 050000000. Text
  // takes the first three digits, cutting rather than rounding (.050); JSON drops trailing zeros
  // (.05), and the dot too when none are left.
  for (int i = 8; i >= 0; --i, ns /= 10) digits[i] = static_cast<char>('0' + ns % 10);
  if (!json) {
    out += head;
    out.push_back('.');
    out.append(digits, 3);
    out += zone;
    return;
  }
  out.push_back('"');
  out += head;
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  if (n > 0) {
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += zone;
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

// Shared by the callers and the writer thread. It lives behind a stable pointer, which the thread
// uses until the destructor has joined it.
struct BatchWriter::State {
  int fd;
  std::chrono::milliseconds every;
  std::mutex mu;  // guards pending and stop; taken before writeMutex() when both are
  std::condition_variable cv;
  std::string pending;
  bool stop = false;
  std::string out;  // what is being written; guarded by writeMutex()
  std::thread thread;

  static constexpr std::size_t kEarly = 64 * 1024;  // a batch this large goes before its time

  // Writes what is pending (and `then`). REQUIRES: `lock` holds mu; released on return.
  void WritePending(std::unique_lock<std::mutex>& lock, std::string_view then = {}) {
    std::lock_guard wlock(writeMutex());
    // `out` is empty whenever writeMutex() is free, so the swap leaves `pending` empty and the two
    // buffers keep trading their capacity. Taking writeMutex() before mu is released fixes the
    // order of batches; releasing mu before the write lets Queue go on during a slow one.
    out.swap(pending);
    lock.unlock();
    writeAll(fd, out);
    writeAll(fd, then);
    out.clear();
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate is tested before sleeping, so a stop or a large batch that arrives during a
      // write is noticed even though its notification found nobody waiting. A timeout simply falls
      // through to write what there is.
      cv.wait_for(lock, every, [&] { return stop || pending.size() >= kEarly; });
      // Read before the write, because WritePending gives up mu and both `stop` and `pending` may
      // change meanwhile. The loop ends only if stop was already set and nothing was queued during
      // the write; otherwise it goes round once more.
      const bool last = stop;
      if (!pending.empty()) {
        WritePending(lock);
        lock.lock();
      }
      if (last && pending.empty()) return;
    }
  }
};

BatchWriter::BatchWriter(int fd, std::chrono::milliseconds every) : st_(std::make_unique<State>()) {
  st_->fd = fd;
  st_->every = every;
  st_->pending.reserve(State::kEarly * 2);
  // Started last, since Run reads `fd` and `every` without further setup.
  st_->thread = std::thread([s = st_.get()] { s->Run(); });
}

BatchWriter::~BatchWriter() {
  {
    // Setting stop under mu means the thread either sees it in its predicate or is already waiting
    // when the notification comes, so join does not sit out the full interval.
    std::lock_guard lock(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_one();
  st_->thread.join();
  Flush();
}

// Copies the bytes into the pending batch, so the caller may reuse its buffer at once. Nothing is
// written here; the thread is woken early only when the batch has reached kEarly.
void BatchWriter::Queue(std::string_view lines) {
  bool early;
  {
    std::lock_guard lock(st_->mu);
    st_->pending.append(lines);
    early = st_->pending.size() >= State::kEarly;
  }
  if (early) st_->cv.notify_one();
}

void BatchWriter::WriteNow(std::string_view lines) {
  std::unique_lock lock(st_->mu);
  st_->WritePending(lock, lines);
}

// Even with nothing pending this waits for writeMutex(), so a batch the thread has already taken
// out but is still writing is finished before the call returns.
void BatchWriter::Flush() {
  std::unique_lock lock(st_->mu);
  st_->WritePending(lock);
}

// Each named level covers the values up to the next one, and the distance from its base is
// appended: -2 is DEBUG+2, 6 is WARN+2, 10 is ERROR+2. Only values below Debug give a negative
// distance, whose minus sign comes from to_string: -6 is DEBUG-2.
std::string LevelName(Level level) {
  const int l = static_cast<int>(level);
  auto name = [](std::string_view base, int delta) {
    std::string s(base);
    if (delta > 0) s += "+" + std::to_string(delta);
    if (delta < 0) s += std::to_string(delta);
    return s;
  };
  if (l < 0) return name("DEBUG", l + 4);
  if (l < 4) return name("INFO", l);
  if (l < 8) return name("WARN", l - 4);
  return name("ERROR", l - 8);
}

// The descriptor is captured by value and never closed here, so it must stay open as long as the
// sink is in use.
Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    // A line the kernel takes in several pieces (longer than a pipe holds) must not have
    // another thread's line cut into it; several loggers may share one descriptor.
    std::lock_guard lock(writeMutex());
    writeAll(fd, line);
  };
}

Logger::Logger(Level min_level, log::Format format) : Logger(min_level, format, FdSink(STDOUT_FILENO)) {}

Logger::Logger(Level min_level, log::Format format, Sink sink)
    : min_(min_level), format_(format), sink_(std::move(sink)) {}

// The sink holds a bare pointer, kept valid by the shared ownership in batch_. Members are
// initialised in declaration order, so sink_ must stay declared before batch_: otherwise get()
// would run on a pointer already moved away.
Logger::Logger(Level min_level, log::Format format, std::shared_ptr<BatchWriter> out)
    : min_(min_level),
      format_(format),
      sink_([w = out.get()](std::string_view line) { w->WriteNow(line); }),
      batch_(std::move(out)) {}

Logger::Logger(DefaultLayout, Level min_level, Sink sink)
    : min_(min_level), format_(log::Format::Text), sink_(std::move(sink)), default_layout_(true) {}

// Records below the minimum level return before any formatting or clock reading. An empty sink
// drops the line. With a BatchWriter the sink is WriteNow, so held records go out first.
void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  const std::string line = FormatLine(nowLocal(), level, msg, attrs);
  if (sink_) sink_(line);
}

void Logger::LogFields(Level level, std::string_view msg, std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  // AppendFieldsLine knows only the text and JSON forms, so the default layout copies the fields
  // into owning attributes and goes through Log.
  if (default_layout_) {
    std::vector<Attr> attrs;
    for (const Field& f : fields) {
      std::visit([&](const auto& v) { attrs.push_back({std::string(f.key), Value(v)}); }, f.value);
    }
    Log(level, msg, attrs);
    return;
  }
  // Cleared but not freed, so its capacity serves the thread's next record. The sink receives a
  // view of this buffer and must be done with it on return; calling LogFields from inside a sink
  // on the same thread would overwrite the line.
  thread_local std::string out;
  out.clear();
  AppendFieldsLine(out, nowLocal(), level, msg, fields);
  if (batch_ && level < Level::Warn) {
    batch_->Queue(out);
  } else if (sink_) {
    sink_(out);
  }
}

// Appends without clearing `out`, so several records can be gathered in one string. Fields are not
// checked for duplicate keys; they are written as given.
void Logger::AppendFieldsLine(std::string& out, const timefmt::Instant& time, Level level, std::string_view msg,
                              std::span<const Field> fields) const {
  std::string scratch;
  const bool json = format_ == log::Format::Json;
  if (json) {
    out += "{\"time\":";
    appendTime(out, time, true);
    out += ",\"level\":";
    AppendJsonString(out, levelText(level, scratch));
    out += ",\"msg\":";
    AppendJsonString(out, msg);
    for (const Field& f : fields) {
      out.push_back(',');
      AppendJsonString(out, f.key);
      out.push_back(':');
      if (const auto* sv = std::get_if<std::string_view>(&f.value)) {
        AppendJsonString(out, *sv);
      } else if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
        appendInt(out, *i);
      } else {
        AppendFixed(out, std::get<Fixed>(f.value));
      }
    }
    out.push_back('}');
  } else {
    out += "time=";
    appendTime(out, time, false);
    out += " level=";
    AppendTextString(out, levelText(level, scratch));
    out += " msg=";
    AppendTextString(out, msg);
    for (const Field& f : fields) {
      out.push_back(' ');
      AppendTextString(out, f.key);
      out.push_back('=');
      if (const auto* sv = std::get_if<std::string_view>(&f.value)) {
        AppendTextString(out, *sv);
      } else if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
        appendInt(out, *i);
      } else {
        AppendFixed(out, std::get<Fixed>(f.value));
      }
    }
  }
  out.push_back('\n');
}

void Logger::Flush() const {
  if (batch_) batch_->Flush();
}

// The default layout is tested first and overrides format_. It writes the message raw, while the
// other two forms quote or escape it.
std::string Logger::FormatLine(const timefmt::Instant& time, Level level, std::string_view msg,
                               const std::vector<Attr>& attrs) const {
  std::string out;
  out.reserve(64 + msg.size() + attrs.size() * 24);
  if (default_layout_) {
    AppendLogPackageHeader(out, time);
    out += LevelName(level);
    out.push_back(' ');
    out.append(msg);
    AppendTextAttrs(out, attrs);
  } else if (format_ == log::Format::Json) {
    out.push_back('{');
    // A zero time leaves the whole field out, comma included, so the record then starts with its
    // level.
    if (!time.IsZero()) {
      out += "\"time\":";
      AppendJsonValue(out, Value(time));
      out.push_back(',');
    }
    out += "\"level\":";
    AppendJsonString(out, LevelName(level));
    out += ",\"msg\":";
    AppendJsonString(out, msg);
    for (const auto& a : attrs) {
      out.push_back(',');
      AppendJsonString(out, a.key);
      out.push_back(':');
      AppendJsonValue(out, a.value);
    }
    out.push_back('}');
  } else {
    if (!time.IsZero()) {
      out += "time=";
      out += timefmt::FormatRFC3339Millis(time);
      out.push_back(' ');
    }
    out += "level=";
    AppendTextString(out, LevelName(level));
    out += " msg=";
    AppendTextString(out, msg);
    AppendTextAttrs(out, attrs);
  }
  out.push_back('\n');
  return out;
}

namespace {

std::mutex g_default_mu;

const std::shared_ptr<const Logger>& Builtin() {
  static const std::shared_ptr<const Logger> builtin =
      std::make_shared<const Logger>(Logger::DefaultLayout{}, Level::Info, FdSink(STDERR_FILENO));
  return builtin;
}

// Returns the shared slot itself, so callers must hold g_default_mu while they read or assign it.
// Being a function-local static, it is filled with the built-in logger on first use.
std::shared_ptr<const Logger>& Current() {
  static std::shared_ptr<const Logger> current = Builtin();
  return current;
}

}  // namespace

// Hands out a copy of the pointer, so a caller's logger stays alive even if SetDefault replaces it
// a moment later.
std::shared_ptr<const Logger> Default() {
  std::lock_guard lock(g_default_mu);
  return Current();
}

// Null restores the built-in logger, so Default() never returns null. A replaced logger that
// nobody else holds is destroyed during the assignment, and if it was the last owner of a
// BatchWriter, the queued lines are written then.
void SetDefault(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(g_default_mu);
  if (logger) {
    Current() = std::move(logger);
  } else {
    Current() = Builtin();
  }
}

// Shares ownership of the logger, which must not be null. Only one line feed is cut, so "a\n\n" is
// logged as "a\n", with the remaining one escaped in text or JSON form. Records pass through Log
// and are therefore never held back for a batch.
std::function<void(std::string_view)> LineAdapter(std::shared_ptr<const Logger> logger, Level level) {
  return [logger = std::move(logger), level](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    logger->Log(level, line);
  };
}

}  // namespace pellor::log
