/*
 * Serves files from disk or from a StaticTree with conditional requests, byte ranges, redirects
 * and directory listings. FileServer and ServeFile both go to ServeFileFrom, which opens the name
 * through a FileSystem, settles slashes and index pages, and then lists the directory or calls
 * ServeContentImpl. ServeContent and ServeContentBytes enter at ServeContentImpl directly with
 * content of their own. That function reads and fills the response headers, so an Etag,
 * Content-Type or Content-Encoding has to be set beforehand. Preconditions come first, then range
 * parsing, then status and body, because the headers cannot be changed once they are written.
 */
#include "platform/http/fileserver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/http/etag.hpp"
#include "platform/http/internal.hpp"
#include "platform/text/text.hpp"

namespace pellor::http {

using timefmt::Instant;

// --- StaticTree ---------------------------------------------------------------------------

void StaticTree::Add(std::string path, std::string_view data) {
  files_.insert_or_assign(std::move(path), data);
}

std::optional<StaticTree> StaticTree::Sub(std::string_view dir) const {
  if (dir.empty() || dir == ".") return *this;
  std::string prefix = std::string(dir) + "/";
  StaticTree sub;
  // Keys are sorted, so those sharing the prefix lie side by side from lower_bound on.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    sub.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  // Directories exist just as prefixes of file paths, so no match means no such directory.
  if (sub.files_.empty()) return std::nullopt;
  return sub;
}

std::optional<std::string_view> StaticTree::Find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool StaticTree::IsDir(std::string_view path) const {
  if (path.empty()) return true;
  // The added slash keeps "css" from matching a file such as "css-old/a.css".
  std::string prefix = std::string(path) + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<std::string> StaticTree::List(std::string_view dir) const {
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::vector<std::pair<std::string, bool>> entries;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    auto slash = rest.find('/');
    std::pair<std::string, bool> e{std::string(rest.substr(0, slash)), slash != rest.npos};
    // Several files below one subdirectory yield the same pair, so "img/a" and "img/b" give a
    // single "img/". A file and a directory of one name differ in the flag and are both kept.
    if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
  }
  // Sorted by name, the directory's slash not taken into account.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& [name, is_dir] : entries) out.push_back(is_dir ? name + "/" : name);
  return out;
}

namespace {

// --- Content and its transfer -------------------------------------------------------------

// The bytes being served: a range of an open disk file or of memory.
struct Content {
  std::shared_ptr<OpenFile> file;
  std::string_view bytes;
  std::uint64_t size = 0;

  // Up to `n` bytes from the start, for sniffing. A read error just gives fewer bytes.
  std::string Head(std::size_t n) const {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size));
    if (!file) return std::string(bytes.substr(0, n));
    std::string buf(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      // pread names its position, so sniffing does not move the descriptor's offset. Short reads
      // are continued until n bytes or the end.
      ssize_t k = ::pread(file->fd(), buf.data() + got, n - got, static_cast<off_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    buf.resize(got);
    return buf;
  }

  bool Send(ResponseWriter& w, std::uint64_t off, std::uint64_t len) const {
    if (len == 0) return true;
    WriteResult wr = file ? w.WriteFileRange(file, off, len)
                          : w.Write(bytes.substr(static_cast<std::size_t>(off),
                                                 static_cast<std::size_t>(len)));
    return !wr.err;
  }
};

// An error answer of the file server: headers describing the content are dropped first.
void ServeError(ResponseWriter& w, std::string_view text, int code) {
  // A handler may have set these for the file; left in place they would describe, and allow
  // caching of, the error text.
  auto& h = w.Header();
  for (std::string_view k : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    h.Del(k);
  }
  Error(w, text, code);
}

// The client gets a fixed text, not the error's own message, which can hold a disk path.
std::pair<std::string_view, int> ToHTTPError(const errors::Error& err) {
  switch (err.Errno()) {
    case ENOENT:
    case ENOTDIR:
      return {"404 page not found", 404};
    case EACCES:
    case EPERM:
      return {"403 Forbidden", 403};
    default:
      return {"500 Internal Server Error", 500};
  }
}

// A relative redirect (no Content-Type, no body) that keeps the query.
void LocalRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(301);
}

// path.Base.
std::string BasePath(std::string_view p) {
  // "a/b/" gives "b", "///" gives "/" and "" gives ".".
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// --- Conditional requests -----------------------------------------------------------------

bool IsZeroTime(const Instant& t) { return t.IsZero() || (t.unix_sec == 0 && t.nsec == 0); }

void SetLastModified(ResponseWriter& w, const Instant& modtime) {
  if (!IsZeroTime(modtime)) w.Header().Set("Last-Modified", timefmt::FormatHTTPDate(modtime));
}

// "modtime is not after the date", both in whole seconds; kNone when either is unknown.
Cond NotModifiedSince(std::string_view header, const Instant& modtime) {
  if (header.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = timefmt::ParseHTTPDate(header);
  if (!t) return Cond::kNone;
  // The header carries whole seconds. Without truncation a file changed at 10.5 s would look newer
  // than its own Last-Modified of 10 s.
  return modtime.TruncateToSeconds() <= *t ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Turns the answer of NotModifiedSince around: kFalse means unchanged since the date, which
// callers answer with 304.
Cond CheckIfModifiedSince(const Request& r, const Instant& modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  switch (NotModifiedSince(r.header.Get("If-Modified-Since"), modtime)) {
    case Cond::kNone: return Cond::kNone;
    case Cond::kTrue: return Cond::kFalse;  // not modified: the condition fails
    case Cond::kFalse: return Cond::kTrue;
  }
  return Cond::kNone;
}

// Decides whether a Range may be honoured: kFalse means the client's copy may be of another
// version and the whole content has to be sent. An entity tag is tried first, then a date.
Cond CheckIfRange(ResponseWriter& w, const Request& r, const Instant& modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (auto [tag, rest] = ScanETag(ir); !tag.empty()) {
    return ETagStrongMatch(tag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (modtime.IsZero()) return Cond::kFalse;
  auto t = timefmt::ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  // Requires the same second, not merely an older file as If-Modified-Since does.
  return t->unix_sec == modtime.unix_sec ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// RFC 9110 §13.2.2 order. Returns the Range header still to honour, or nullopt when the
// answer (412 or 304) has been written.
std::optional<std::string> CheckPreconditions(ResponseWriter& w, const Request& r,
                                              const Instant& modtime) {
  // Comes from the response headers, so the handler must have set it before serving.
  std::string etag = w.Header().Get("Etag");
  Cond ch = ETagListMatch(r.header.Get("If-Match"),
                          [&](std::string_view tag) { return ETagStrongMatch(tag, etag); });
  if (ch == Cond::kNone) ch = NotModifiedSince(r.header.Get("If-Unmodified-Since"), modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return std::nullopt;
  }
  Cond none_match = ETagListMatch(r.header.Get("If-None-Match"),
                                  [&](std::string_view tag) { return ETagWeakMatch(tag, etag); });
  // A match means the client already has this version: reads get 304, other methods are refused
  // with 412.
  if (none_match == Cond::kTrue) {
    if (IsGetOrHead(r)) {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return std::nullopt;
  }
  // The date is consulted only without If-None-Match; a tag list that did not match overrules it.
  if (none_match == Cond::kNone && CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
    WriteNotModified(w);
    return std::nullopt;
  }
  std::string range = r.header.Get("Range");
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range.clear();
  return range;
}

// --- Ranges -------------------------------------------------------------------------------

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  std::string ContentRange(std::int64_t size) const {
    // The last position is inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// strconv.ParseInt(s, 10, 64).
bool ParseInt64(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks v * 10 + d against the limit without computing it, which could wrap. For
    // 9223372036854775807, v = 922337203685477580 still takes d = 7 but refuses d = 8.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating while unsigned also covers 2^63, whose signed negation would overflow.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// kNone with no ranges means the whole content; kNoOverlap means that each range given starts at
// or past the end.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// With size 1000, "bytes=0-99,900-,-50" gives start and length (0, 100), (900, 100) and (950, 50).
// Order and overlaps are kept as sent.
RangeError ParseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view spec = internal::TrimASCII(s.substr(0, comma));
    if (!spec.empty()) {
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = internal::TrimASCII(spec.substr(0, dash));
      std::string_view end = internal::TrimASCII(spec.substr(dash + 1));
      ByteRange r;
      std::int64_t i = 0;
      bool keep = true;
      if (start.empty()) {
        // "-N": the last N bytes.
        if (end.empty() || end[0] == '-') return RangeError::kInvalid;
        if (!ParseInt64(end, i) || i < 0) return RangeError::kInvalid;
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        if (!ParseInt64(start, i) || i < 0) return RangeError::kInvalid;
        // Past the end, the range is set aside instead of failing the request, so others in the
        // list can still be served.
        if (i >= size) {
          no_overlap = true;
          keep = false;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            if (!ParseInt64(end, i) || r.start > i) return RangeError::kInvalid;
            // Cuts an end beyond the content: "500-5000" of 1000 bytes becomes 500-999, length
            // 500.
            if (i >= size) i = size - 1;
            r.length = i - r.start + 1;
          }
        }
      }
      if (keep) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string RandomBoundary() {
  unsigned char buf[30];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, hence the loop. The 30 bytes
  // become 60 hex digits, too random to turn up in the content by chance.
  while (got < sizeof buf) {
    ssize_t k = ::getrandom(buf + got, sizeof buf - got, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      // No entropy source at all is not something a file answer can recover from.
      std::abort();
    }
    got += static_cast<std::size_t>(k);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof buf * 2);
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void ServeContentImpl(ResponseWriter& w, Request& r, std::string_view name,
                      const Instant& modtime, const Content& content) {
  // Set before the preconditions so that a 304 or 412 can carry it too.
  SetLastModified(w, modtime);
  auto range_header = CheckPreconditions(w, r, modtime);
  if (!range_header) return;

  auto& h = w.Header();
  std::string ctype;
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(content.Head(512));
    h.Set("Content-Type", ctype);
  } else if (const auto& v = h.Values("Content-Type"); !v.empty()) {
    ctype = v.front();
  }

  if (content.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    ServeError(w, "negative content size computed", 500);
    return;
  }
  const auto size = static_cast<std::int64_t>(content.size);
  std::vector<ByteRange> ranges;
  switch (ParseRange(*range_header, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      if (size == 0) {
        // Clients that always send a Range get the empty file, not an error.
        ranges.clear();
        break;
      }
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      ServeError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      ServeError(w, "invalid range", 416);
      return;
  }
  // Overlapping ranges can add up to more than the content: "0-,0-" of 1000 bytes asks for 2000.
  std::int64_t sum = 0;
  for (const auto& br : ranges) sum += br.length;
  if (sum > size) ranges.clear();  // more bytes than the whole: serve the whole instead

  int code = 200;
  std::int64_t send_size = size;
  std::vector<std::string> part_heads;  // multipart: the text before each part
  std::string closing;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = RandomBoundary();
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary ends the preceding part's bytes, so the first head has
      // none.
      std::string head = i == 0 ? "" : "\r\n";
      head += "--" + boundary + "\r\n";
      head += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      // Each part names the content's own type, kept in ctype because the header is replaced by
      // the multipart type below.
      head += "Content-Type: " + ctype + "\r\n\r\n";
      // Heads and closing line count as body, and their size must be known before the first byte
      // goes out.
      send_size += static_cast<std::int64_t>(head.size()) + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<std::int64_t>(closing.size());
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  h.Set("Accept-Ranges", "bytes");
  // A whole answer with a Content-Encoding gets no length here, as the handler's encoding may
  // change how many bytes go out.
  if (!ranges.empty() || h.Get("Content-Encoding").empty()) {
    h.Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  // HEAD gets the headers a GET would, lengths and ranges included, without the body.
  if (r.method == "HEAD") return;

  if (ranges.empty()) {
    content.Send(w, 0, content.size);
  } else if (ranges.size() == 1) {
    content.Send(w, static_cast<std::uint64_t>(ranges[0].start),
                 static_cast<std::uint64_t>(ranges[0].length));
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (w.Write(part_heads[i]).err) return;
      if (!content.Send(w, static_cast<std::uint64_t>(ranges[i].start),
                        static_cast<std::uint64_t>(ranges[i].length))) {
        return;
      }
    }
    w.Write(closing);
  }
}

// --- File systems behind the file server ---------------------------------------------------

struct Opened {
  // Disk entries hold an open file, directories included; tree entries leave it null, which is how
  // Content picks its source.
  bool is_dir = false;
  std::string name;  // base name
  Instant modtime;
  std::uint64_t size = 0;
  std::shared_ptr<OpenFile> file;  // disk
  std::string_view bytes;          // tree files
  std::string tree_path;           // tree directories
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is slash-separated; Open cleans it as its kind of tree requires.
  virtual errors::Result<Opened> Open(std::string_view name) const = 0;
  // `dir` has to come from this object's Open with is_dir set, as each kind reads its own fields:
  // the descriptor or tree_path.
  virtual errors::Result<std::vector<DirEntry>> ReadDir(const Opened& dir) const = 0;
};

// Disk files below a directory (net/http's Dir): the name is cleaned as a rooted path and
// joined to the directory; symbolic links are followed and dot-files are served.
class DiskFS : public FileSystem {
 public:
  // An empty directory would turn the join below into a path from the root, so it becomes ".".
  explicit DiskFS(std::string dir) : dir_(dir.empty() ? "." : std::move(dir)) {}

  errors::Result<Opened> Open(std::string_view name) const override {
    // Cleaning the name as a rooted path first uses up any "..", so "../a" below "/srv" becomes
    // "/srv/a".
    std::string full = CleanPath(dir_ + "/" + CleanPath("/" + std::string(name)));
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::Fail(errors::FromErrno(errno, "open", full));
    Opened o;
    o.file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    // Asks the descriptor, not the path, so size and time belong to the file that was opened even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return errors::Fail(errors::FromErrno(errno, "stat", full));
    o.is_dir = S_ISDIR(st.st_mode);
    o.name = BasePath(full);
    o.modtime = Instant::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    o.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return o;
  }

  errors::Result<std::vector<DirEntry>> ReadDir(const Opened& dir) const override {
    // closedir closes the descriptor it works on, so it gets a copy and dir.file stays open. The
    // copy shares the read position, hence the rewind below.
    int fd = ::dup(dir.file->fd());
    if (fd < 0) return errors::Fail(errors::FromErrno(errno, "readdirent"));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return errors::Fail(errors::FromErrno(e, "readdirent"));
    }
    ::rewinddir(d);
    std::vector<DirEntry> out;
    while (true) {
      // readdir returns null both at the end and on error; only a cleared errno tells them apart.
      errno = 0;
      dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        int e = errno;
        ::closedir(d);
        if (e != 0) return errors::Fail(errors::FromErrno(e, "readdirent"));
        return out;
      }
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      bool is_dir = ent->d_type == DT_DIR;
      // Some file systems do not report a type. Not following links matches d_type, where a link
      // to a directory is no DT_DIR either.
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(n), is_dir});
    }
  }

 private:
  std::string dir_;
};

// fs.ValidPath: valid UTF-8, unrooted, no empty, "." or ".." elements ("." alone is the root).
bool ValidTreePath(std::string_view name) {
  if (!text::ValidUTF8(name)) return false;
  if (name == ".") return true;
  while (true) {
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // An empty element covers a leading, trailing or doubled slash: "/a", "a/" and "a//b".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// The in-memory tree as net/http's FS adapter sees it: no modification times.
class TreeFS : public FileSystem {
 public:
  explicit TreeFS(const StaticTree& tree) : tree_(tree) {}

  errors::Result<Opened> Open(std::string_view name) const override {
    // Drops one leading slash, "/a/b" to "a/b", and names the root ".".
    std::string n = name == "/" ? "." : std::string(name.starts_with('/') ? name.substr(1) : name);
    if (!ValidTreePath(n)) {
      return errors::Fail(errors::Error::Sys(EINVAL, "open " + n + ": invalid argument"));
    }
    Opened o;
    o.name = BasePath(n);
    if (n == ".") {
      o.is_dir = true;
      return o;
    }
    if (auto data = tree_.Find(n)) {
      o.bytes = *data;
      o.size = data->size();
      return o;
    }
    if (tree_.IsDir(n)) {
      o.is_dir = true;
      o.tree_path = n;
      return o;
    }
    return errors::Fail(errors::Error::Sys(ENOENT, "open " + n + ": file does not exist"));
  }

  errors::Result<std::vector<DirEntry>> ReadDir(const Opened& dir) const override {
    std::vector<DirEntry> out;
    for (auto& e : tree_.List(dir.tree_path)) {
      bool is_dir = e.ends_with('/');
      out.push_back({is_dir ? e.substr(0, e.size() - 1) : e, is_dir});
    }
    return out;
  }

 private:
  // Not owned: the tree has to outlive this object, which FileServer ensures by holding the tree
  // and building a TreeFS per request.
  const StaticTree& tree_;
};

void DirList(ResponseWriter& w, const FileSystem& fs, const Opened& dir) {
  auto entries = fs.ReadDir(dir);
  // Read in full before any output, so a failure can still be answered with 500.
  if (!entries) {
    Error(w, "Error reading directory", 500);
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    std::string name = e.is_dir ? e.name + "/" : e.name;
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a scheme.
    if (href.substr(0, href.find('/')).find(':') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + href + "\">" + internal::HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Write(body);
}

// With `redirect` set, directory URLs are sent to their form with a final slash and file URLs to
// the one without. Relative targets are built from r.path, while `name` is what gets opened.
void ServeFileFrom(ResponseWriter& w, Request& r, const FileSystem& fs, const std::string& name,
                   bool redirect) {
  constexpr std::string_view kIndex = "/index.html";
  // A relative redirect, so that it also works below a stripped prefix.
  if (r.path.ends_with(kIndex)) {
    LocalRedirect(w, r, "./");
    return;
  }
  auto f = fs.Open(name);
  if (!f) {
    auto [msg, code] = ToHTTPError(f.error());
    ServeError(w, msg, code);
    return;
  }
  if (redirect) {
    const std::string& url = r.path;
    if (f->is_dir) {
      if (url.empty() || url.back() != '/') {
        LocalRedirect(w, r, BasePath(url) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      // "/a.txt/" is sent to "../a.txt", which resolves to "/a.txt". A URL of slashes alone has no
      // name to send to.
      std::string base = BasePath(url);
      if (base == "/" || base == ".") {
        ServeError(w, "http: attempting to traverse a non-directory", 500);
        return;
      }
      LocalRedirect(w, r, "../" + base);
      return;
    }
  }
  // Reached without the slash only when `redirect` is off; relative links in an index page or
  // listing need it.
  if (f->is_dir) {
    const std::string& url = r.path;
    if (url.empty() || url.back() != '/') {
      LocalRedirect(w, r, BasePath(url) + "/");
      return;
    }
    std::string index = name;
    if (index.ends_with('/')) index.pop_back();
    index += kIndex;
    // If no index opens, f stays the directory and is listed below.
    if (auto ff = fs.Open(index)) f = std::move(ff);
  }
  if (f->is_dir) {
    if (CheckIfModifiedSince(r, f->modtime) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, f->modtime);
    DirList(w, fs, *f);
    return;
  }
  ServeContentImpl(w, r, f->name, f->modtime, Content{f->file, f->bytes, f->size});
}

// Whether `v` has a ".." element, '/' and '\' both counting as separators.
bool ContainsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  std::size_t i = 0;
  // Element by element, "/a/../b" counts and "/a..b" does not. `<=` lets the scan look at the
  // empty element after a final separator, and i then passes the end.
  while (i <= v.size()) {
    std::size_t j = v.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = v.size();
    if (v.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// `size` must be what the file holds, as Content-Length and ranges are worked out from it.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, const Instant& modtime,
                  std::shared_ptr<OpenFile> file, std::uint64_t size) {
  ServeContentImpl(w, r, name, modtime, Content{std::move(file), {}, size});
}

void ServeContentBytes(ResponseWriter& w, Request& r, std::string_view name,
                       const Instant& modtime, std::string_view content) {
  ServeContentImpl(w, r, name, modtime, Content{nullptr, content, content.size()});
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  // Looks at the request's path, as `path` may have been built from it.
  if (ContainsDotDot(r.path)) {
    ServeError(w, "invalid URL path", 400);
    return;
  }
  auto slash = path.rfind('/');
  // Keeping the slash makes "/x" split into "/" and "x"; an empty dir would mean the current
  // directory.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  ServeFileFrom(w, r, DiskFS(dir), file, false);
}

Handler FileServer(std::shared_ptr<const StaticTree> tree) {
  return [tree = std::move(tree)](ResponseWriter& w, Request& r) {
    // Changes the request itself, so the redirect checks on r.path see a rooted path.
    if (!r.path.starts_with('/')) r.path.insert(r.path.begin(), '/');
    // CleanPath takes the final slash off the name to open; r.path keeps it for the redirect
    // decision.
    ServeFileFrom(w, r, TreeFS(*tree), CleanPath(r.path), true);
  };
}

}  // namespace pellor::http
