// Request multiplexer with method-and-path patterns.
//
//   http::ServeMux mux;
//   mux.Handle("GET /api/docs/{slug}", getDoc);   // GET also answers HEAD
//   mux.Handle("/", catchAll);                    // any method, any path
//   mux.ServeHTTP(w, r);
//
// Rules: "{name}" matches one whole non-empty segment (percent-decoded, so %2F stays inside
// the value), "{name...}" the rest of the path, "{$}" only the end after a trailing slash, a
// pattern ending in "/" everything below it. The most specific matching pattern wins; a
// path that is not clean (//, ., ..) is answered 301 to the cleaned path, query kept;
// "/x" is redirected to "/x/" when only "/x/" matches exactly. No match gives 405 with
// Allow when another method matches, else 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace pellor::http {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(ServeMux&&) noexcept;
  ServeMux& operator=(ServeMux&&) noexcept;
  // Registers `handler` for `pattern`. Throws std::invalid_argument for an invalid pattern or
  // one that conflicts with a registered pattern (a programming error at start-up).
  void Handle(std::string_view pattern, Handler handler);
  // Safe to call from many threads at once once registration is over.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The methods of the patterns that name one and match `path` (an escaped path, cleaned as
  // ServeHTTP cleans it) or `path` + "/", in byte order with HEAD beside GET: what the Allow
  // header of a 405 lists. Patterns without a method ("/") are not counted.
  std::vector<std::string> MethodsFor(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellor::http
