/*
 * Turns request targets, header fields, query strings and bodies into the values handlers read,
 * and builds the escaped URLs, error pages and redirects they send back. ParseTarget splits a
 * target, decodes its path and fills the Request; the query stays escaped in raw_query until Query
 * splits and decodes it on each call. Header methods that take a key bring it to canonical form
 * before touching the map, which makes lookups of token names case-insensitive. Body readers can
 * be stacked: a limiting reader wraps another, and ReadAll drains whichever it is given until a
 * read returns 0. Error and Redirect set headers first, then call WriteHeader, then Write, because
 * header changes after the status have no effect.
 */
#include "platform/http/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/internal.hpp"
#include "platform/text/text.hpp"

namespace pellor::http {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires a byte IsHex accepts; anything else falls through to the upper-case branch and yields a
// meaningless number. 'f' gives 'f' - 'a' + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Selects which reserved bytes ShouldEscape leaves alone; letters, digits and "-_.~" stay as they
// are in each mode.
enum class EscapeMode { kPath, kPathSegment, kQueryComponent };

bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // Reserved bytes depend on where the text goes. '/' stays in a whole path but is escaped in a
    // segment, where it would otherwise split the segment in two; in a query component '&', '='
    // and '+' have to be escaped because they act as separators or stand for a space.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          // '?' is the one reserved byte that would end the path and start the query.
          return c == '?';
        case EscapeMode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kQueryComponent:
          return true;
      }
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps c >> 4 within 0..15 for bytes from 0x80 up, so it is a valid
  // index into the hex table.
  for (unsigned char c : s) {
    // This has to come before the ShouldEscape test, which would turn the space into "%20". A
    // literal '+' becomes "%2B", so the two stay distinct when decoded.
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      // High nibble first, then low: '?' is 0x3F and becomes "%3F".
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Decodes in a single pass, so decoded output is never decoded again: "%2541" becomes "%41", not
// "A". The result may hold any byte, NUL and '/' included.
errors::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more bytes after the '%'. In "%4" at i = 0, i + 2 = 2 reaches the
      // size, so it fails before s[i + 2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        // substr clamps at the end of the input, so a truncated escape is quoted as the one or two
        // bytes that are there.
        std::string_view bad = s.substr(i, 3);
        return errors::Fail(errors::Error("invalid URL escape " + text::Quote(bad)));
      }
      // The shift binds tighter than the '|': "%41" gives 4 << 4 | 1 = 0x41, 'A'.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      // Skips the two digits; the loop's own ++i then steps over the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when `s` is an acceptable escaped form of a path: every byte is unreserved, a
// sub-delimiter, ':', '@', '/', '[', ']' or part of an escape.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      // These are accepted as sent even though EscapePath would escape some of them, such as '('
      // and '['. '%' passes without a look at its digits, so the caller must already have
      // unescaped the string successfully, as ParseTarget does.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, EscapeMode::kPath)) return false;
    }
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and count
    // as below 0x20, rejecting UTF-8 text.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The scheme of an absolute URL ("http" of "http://h/p"); empty when `s` has none.
// Fails for a URL starting with ':'.
errors::Result<std::string_view> Scheme(std::string_view s) {
  // Scans up to the first byte that settles the question. "a1:x" yields "a1"; "/x:y" stops at '/'
  // and yields empty, as does a string that ends without a ':'.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so a leading digit or sign means there is none, rather
      // than an error.
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::Fail(errors::Error("missing protocol scheme"));
      return s.substr(0, i);
    }
    return std::string_view{};
  }
  return std::string_view{};
}

// Touches only bytes from 0x80 up and leaves existing escapes and reserved characters alone, so a
// URL that is already escaped is not escaped twice. "é" in UTF-8 is C3 A9 and becomes "%c3%a9".
std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      // strconv.AppendInt(.., 16) writes no leading zero, but every byte here is >= 0x80.
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether url.Parse would accept `url` as a URL without scheme and host (a reference
// that Redirect resolves against the request path).
bool IsLocalReference(std::string_view url) {
  if (HasControlByte(url)) return false;
  auto scheme = Scheme(url);
  if (!scheme || !scheme->empty()) return false;
  std::string_view rest = url;
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, so a '?' inside the fragment is not
  // taken for the start of a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!fragment.empty() && !Unescape(fragment, false)) return false;
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) return false;  // has an authority
  // Without a leading '/', a ':' in the first segment could be read as a scheme. Scheme has
  // already caught "docs:v1"; this catches "a_b:c/d", where '_' made Scheme give up. "a/b:c"
  // passes because its ':' comes after the first slash.
  if (!rest.empty() && rest[0] != '/') {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  return static_cast<bool>(Unescape(rest, false));
}

}  // namespace

namespace internal {

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so one range test covers both. The neighbours
  // stay out: '@' becomes '`', just below 'a', and '[' becomes '{', just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  // The loop alone would accept an empty string, which is not a token.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Escapes for both element text and quoted attribute values. Each input byte is looked at once, so
// the '&' of an inserted entity is not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool BodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Returns a view into the caller's bytes, valid only as long as they are; input that is all white
// space gives an empty view.
std::string_view TrimASCII(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace internal

using internal::HTMLEscape;
using internal::IsTokenByte;

// --- Header ---------------------------------------------------------------------------

std::string Header::CanonicalKey(std::string_view key) {
  // The whole key is checked before anything changes, so a key with a bad byte near its end is not
  // left half converted.
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Set after each byte, so the byte following a '-' starts a new word: "x-request-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

namespace {

// True when CanonicalKey(key) == key, so the key can be looked up as it is. (False may also
// come for some keys CanonicalKey leaves unchanged; they then go the long way.)
bool IsCanonicalKey(std::string_view key) {
  bool upper = true;
  for (unsigned char c : key) {
    if (!internal::IsTokenByte(c)) return true;  // left unchanged
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// Calls f with the canonical form of `key`, made only when `key` is not in it already.
template <typename F>
decltype(auto) WithCanonicalKey(std::string_view key, F&& f) {
  // The callback runs exactly once on either path, which is why Set and Add can move their value
  // inside it. The decltype(auto) return type passes a reference through, as Values needs.
  if (IsCanonicalKey(key)) return f(key);
  // This string dies when the call returns, so a callback must copy the key if it stores it and
  // must not return a view of it.
  const std::string canonical = Header::CanonicalKey(key);
  return f(std::string_view(canonical));
}

}  // namespace

void Header::Set(std::string_view key, std::string value) {
  WithCanonicalKey(key, [&](std::string_view k) {
    // The map's transparent comparator lets find take the view directly; a std::string key is
    // built only when a new entry is inserted.
    auto it = m_.find(k);
    if (it == m_.end()) it = m_.emplace(std::string(k), std::vector<std::string>{}).first;
    it->second.clear();
    it->second.push_back(std::move(value));
  });
}

void Header::Add(std::string_view key, std::string value) {
  WithCanonicalKey(key, [&](std::string_view k) {
    auto it = m_.find(k);
    if (it == m_.end()) it = m_.emplace(std::string(k), std::vector<std::string>{}).first;
    it->second.push_back(std::move(value));
  });
}

void Header::SetNil(std::string_view key) { m_[CanonicalKey(key)].clear(); }

void Header::Del(std::string_view key) {
  WithCanonicalKey(key, [&](std::string_view k) {
    auto it = m_.find(k);
    if (it != m_.end()) m_.erase(it);
  });
}

std::string Header::Get(std::string_view key) const {
  return WithCanonicalKey(key, [&](std::string_view k) -> std::string {
    auto it = m_.find(k);
    // A nil entry exists with an empty list, so front() may be called only after both tests.
    if (it == m_.end() || it->second.empty()) return "";
    return it->second.front();
  });
}

bool Header::Has(std::string_view key) const {
  return WithCanonicalKey(key, [&](std::string_view k) { return m_.find(k) != m_.end(); });
}

// The reference points into the map, or to a shared static list when the key is absent. It must
// not be used after the entry is deleted; copy the list if it has to outlive that.
const std::vector<std::string>& Header::Values(std::string_view key) const {
  static const std::vector<std::string> kNone;
  return WithCanonicalKey(key, [&](std::string_view k) -> const std::vector<std::string>& {
    auto it = m_.find(k);
    return it == m_.end() ? kNone : it->second;
  });
}

// --- Request --------------------------------------------------------------------------

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  // Replacing an existing name keeps names unique, so PathValue's first match is the only one
  // among values set here.
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::move(name), std::move(value));
}

std::vector<std::pair<std::string, std::string>> Request::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::string_view pair;
    if (auto amp = q.find('&'); amp != std::string_view::npos) {
      pair = q.substr(0, amp);
      q = q.substr(amp + 1);
    } else {
      pair = q;
      q = {};
    }
    // Empty pairs come from "&&" or a trailing '&'. The ';' test looks at the text before
    // decoding, so an escaped "%3B" is still accepted.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    // Only the first '=' separates: "a=b=c" gives "a" and "b=c". Splitting before unescaping keeps
    // encoded separators inside values, so "k=a%26b" gives "k" and "a&b".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Parses the whole query on each call; to read several parameters, call Query once and search its
// result.
std::string Request::QueryValue(std::string_view key) const {
  for (auto& [k, v] : Query()) {
    if (k == key) return v;
  }
  return "";
}

// The request is written to only after the checks that can fail, so a failed call leaves `r` as it
// was.
errors::Result<void> ParseTarget(std::string_view target, Request& r) {
  if (HasControlByte(target)) {
    return errors::Fail(errors::Error("net/url: invalid control character in URL"));
  }
  if (target == "*") {
    r.path = "*";
    r.raw_path = "*";
    r.raw_query.clear();
    return {};
  }
  std::string_view rest = target;
  std::string_view query;
  bool has_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  std::string host;
  bool absolute = false;
  if (rest.empty() || rest[0] != '/') {
    auto scheme = Scheme(rest);
    if (!scheme) return errors::Fail(scheme.error());
    // The empty test must come first: for a target such as "?x", rest is empty and substr(1) would
    // throw.
    if (scheme->empty() || !rest.substr(scheme->size() + 1).starts_with("//")) {
      return errors::Fail(errors::Error("invalid URI for request"));
    }
    rest = rest.substr(scheme->size() + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    absolute = true;
  }
  auto path = PathUnescape(rest);
  if (!path) return errors::Fail(path.error());
  // Keeping the sent form preserves what decoding loses: "/a%2fb" stays so in raw_path while path
  // becomes "/a/b". A target with a raw space is re-escaped, "/a b" becoming "/a%20b".
  r.raw_path = ValidEncodedPath(rest) ? std::string(rest) : EscapePath(*path);
  r.path = std::move(*path);
  r.raw_query = has_query ? std::string(query) : std::string();
  // An authority in the target replaces a host set earlier; origin-form leaves r.host alone.
  if (absolute) r.host = std::move(host);
  return {};
}

// --- Request bodies --------------------------------------------------------------------

const errors::Error ErrBodyTooLarge = errors::Error::Sentinel("http: request body too large");

namespace {

class stringBody final : public BodyReader {
 public:
  explicit stringBody(std::string data) : data_(std::move(data)) {}
  errors::Result<std::size_t> Read(char* out, std::size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap; at the end it gives 0, which
    // tells the caller the body is over.
    n = std::min(n, data_.size() - pos_);
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class emptyBody final : public BodyReader {
 public:
  errors::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

class maxBytesReader final : public BodyReader {
 public:
  // A negative limit counts as 0, so that the conversion to unsigned does not turn it into a huge
  // allowance.
  maxBytesReader(std::shared_ptr<BodyReader> body, std::int64_t limit)
      : body_(std::move(body)), left_(limit < 0 ? 0 : static_cast<std::uint64_t>(limit)) {}

  errors::Result<std::size_t> Read(char* out, std::size_t n) override {
    // The first failure is kept and repeated, so the wrapped reader is not touched again after it
    // has failed or gone past the limit.
    if (failed_) return errors::Fail(*failed_);
    // Answered before the limit check, so that a zero-length read does not take a probe byte from
    // the body.
    if (n == 0) return std::size_t{0};
    if (left_ == 0) {
      // At the limit: one more byte tells a body that ends here from one that goes on.
      char probe;
      // With limit 5 and a body of 7 bytes, the first large read returns 5 and leaves left_ at 0;
      // the next one lands here, gets a byte and fails. The probed byte is dropped, which loses
      // nothing because later reads fail too.
      auto got = body_->Read(&probe, 1);
      if (!got) return fail(got.error());
      if (*got == 0) return std::size_t{0};
      return fail(ErrBodyTooLarge);
    }
    // The minimum is taken in 64 bits before narrowing; it is at most n, so it fits std::size_t
    // even where that is smaller than the limit.
    auto got = body_->Read(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
    if (!got) return fail(got.error());
    left_ -= *got;
    return *got;
  }

 private:
  errors::Result<std::size_t> fail(errors::Error err) {
    failed_ = err;
    return errors::Fail(std::move(err));
  }

  std::shared_ptr<BodyReader> body_;
  std::uint64_t left_;
  std::optional<errors::Error> failed_;
};

}  // namespace

std::shared_ptr<BodyReader> StringBody(std::string data) { return std::make_shared<stringBody>(std::move(data)); }

std::shared_ptr<BodyReader> EmptyBody() {
  // One instance can serve all requests because it holds no state. The function-local static is
  // built on first use, so it is ready even for a Request created during static initialisation.
  static const std::shared_ptr<BodyReader> empty = std::make_shared<emptyBody>();
  return empty;
}

std::shared_ptr<BodyReader> MaxBytesReader(std::shared_ptr<BodyReader> body, std::int64_t limit) {
  return std::make_shared<maxBytesReader>(std::move(body), limit);
}

// Holds the whole body in memory and sets no limit of its own; wrap the body in MaxBytesReader
// first to bound it.
errors::Result<void> ReadAll(BodyReader& body, std::string& out) {
  char buf[16 * 1024];
  for (;;) {
    auto got = body.Read(buf, sizeof buf);
    if (!got) return errors::Fail(got.error());
    if (*got == 0) return {};
    out.append(buf, *got);
  }
}

// --- Files and writers ----------------------------------------------------------------

OpenFile::~OpenFile() {
  // A negative descriptor stands for no open file.
  if (fd_ >= 0) ::close(fd_);
}

// The buffer is at most 64 KiB whatever the length: 150000 bytes go out as 65536, 65536 and 18928
// when each read is full. A length of 0 returns without calling Write, so it does not trigger the
// implicit status.
WriteResult ResponseWriter::WriteFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                                           std::uint64_t length) {
  constexpr std::size_t kChunk = 64 * 1024;
  WriteResult total;
  if (length == 0) return total;
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)), '\0');
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    // pread takes an explicit offset and leaves the descriptor's own position alone, so several
    // answers can read the same OpenFile at once.
    ssize_t got = ::pread(file->fd(), buf.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      // A signal interrupted the read before any data arrived; nothing has advanced, so the same
      // range is asked for again.
      if (errno == EINTR) continue;
      total.err = errors::FromErrno(errno, "read");
      return total;
    }
    // The file ended before `length` bytes were read, for instance because it was truncated. It is
    // reported as an error, since the caller was promised the full range.
    if (got == 0) {
      total.err = errors::Error("unexpected EOF");
      return total;
    }
    WriteResult wr = Write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    // Added before the error test, so the total includes what a failing Write still accepted.
    total.n += wr.n;
    if (wr.err) {
      total.err = wr.err;
      return total;
    }
    // Advances by what was read, not what was asked for, so a short read simply continues from
    // where it stopped.
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return total;
}

// --- Status texts and canned answers --------------------------------------------------

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view message, int code) {
  auto& h = w.Header();
  // A handler may have set these for the body it meant to send; left in place they would describe
  // the wrong length or encoding for the error text.
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  if (IsLocalReference(url)) {
    std::string old = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // Resolves against the directory of the request path: "edit?x=1" requested from "/docs/a"
      // becomes "/docs/edit?x=1". If the path has no slash, rfind returns npos, npos + 1 wraps to
      // 0 and the prefix is empty.
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is set aside so that CleanPath does not collapse "//" or ".." inside it.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // CleanPath drops a trailing slash, which can name a different resource, so it is remembered
    // and put back: "/docs/a/../b/" ends as "/docs/b/". The root already ends in '/' and is not
    // doubled.
    bool trailing = url.ends_with('/');
    url = CleanPath(url);
    if (trailing && !url.ends_with('/')) url.push_back('/');
    url += query;
  }
  auto& h = w.Header();
  // Read before Content-Type is set below, since it also decides about the body. Has is true for a
  // nil entry too, so SetNil("Content-Type") suppresses both the default type and the HTML link.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  bool get = r.method == "GET";
  // HEAD gets the same Content-Type as GET, but the body below is written for GET only.
  if (!had_type && (get || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && get) {
    // The link uses the URL before its non-ASCII bytes are escaped; HTMLEscape keeps quotes and
    // angle brackets in it from ending the attribute.
    std::string body = "<a href=\"" + HTMLEscape(url) + "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

// --- URL helpers ----------------------------------------------------------------------

errors::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
errors::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }
std::string PathEscape(std::string_view segment) { return Escape(segment, EscapeMode::kPathSegment); }
std::string EscapePath(std::string_view path) { return Escape(path, EscapeMode::kPath); }

// Sorts pointers rather than copying the pairs. Equal keys keep their given order: (b,2), (a,1),
// (b,1) becomes "a=1&b=2&b=1".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(values.size());
  for (const auto& kv : values) sorted.push_back(&kv);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* kv : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(kv->first);
    out.push_back('=');
    out += QueryEscape(kv->second);
  }
  return out;
}

// Works on text alone and never looks at the file system. Elements are appended to `out` one at a
// time, and ".." cuts the last one off again.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // `dotdot` is the length of the prefix of `out` that ".." may not remove.
  std::size_t dotdot = out.size();
  std::size_t i = rooted ? 1 : 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      i += 2;
      // Cuts back to the previous slash and drops that slash too: "/a/b" becomes "/a". In "/a" the
      // cut stops at dotdot = 1, which keeps the root slash.
      if (out.size() > dotdot) {
        std::size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element but the first; a rooted path already has its slash,
      // which is why its test is for size 1 rather than empty.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && p[i] != '/') out.push_back(p[i++]);
    }
  }
  // Reached by relative paths whose elements cancel out, such as "a/.."; a rooted path always
  // keeps at least "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace pellor::http
