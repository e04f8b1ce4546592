// The request/response model every handler is written against.
//
//   void Hello(http::ResponseWriter& w, http::Request& r) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.WriteHeader(200);
//     w.Write("hello " + r.PathValue("name"));
//   }
//
// A handler that never calls WriteHeader gets status 200 on its first Write or when it
// returns. A second WriteHeader is ignored (and reported on the server's error log).
// A HEAD answer carries GET's status and headers, Content-Length included, and no body.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"

namespace pellor::http {

// Header fields keyed by canonical name ("content-type" -> "Content-Type"); iteration is in
// byte order of the canonical names, which is also the order on the wire.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first letter and each letter after '-' upper-case, the rest lower-case; keys
  // holding a space or non-token byte are returned unchanged.
  static std::string CanonicalKey(std::string_view key);

  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // Keeps `key` present with no values: the server then sends no such header and adds no
  // automatic one (a present-but-empty Content-Type also stops sniffing).
  void SetNil(std::string_view key);
  void Del(std::string_view key);
  // The first value, or "" when absent (or nil).
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;  // true also for a nil entry
  // All values, or an empty list.
  const std::vector<std::string>& Values(std::string_view key) const;

  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  bool empty() const { return m_.empty(); }

 private:
  Map m_;
};

// A context key private to its owner: keys compare by address, the name is for humans.
//   static const http::ContextKey kUserKey{"pellor-user"};
class ContextKey {
 public:
  explicit ContextKey(std::string name) : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Per-request values under private keys, plus the request's stop token, which fires when the
// client's connection goes away or the server force-closes it.
class Context {
 public:
  template <typename T>
  void Set(const ContextKey& key, T value) {
    for (auto& [k, v] : entries_) {
      if (k == &key) {
        v = std::move(value);
        return;
      }
    }
    entries_.emplace_back(&key, std::any(std::move(value)));
  }
  // The value under `key` when it is present and of type T; nullptr otherwise.
  template <typename T>
  const T* Get(const ContextKey& key) const {
    for (const auto& [k, v] : entries_) {
      if (k == &key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

  std::stop_token stop_token() const { return stop_; }
  void set_stop_token(std::stop_token t) { stop_ = std::move(t); }

 private:
  std::vector<std::pair<const ContextKey*, std::any>> entries_;
  std::stop_token stop_;
};

// The body of a request, read as the handler consumes it: the server takes body bytes from
// the connection only as they are asked for, so nothing holds more of a body than its
// handler reads. A reader belongs to one request and is valid while its handler runs.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `out`: how many (0 only at the end of the body), or why the body
  // cannot be read on (the client went away or stalled past the read timeout, malformed
  // chunked framing, ErrBodyTooLarge past a limit). After a failure every call fails alike.
  virtual errors::Result<std::size_t> Read(char* out, std::size_t n) = 0;
};

// "http: request body too large": a body past a MaxBytesReader's limit or past the server's.
extern const errors::Error ErrBodyTooLarge;

// A body held in memory (requests made by tests and tools).
std::shared_ptr<BodyReader> StringBody(std::string data);
// The empty body, shared by every request that has none.
std::shared_ptr<BodyReader> EmptyBody();
// `body` cut at `limit` bytes: reading past them fails with ErrBodyTooLarge, once a byte past
// the limit shows that the body goes on (a body of exactly `limit` bytes reads whole).
std::shared_ptr<BodyReader> MaxBytesReader(std::shared_ptr<BodyReader> body, std::int64_t limit);
// Reads `body` to its end, appending to `out`; on failure `out` keeps what was read before.
errors::Result<void> ReadAll(BodyReader& body, std::string& out);

struct Request {
  std::string method;      // as received, e.g. "GET"
  std::string target;      // the request-target as received, e.g. "/api/docs?q=x"
  std::string path;        // decoded path, e.g. "/a b"
  std::string raw_path;    // escaped path: the path as sent when that is a valid encoding,
                           // otherwise the decoded path re-escaped (upper-case hex)
  std::string raw_query;   // without "?"
  int proto_major = 1;
  int proto_minor = 1;
  std::string host;        // Host header (or the target's authority)
  std::string remote_addr; // "ip:port" of the peer
  Header header;
  std::shared_ptr<BodyReader> body = EmptyBody();  // never null
  Context context;
  // Set by the multiplexer: decoded wildcard values of the matched pattern.
  std::vector<std::pair<std::string, std::string>> path_values;
  // Set by the multiplexer: the matched pattern as registered ("GET /api/docs/{slug}"); it
  // refers to the multiplexer's own copy. Empty until a pattern matched.
  std::string_view pattern;

  // The named wildcard's value, or "" when the matched pattern has no such wildcard.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of query parameter `key` ("" when absent); see Query.
  std::string QueryValue(std::string_view key) const;
  // All pairs of the query in order: split at '&', each "key=value" (or "key" with an empty
  // value) unescaped with QueryUnescape; empty pairs, pairs holding ';' and pairs that do not
  // unescape are skipped.
  std::vector<std::pair<std::string, std::string>> Query() const;
};

// Sets path, raw_path and raw_query of `r` from `target` (origin-form or absolute-form).
// Fails on an invalid percent-escape in the path ("invalid URL escape \"%zz\"").
errors::Result<void> ParseTarget(std::string_view target, Request& r);

// An open file descriptor, closed on destruction.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct WriteResult {
  std::size_t n = 0;                 // bytes accepted
  std::optional<errors::Error> err;  // set when the write failed
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map sent with the status; changes after WriteHeader have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status line and headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (an implicit WriteHeader(200) first). For a status that allows no
  // body (1xx, 204, 304) it fails with "http: request method or response status code does
  // not allow body".
  virtual WriteResult Write(std::string_view data) = 0;
  virtual void Flush() {}
  // Appends `length` bytes of `file` starting at `offset`. Writers that can stream the file to
  // the client after the handler returns do so without reading it into memory; the default
  // reads it in chunks and passes them to Write.
  virtual WriteResult WriteFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                                     std::uint64_t length);
  // Appends the bytes of `data`, which must not change afterwards. Writers that send the
  // answer after the handler returns keep a reference instead of a copy; the default passes
  // them to Write.
  virtual WriteResult WriteShared(std::shared_ptr<const std::string> data) { return Write(*data); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The standard reason phrase ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

// Writes a plain-text error: sets Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff", sends `code`, writes `message` + "\n".
void Error(ResponseWriter& w, std::string_view message, int code);
// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, Request& r);
// A redirect: a relative target is made absolute against the request path and cleaned,
// bytes >= 0x80 are escaped in Location, and a GET answer (without its own Content-Type)
// carries a small HTML body with the link.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// The media type of a body guessed from its first 512 bytes: HTML and XML after leading white
// space, known binary signatures, then text/plain when no binary control byte occurs, else
// application/octet-stream. The table follows the web's MIME-sniffing rules, which browsers
// apply too.
std::string DetectContentType(std::string_view data);

// URL escaping, as %XX with upper-case hex. PathEscape (one segment) leaves letters, digits,
// "-_.~" and "$&+:=@"; EscapePath (a whole path) also leaves '/', ';' and ','; QueryEscape
// leaves only letters, digits and "-_.~" and writes a space as '+'. Unescaping fails on a '%'
// not followed by two hex digits ("invalid URL escape \"%zz\"").
errors::Result<std::string> PathUnescape(std::string_view s);   // %XX decoded, '+' kept
errors::Result<std::string> QueryUnescape(std::string_view s);  // also '+' -> ' '
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view segment);
std::string EscapePath(std::string_view path);  // whole path, '/' kept
// A form body: pairs sorted by key (stably), keys and values QueryEscape'd, joined with '&'.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values);
// Lexical clean-up of a slash-separated path: repeated slashes, "." elements and ".."
// elements with what they cancel go, and so does a trailing slash; "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace pellor::http
