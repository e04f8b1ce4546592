#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace pellor::log {

namespace {

// Whether a key, message or string value must be quoted in the text form.
bool NeedsQuoting(std::string_view s) {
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
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (d != 0 && (exp < -4 || exp >= 6)) {
    out.append(s);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

void AppendFixed(std::string& out, Fixed f) {
  const int places = f.places < 0 ? 0 : (f.places > 18 ? 18 : f.places);
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t mag = f.scaled < 0 ? 0 - static_cast<std::uint64_t>(f.scaled)
                                   : static_cast<std::uint64_t>(f.scaled);
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, mag).ptr;
  auto n = static_cast<int>(end - digits);
  if (f.scaled < 0) out.push_back('-');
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
  const std::size_t date_end = iso.find('T');
  iso[date_end - 3] = '/';
  iso[date_end - 6] = '/';
  out.append(iso, 0, date_end);
  out.push_back(' ');
  out.append(iso, date_end + 1, 8);
  out.push_back(' ');
}

}  // namespace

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

Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    // A line the kernel takes in several pieces (longer than a pipe holds) must not have
    // another thread's line cut into it; several loggers may share one descriptor.
    static std::mutex write_mu;
    std::lock_guard lock(write_mu);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log stream
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

Logger::Logger(Level min_level, log::Format format) : Logger(min_level, format, FdSink(STDOUT_FILENO)) {}

Logger::Logger(Level min_level, log::Format format, Sink sink)
    : min_(min_level), format_(format), sink_(std::move(sink)) {}

Logger::Logger(DefaultLayout, Level min_level, Sink sink)
    : min_(min_level), format_(log::Format::Text), sink_(std::move(sink)), default_layout_(true) {}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  const std::string line = FormatLine(timefmt::Instant::NowLocal(), level, msg, attrs);
  if (sink_) sink_(line);
}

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

std::shared_ptr<const Logger>& Current() {
  static std::shared_ptr<const Logger> current = Builtin();
  return current;
}

}  // namespace

std::shared_ptr<const Logger> Default() {
  std::lock_guard lock(g_default_mu);
  return Current();
}

void SetDefault(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(g_default_mu);
  if (logger) {
    Current() = std::move(logger);
  } else {
    Current() = Builtin();
  }
}

std::function<void(std::string_view)> LineAdapter(std::shared_ptr<const Logger> logger, Level level) {
  return [logger = std::move(logger), level](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    logger->Log(level, line);
  };
}

}  // namespace pellor::log
