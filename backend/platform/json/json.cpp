/*
 * Turns Boost.JSON values into text and text back into values, with number forms and error
 * messages in Go's style. Encode walks a value recursively and appends to one string, while Parse
 * and DecodeOne drive a Parser that keeps its open containers on an explicit stack and records why
 * it stopped. The Read functions then take single fields out of a decoded object, looking them up
 * through Member and reporting type mismatches through FieldError. ScanStringObjects is a separate
 * path that uses Boost's own parser and hands strings to callbacks instead of returning a value.
 */
#include "platform/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/text/text.hpp"

namespace pellor::json {

namespace bj = boost::json;

// DecodeOne returns this one when the input holds nothing but white space, and the next one when a
// value has begun but is cut short.
const errors::Error ErrEOF = errors::Error::Sentinel("EOF");
const errors::Error ErrUnexpectedEOF = errors::Error::Sentinel("unexpected EOF");

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Counts open containers in the parser: 10000 nested arrays are accepted and the next opening
// bracket fails.
constexpr std::size_t kMaxDepth = 10000;

// ---- Encoding ----

void AppendDouble(std::string& out, double d) {
  char buf[64];
  const double abs = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise come out in exponent form. 1e20
  // is written in full, and 1e21 becomes 1e+21.
  const bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // to_chars pads the exponent to two digits. For 1e-07 n is 5, so the '7' moves over the '0' and
  // n drops to 4. 1e-10 has '1' in that place and stays. Positive exponents need no such step,
  // since they start at 21.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // 1e-07 is written 1e-7.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string NonFiniteName(double d) {
  // NaN must be tested first: it compares false with 0 and would be named -Inf below.
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

void Newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// Appends to out as it goes, so on failure out holds a partial document that the caller has to
// discard. The depth argument serves indentation alone. The one failure raised here is a NaN or
// infinite double, which JSON cannot express; it passes up unchanged through the enclosing arrays
// and objects.
errors::Result<void> EncodeValue(std::string& out, const bj::value& v, const EncodeOptions& opts, std::size_t depth) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case bj::kind::double_: {
      const double d = v.get_double();
      if (!std::isfinite(d)) return errors::Fail(errors::Error("json: unsupported value: " + NonFiniteName(d)));
      AppendDouble(out, d);
      break;
    }
    case bj::kind::string:
      AppendString(out, v.get_string(), {.escape_html = opts.escape_html});
      break;
    case bj::kind::array: {
      const auto& arr = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& el : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (opts.indent) Newline(out, depth + 1);
        if (auto r = EncodeValue(out, el, opts, depth + 1); !r) return r;
      }
      // Elements are indented at depth + 1 and the closing bracket at depth. An empty array skips
      // both line breaks and stays [] even when indenting; objects below follow the same rule.
      if (opts.indent && !arr.empty()) Newline(out, depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& obj = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& kv : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (opts.indent) Newline(out, depth + 1);
        AppendString(out, kv.key(), {.escape_html = opts.escape_html});
        out += opts.indent ? ": " : ":";
        if (auto r = EncodeValue(out, kv.value(), opts, depth + 1); !r) return r;
      }
      if (opts.indent && !obj.empty()) Newline(out, depth);
      out.push_back('}');
      break;
    }
  }
  return {};
}

// ---- Decoding ----

// Go writes the offending byte as a character literal; the byte is taken as a Latin-1 code
// point, so 0xFF reads as 'ÿ'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s;
  text::AppendRune(s, c);
  std::string q;
  text::AppendQuoted(q, s);
  return "'" + q + "'";
}

// The eof flag lets DecodeOne tell input that was cut short from input that is malformed. Parse
// ignores the flag and reports the message in both cases.
struct SyntaxFailure {
  bool eof = false;  // input ended inside a value (or before one)
  std::string message;
};

// A forward cursor over in_, which is a view, so the caller's buffer must outlive the parser.
// Methods that return bool leave the reason in failure_ when they return false, and pos_ then
// stays near the point of failure, so parsing is not meant to resume.
class Parser {
 public:
  Parser(std::string_view in) : in_(in) {}

  // Parses one value from the current position. On failure fills failure_ and returns false.
  bool ParseValue(bj::value& result);

  std::size_t pos() const { return pos_; }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  // Has no bounds check; test AtEnd first.
  char Peek() const { return in_[pos_]; }
  const SyntaxFailure& failure() const { return failure_; }

  // Returns false in every case so that callers can record the reason and leave in one statement.
  bool Fail(unsigned char c, std::string_view context) {
    failure_.eof = false;
    failure_.message = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }
  // The input ended where `context` would have rejected a space: Go reports the end as a
  // space in that case.
  bool FailAtEnd(std::string_view context) {
    // Fail clears eof, so the flag has to be set after this call.
    Fail(' ', context);
    failure_.eof = true;
    return false;
  }
  bool Truncated() {
    failure_.eof = true;
    failure_.message = "unexpected end of JSON input";
    return false;
  }

 private:
  // JSON allows just these four bytes as white space; form feed and vertical tab are errors.
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool ParseString(std::string& out);
  bool ParseNumber(bj::value& out);
  bool ParseLiteral(std::string_view word, bj::value value, bj::value& out);
  bool ReadKey(std::string& key);

  std::string_view in_;
  std::size_t pos_ = 0;
  SyntaxFailure failure_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects pos_ on the opening quote and leaves it just past the closing one. The result in out is
// decoded UTF-8, with escapes resolved.
bool Parser::ParseString(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  while (true) {
    if (AtEnd()) return Truncated();
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Raw control bytes are invalid in a JSON string and must be written as escapes, so even a
    // literal tab or newline is refused.
    if (c < 0x20) return Fail(c, "in string literal");
    if (c == '\\') {
      ++pos_;
      if (AtEnd()) return FailAtEnd("in string escape code");
      const char e = in_[pos_];
      switch (e) {
        case '"': out.push_back('"'); ++pos_; continue;
        case '\\': out.push_back('\\'); ++pos_; continue;
        case '/': out.push_back('/'); ++pos_; continue;
        case 'b': out.push_back('\b'); ++pos_; continue;
        case 'f': out.push_back('\f'); ++pos_; continue;
        case 'n': out.push_back('\n'); ++pos_; continue;
        case 'r': out.push_back('\r'); ++pos_; continue;
        case 't': out.push_back('\t'); ++pos_; continue;
        case 'u': break;
        default: return Fail(static_cast<unsigned char>(e), "in string escape code");
      }
      ++pos_;
      auto read_hex4 = [this](char32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
          if (AtEnd()) return FailAtEnd("in \\u hexadecimal character escape");
          const int h = HexValue(in_[pos_]);
          if (h < 0) return Fail(static_cast<unsigned char>(in_[pos_]), "in \\u hexadecimal character escape");
          // Four hex digits build up from the left: 0, 0, e, 9 end as 0xE9.
          v = (v << 4) | static_cast<char32_t>(h);
          ++pos_;
        }
        return true;
      };
      char32_t cp = 0;
      if (!read_hex4(cp)) return false;
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate pairs with an immediately following \uDC00..\uDFFF escape;
        // otherwise it stands alone and becomes U+FFFD.
        if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
          // This look-ahead does not move pos_. If a digit is bad, no error is raised here: the
          // first half becomes U+FFFD and the main loop reaches the second escape again and
          // reports it there.
          char32_t lo = 0;
          bool hex_ok = true;
          for (int i = 0; i < 4; ++i) {
            const int h = HexValue(in_[pos_ + 2 + i]);
            if (h < 0) {
              hex_ok = false;
              break;
            }
            lo = (lo << 4) | static_cast<char32_t>(h);
          }
          if (hex_ok && lo >= 0xDC00 && lo <= 0xDFFF) {
            pos_ += 6;
            text::AppendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
            continue;
          }
        }
        cp = text::kReplacement;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        // A low surrogate that no high one precedes has no meaning by itself.
        cp = text::kReplacement;
      }
      text::AppendRune(out, cp);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    // Raw UTF-8: each invalid byte becomes U+FFFD; a quote or backslash never hides in a
    // multi-byte sequence, so decoding cannot run past the string's end.
    text::Rune r = text::DecodeRune(in_.substr(pos_));
    // The length tells a decoding error from a genuine U+FFFD in the input, which takes three
    // bytes and is copied as it stands.
    if (r.cp == text::kReplacement && r.len == 1) {
      text::AppendRune(out, text::kReplacement);
    } else {
      out.append(in_.substr(pos_, r.len));
    }
    pos_ += r.len;
  }
}

// Checks the JSON grammar by hand before converting, because strtod would also accept forms such
// as hex or "inf". Expects pos_ on '-' or a digit, and stops at the first byte that cannot
// continue the number.
bool Parser::ParseNumber(bj::value& out) {
  const std::size_t start = pos_;
  auto digit = [this]() { return !AtEnd() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (in_[pos_] == '-') {
    ++pos_;
    if (AtEnd()) return FailAtEnd("in numeric literal");
    if (!digit()) return Fail(static_cast<unsigned char>(in_[pos_]), "in numeric literal");
  }
  // A leading zero ends the integer part. In 01 the number is 0, and the '1' is left for the
  // caller, which rejects it as a stray character.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  bool integer = true;
  if (!AtEnd() && in_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (AtEnd()) return FailAtEnd("after decimal point in numeric literal");
    if (!digit()) return Fail(static_cast<unsigned char>(in_[pos_]), "after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (AtEnd()) return FailAtEnd("in exponent of numeric literal");
    if (!digit()) return Fail(static_cast<unsigned char>(in_[pos_]), "in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  const std::string_view lit = in_.substr(start, pos_ - start);
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  // Tries int64, then uint64, then double. 9223372036854775808 is one too large for int64 and
  // becomes uint64, while 18446744073709551616 falls through to double. A fraction or exponent
  // forces double even for whole values, so 1.0 is not stored as an integer.
  if (integer) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
      out = i;
      return true;
    }
    std::uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
      out = u;
      return true;
    }
  }
  // strtod rounds correctly and gives ±HUGE_VAL on overflow, 0 or a subnormal on underflow.
  out = std::strtod(std::string(lit).c_str(), nullptr);
  return true;
}

// Checks the remaining letters one by one so that the message can name the expected one: nulx
// gives invalid character 'x' in literal null (expecting 'l'). What follows the word is left to
// the caller.
bool Parser::ParseLiteral(std::string_view word, bj::value value, bj::value& out) {
  ++pos_;  // first letter already checked
  for (std::size_t i = 1; i < word.size(); ++i) {
    const std::string context = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
    if (AtEnd()) return FailAtEnd(context);
    if (in_[pos_] != word[i]) return Fail(static_cast<unsigned char>(in_[pos_]), context);
    ++pos_;
  }
  out = std::move(value);
  return true;
}

// At a position that must hold an object key: reads it and the colon after it.
bool Parser::ReadKey(std::string& key) {
  SkipSpace();
  if (AtEnd()) return Truncated();
  // An object with a trailing comma, such as {"a":1,}, fails here on the '}', because a comma
  // commits the parser to another key.
  if (Peek() != '"') return Fail(static_cast<unsigned char>(Peek()), "looking for beginning of object key string");
  if (!ParseString(key)) return false;
  SkipSpace();
  if (AtEnd()) return Truncated();
  if (Peek() != ':') return Fail(static_cast<unsigned char>(Peek()), "after object key");
  ++pos_;
  return true;
}

// One open array or object. The container is filled in place and moved out when its closing
// bracket is read.
struct Frame {
  bool is_object;
  bj::value container;
  std::string key;  // the key whose value is being read (objects)
};

// Adds a member; a repeated name keeps only its last value, placed where it last occurred,
// so that "last occurrence wins" holds for lookups by folded name as well.
void AddMember(bj::object& obj, std::string_view key, bj::value v) {
  // stable_erase keeps the remaining members in order, where plain erase would move the last one
  // into the gap. {"a":1,"A":2,"a":3} ends as A:2, a:3.
  if (obj.contains(key)) obj.stable_erase(key);
  obj.emplace(key, std::move(v));
}

// The outer loop reads the start of a value; the inner loop attaches a finished value to its
// container and closes containers that end there. For {"a":[1,2]} two frames are pushed, 1 and 2
// go into the array, ']' makes the array the finished value, it becomes member a, and '}' finishes
// the object. Nesting uses heap memory rather than the call stack.
bool Parser::ParseValue(bj::value& result) {
  std::vector<Frame> stack;
  bj::value done;
  while (true) {
    // Read the start of a value.
    SkipSpace();
    if (AtEnd()) return Truncated();
    const auto c = static_cast<unsigned char>(Peek());
    // Becomes false when a non-empty container has just been opened: its first element must be
    // read before anything can be attached.
    bool have_value = true;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxDepth) return Fail(c, "exceeded max depth");
        ++pos_;
        const bool is_object = c == '{';
        stack.push_back(Frame{is_object, is_object ? bj::value(bj::object()) : bj::value(bj::array()), {}});
        SkipSpace();
        if (AtEnd()) return Truncated();
        // Empty containers have to be closed here, since the inner loop looks for a closing
        // bracket only after an element. It also means that a ']' after a comma is refused as the
        // beginning of a value.
        if (Peek() == (is_object ? '}' : ']')) {
          ++pos_;
          done = std::move(stack.back().container);
          stack.pop_back();
        } else if (is_object) {
          if (!ReadKey(stack.back().key)) return false;
          have_value = false;
        } else {
          have_value = false;
        }
        break;
      }
      case '"': {
        std::string s;
        if (!ParseString(s)) return false;
        done = bj::string(s);
        break;
      }
      case 't':
        if (!ParseLiteral("true", bj::value(true), done)) return false;
        break;
      case 'f':
        if (!ParseLiteral("false", bj::value(false), done)) return false;
        break;
      case 'n':
        if (!ParseLiteral("null", bj::value(nullptr), done)) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!ParseNumber(done)) return false;
        } else {
          return Fail(c, "looking for beginning of value");
        }
    }
    if (!have_value) continue;

    // A value is complete: hand it to its container, closing containers as they end.
    while (true) {
      // Returns without skipping white space, so pos() stands right after the value, which
      // DecodeOne relies on.
      if (stack.empty()) {
        // `done` holds a new value on every pass: the one just read, or a closed container.
        result = std::move(done);  // NOLINT(bugprone-use-after-move)
        return true;
      }
      // This reference holds until the pop below; frames are pushed only in the outer loop, after
      // the inner one has been left.
      Frame& top = stack.back();
      if (top.is_object) {
        AddMember(top.container.get_object(), top.key, std::move(done));
      } else {
        top.container.get_array().push_back(std::move(done));
      }
      SkipSpace();
      if (AtEnd()) return Truncated();
      const auto n = static_cast<unsigned char>(Peek());
      if (n == ',') {
        ++pos_;
        if (top.is_object && !ReadKey(top.key)) return false;
        break;  // read the next element
      }
      if (n == static_cast<unsigned char>(top.is_object ? '}' : ']')) {
        ++pos_;
        // The container must be moved out before pop_back destroys its frame. The next pass then
        // attaches it to the parent or returns it.
        done = std::move(top.container);
        stack.pop_back();
        continue;
      }
      return Fail(n, top.is_object ? "after object key:value pair" : "after array element");
    }
  }
}

std::string FieldError(std::string_view kind, std::string_view owner, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + std::string(kind) + " into field " + std::string(owner) + "." +
         std::string(field) + " of type " + std::string(type);
}

// Renders the stored value, not the source text, so a field given as 1.0 is reported as number 1
// and 1e2 as number 100.
std::string NumberText(const bj::value& v) {
  std::string out;
  switch (v.kind()) {
    case bj::kind::int64: return std::to_string(v.get_int64());
    case bj::kind::uint64: return std::to_string(v.get_uint64());
    case bj::kind::double_:
      if (std::isfinite(v.get_double())) {
        AppendDouble(out, v.get_double());
        return out;
      }
      return v.get_double() > 0 ? "1e+309" : "-1e+309";  // beyond float64's range
    default: return out;
  }
}

}  // namespace

// Copies unescaped stretches in one go: s[start, i) is the part accepted but not yet written. A
// byte that needs escaping first flushes that stretch, then adds its escape and moves start beyond
// itself. Forgetting either step would drop or repeat text.
void AppendString(std::string& out, std::string_view s, const StringOptions& opts) {
  const bool escape_html = opts.escape_html;
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool safe = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (opts.short_bf && b == '\b') {
            out += "\\b";
          } else if (opts.short_bf && b == '\f') {
            out += "\\f";
          } else {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          }
      }
      ++i;
      start = i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    // An invalid byte is replaced singly and scanning resumes at the next byte, so the output is
    // valid UTF-8 whatever the input was.
    if (r.cp == text::kReplacement && r.len == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Escaped regardless of the options, because JavaScript has treated these two separators as
    // line ends inside string literals.
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.len;
      start = i;
      continue;
    }
    i += r.len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

errors::Result<std::string> Encode(const bj::value& v, const EncodeOptions& opts) {
  std::string out;
  if (auto r = EncodeValue(out, v, opts, 0); !r) return errors::Fail(r.error());
  if (opts.final_newline) out.push_back('\n');
  return out;
}

errors::Result<bj::value> InstantValue(const timefmt::Instant& t) {
  constexpr std::string_view kPrefix = "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: ";
  auto s = timefmt::FormatRFC3339Nano(t);
  if (!s) return errors::Fail(errors::Error(std::string(kPrefix) + s.error().message()));
  // Whole minutes, then whole hours, both truncated: an offset of 86340 seconds is 1439 minutes
  // and 23 hours and passes, while 86400 gives 24 and fails. Taking abs applies the same limit to
  // both signs.
  if (std::abs(t.offset_sec / 60) / 60 >= 24) {
    return errors::Fail(errors::Error(std::string(kPrefix) + "timezone hour outside of range [0,23]"));
  }
  return bj::value(bj::string(*s));
}

// Accepts one value that fills the input apart from surrounding white space. Empty input fails
// with the message for an unexpected end.
errors::Result<bj::value> Parse(std::string_view data) {
  Parser p(data);
  bj::value v;
  if (!p.ParseValue(v)) return errors::Fail(errors::Error(p.failure().message));
  p.SkipSpace();
  if (!p.AtEnd()) {
    // Called for the message it stores; its result carries no news here.
    p.Fail(static_cast<unsigned char>(p.Peek()), "after top-level value");
    return errors::Fail(errors::Error(p.failure().message));
  }
  return v;
}

// Reads the first value and does not look at what follows. On success consumed is the offset just
// past the value, counted from the start of data: two blanks and then {"a":1} give 9. On failure
// it is left unset.
errors::Result<bj::value> DecodeOne(std::string_view data, std::size_t* consumed) {
  Parser p(data);
  p.SkipSpace();
  if (p.AtEnd()) return errors::Fail(ErrEOF);
  bj::value v;
  if (!p.ParseValue(v)) {
    if (p.failure().eof) return errors::Fail(ErrUnexpectedEOF);
    return errors::Fail(errors::Error(p.failure().message));
  }
  if (consumed != nullptr) *consumed = p.pos();
  return v;
}

// Accepts just an array of objects whose values are strings, and returns false for anything else
// or when member does. Shape checks run during the walk, so begin and member may already have been
// called by then; the caller must discard what it collected. The views passed to member point into
// the arena and end with this call.
bool ScanStringObjects(std::string_view data, const std::function<void(std::size_t)>& begin,
                       const std::function<bool(std::size_t, std::string_view, std::string_view)>& member) {
  // Boost's parser into an arena on the stack (and after it the heap), freed at once.
  unsigned char initial[16384];
  // Declared before v so that it is destroyed after it; the value's memory belongs to the arena.
  bj::monotonic_resource arena(initial, sizeof initial);
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(data.data(), data.size()), ec, &arena);
  if (ec || !v.is_array()) return false;
  const bj::array& arr = v.get_array();
  begin(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_object()) return false;
    for (const auto& kv : arr[i].get_object()) {
      if (!kv.value().is_string()) return false;
      const bj::string& str = kv.value().get_string();
      if (!member(i, std::string_view(kv.key().data(), kv.key().size()), std::string_view(str.data(), str.size()))) {
        return false;
      }
    }
  }
  return true;
}

// Runs to the end on purpose, so the last match wins and an exact name gets no preference: with
// {"id":1,"ID":2} the field id yields 2. The pointer refers into obj and must not outlive it.
const bj::value* Member(const bj::object& obj, std::string_view field) {
  const bj::value* found = nullptr;
  for (const auto& kv : obj) {
    if (kv.key() == field || text::EqualFold(kv.key(), field)) found = &kv.value();
  }
  return found;
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return "string";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::bool_: return "bool";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

// An absent or null field is a success that leaves out untouched, so the caller sets the default
// beforehand. ReadInt64, ReadBool and ReadInstant keep the same rule.
errors::Result<void> ReadString(const bj::object& obj, std::string_view field, std::string& out,
                                std::string_view owner) {
  const bj::value* v = Member(obj, field);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return errors::Fail(errors::Error(FieldError(KindName(*v), owner, field, "string")));
  out = std::string(v->get_string());
  return {};
}

errors::Result<void> ReadInt64(const bj::object& obj, std::string_view field, std::int64_t& out,
                               std::string_view owner) {
  const bj::value* v = Member(obj, field);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // Reached by integers above the int64 range and by numbers written with a fraction or exponent,
  // even whole ones such as 1.0. The value is included in the message, unlike for other kinds.
  if (v->is_uint64() || v->is_double()) {
    return errors::Fail(errors::Error(FieldError("number " + NumberText(*v), owner, field, "int64")));
  }
  return errors::Fail(errors::Error(FieldError(KindName(*v), owner, field, "int64")));
}

errors::Result<void> ReadBool(const bj::object& obj, std::string_view field, bool& out, std::string_view owner) {
  const bj::value* v = Member(obj, field);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return errors::Fail(errors::Error(FieldError(KindName(*v), owner, field, "bool")));
  out = v->get_bool();
  return {};
}

// The owner is not used because these messages name no field; a parse error is passed on as it
// came.
errors::Result<void> ReadInstant(const bj::object& obj, std::string_view field, timefmt::Instant& out,
                                 std::string_view /*owner*/) {
  const bj::value* v = Member(obj, field);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return errors::Fail(errors::Error("Time.UnmarshalJSON: input is not a JSON string"));
  auto t = timefmt::ParseRFC3339(v->get_string());
  if (!t) return errors::Fail(t.error());
  out = *t;
  return {};
}

errors::Result<void> ReadStringArray(const bj::object& obj, std::string_view field, std::vector<std::string>& out,
                                     std::string_view owner) {
  const bj::value* v = Member(obj, field);
  if (v == nullptr) return {};
  // Null empties the list, whereas an absent field leaves the earlier content alone.
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return errors::Fail(errors::Error(FieldError(KindName(*v), owner, field, "list of strings")));
  std::vector<std::string> got;
  got.reserve(v->get_array().size());
  std::optional<errors::Error> first_error;
  for (const auto& el : v->get_array()) {
    // A slot is added before the type is checked, so positions stay aligned with the input; null
    // and mismatched elements remain empty strings.
    got.emplace_back();
    if (el.is_string()) {
      got.back() = std::string(el.get_string());
    } else if (!el.is_null() && !first_error) {
      first_error = errors::Error(FieldError(KindName(el), owner, field, "string"));
    }
  }
  // Assigned even when an element was wrong: ["a",null,3] stores "a" and two empty strings and
  // then fails on the number. The first mismatch is the one reported.
  out = std::move(got);
  if (first_error) return errors::Fail(*first_error);
  return {};
}

}  // namespace pellor::json
