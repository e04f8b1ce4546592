// File serving with content types, byte ranges and conditional requests (RFC 9110), over
// disk files and over a read-only tree carried in the executable.
//
//   http::ServeFile(w, r, "/srv/data/docs/ops/scripts.zip");   // one disk file
//   auto files = http::FileServer(tree);                       // a whole tree
//
// Error answers are plain text: 404 "404 page not found", 403 "403 Forbidden", 500
// "500 Internal Server Error"; before writing one, Cache-Control, Content-Encoding, Etag
// and Last-Modified set by the caller are removed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/timefmt/instant.hpp"

namespace pellor::http {

// A read-only tree of files held in memory (the embedded web client). Directories are
// implied by the paths of the files. Paths are slash-separated without a leading slash.
class StaticTree {
 public:
  StaticTree() = default;
  // REQUIRES: `data` outlives the tree (static storage).
  void Add(std::string path, std::string_view data);
  // The subtree below directory `dir`, or nullopt when no file lies below it.
  std::optional<StaticTree> Sub(std::string_view dir) const;
  // The file's bytes, or nullopt when `path` is no file.
  std::optional<std::string_view> Find(std::string_view path) const;
  bool IsDir(std::string_view path) const;  // "" is the root
  // Names directly inside directory `dir`, directories with a trailing "/", sorted.
  std::vector<std::string> List(std::string_view dir) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The type for a file name's extension ("text/css; charset=utf-8"), or "" when unknown.
std::string TypeByExtension(std::string_view name);

// Answers with `size` bytes of `file`: Last-Modified (unless modtime is zero), If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range, Range (single and multipart),
// Accept-Ranges, Content-Length, Content-Type from the name's extension unless the caller set
// one (sniffed from the first 512 bytes when the extension is unknown). HEAD gets no body.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  const timefmt::Instant& modtime, std::shared_ptr<OpenFile> file,
                  std::uint64_t size);
// The same over bytes in memory.
void ServeContentBytes(ResponseWriter& w, Request& r, std::string_view name,
                       const timefmt::Instant& modtime, std::string_view content);

// Serves one disk file: ".." in the request path gives 400
// "invalid URL path"; a request path ending in "/index.html" is redirected to "./".
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// Serves `tree` by request path: "/index.html" is redirected to its directory and a directory
// without its trailing slash to the form with it (a file with one to the form without);
// a directory is answered with its index.html, or with a listing when it has none.
Handler FileServer(std::shared_ptr<const StaticTree> tree);

}  // namespace pellor::http
