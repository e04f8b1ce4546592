// What the server makes of text in requests: the target (escapes, path cleaning), the query,
// the cookies, and the route table matching the result. No failure; cleaning is stable and
// escaping a segment is undone by unescaping it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_testing.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/recorder.hpp"

namespace {

using namespace pellor;

// The route table's patterns, with handlers that only say which one matched.
const http::ServeMux& Mux() {
  static const std::unique_ptr<http::ServeMux> mux = [] {
    auto m = std::make_unique<http::ServeMux>();
    for (const char* p : {"GET /api/health", "GET /api/docs", "GET /api/docs/{slug}", "HEAD /api/docs/{slug}",
                          "POST /api/docs/{slug}", "DELETE /api/docs/{slug}", "GET /api/docs/{slug}/comments",
                          "POST /api/docs/{slug}/comments", "DELETE /api/docs/{slug}/comments/{id}",
                          "GET /api/docs/{slug}/stats", "GET /api/stats", "GET /api/ops/scripts", "GET /api/ops/docs",
                          "GET /auth/login", "GET /auth/callback", "POST /auth/logout", "GET /api/auth/profile", "/"}) {
      const std::string pattern = p;
      m->Handle(pattern, [pattern](http::ResponseWriter& w, http::Request& r) {
        w.Write(pattern + "|" + r.PathValue("slug") + "|" + r.PathValue("id"));
      });
    }
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t choice = in.Byte();
  const std::string_view text = in.Rest();

  // Path cleaning is stable.
  const std::string cleaned = http::CleanPath(text);
  fuzz::Check(http::CleanPath(cleaned) == cleaned, "CleanPath changed its own result");

  // Escaping a segment is undone by unescaping it.
  auto unescaped = http::PathUnescape(http::PathEscape(text));
  fuzz::Check(unescaped.has_value() && *unescaped == text, "PathEscape is not undone by PathUnescape");
  auto q = http::QueryUnescape(http::QueryEscape(text));
  fuzz::Check(q.has_value() && *q == text, "QueryEscape is not undone by QueryUnescape");
  (void)http::PathUnescape(text);
  (void)http::QueryUnescape(text);

  // Cookies, from one header line or several.
  http::Header h;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    h.Add("Cookie", std::string(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (const auto& c : http::ReadCookies(h)) fuzz::Check(!c.name.empty(), "a cookie without a name");

  // The text as a request target, routed.
  http::Request r;
  r.method = (choice & 3) == 0 ? "GET" : (choice & 3) == 1 ? "POST" : (choice & 3) == 2 ? "DELETE" : "HEAD";
  r.target = std::string(text);
  r.host = "example.com";
  if (!http::ParseTarget(text, r)) return 0;
  (void)r.Query();
  (void)r.QueryValue("q");
  http::ResponseRecorder rec;
  Mux().ServeHTTP(rec, r);
  fuzz::Check(rec.status() >= 200 && rec.status() < 600, "the mux answered with no status");
  return 0;
}
