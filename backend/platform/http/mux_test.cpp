/*
 * Sends single requests through small muxes and checks the status, body and headers that come
 * back. A handler answers with the pattern it was registered under, so a 200 body shows both which
 * pattern won and what its wildcards captured, and the tables can compare plain strings. The
 * routing tables run through BuildMux and then Serve; the tests that look at other headers keep
 * the recorder themselves. The registration tests send no request and only check whether Handle
 * throws.
 */
#include "platform/http/mux.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace pellor::http {
namespace {

// A mux whose handlers answer 200 with the pattern they were registered under, followed
// by the request's path values as " name=value".
struct Served {
  int status;
  std::string body;
  std::string location;
  std::string allow;
};

// The name is copied into a string that the handler owns, because the handler runs after the loop
// and must not depend on the caller's views. An exception from Handle passes through to the
// caller, which CompatiblePatterns relies on.
ServeMux BuildMux(const std::vector<std::string_view>& patterns) {
  ServeMux mux;
  for (auto p : patterns) {
    std::string name(p);
    mux.Handle(p, [name](ResponseWriter& w, Request& r) {
      std::string out = name;
      // Values are appended in the order path_values yields them, and the tables expect pattern
      // order: "slug=intro id=c1". An empty value still shows up, as in " rest=".
      for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
      w.Write(out);
    });
  }
  return mux;
}

// The target goes in as it would be sent, with escapes and query, since several cases depend on
// %2F or ?x=1 arriving untouched. Served holds its own strings, so the result outlives the
// recorder.
Served Serve(const ServeMux& mux, std::string_view method, std::string_view target) {
  ResponseRecorder rec;
  Request r = NewRequest(method, target);
  mux.ServeHTTP(rec, r);
  return {rec.status(), rec.body(), rec.header().Get("Location"), rec.header().Get("Allow")};
}

TEST(ServeMux, RouteTable) {
  // The final "/" takes any method and path, so this table can yield neither 404 nor 405: PUT
  // /api/health falls through to "/" although only GET is registered there. The slug route has its
  // own HEAD pattern, while the comments route leaves HEAD to GET.
  const std::vector<std::string_view> kTable = {
      "GET /api/health",
      "GET /api/docs",
      "GET /api/docs/{slug}",
      "HEAD /api/docs/{slug}",
      "GET /api/docs/{slug}/comments",
      "POST /api/docs/{slug}/comments",
      "DELETE /api/docs/{slug}/comments/{id}",
      "GET /api/docs/{slug}/stats",
      "GET /api/stats",
      "GET /api/ops/scripts",
      "GET /api/ops/docs",
      "GET /auth/login",
      "GET /auth/callback",
      "POST /auth/logout",
      "GET /api/auth/profile",
      "/",
  };
  ServeMux mux = BuildMux(kTable);
  struct Case {
    std::string_view method, target;
    int status;
    // Holds the Location for a 301 and the body otherwise.
    std::string_view body_or_location;
  };
  // HEAD cases still expect a body, so the recorder keeps what the handler wrote. "/api/docs/"
  // reaches "/" because {slug} needs a non-empty segment, yet "/api/docs/%2F" gives slug "/" since
  // the split comes before decoding. A plus sign stays a plus in a path.
  const Case kCases[] = {
      {"GET", "/api/health", 200, "GET /api/health"},
      {"HEAD", "/api/health", 200, "GET /api/health"},
      {"PUT", "/api/health", 200, "/"},
      {"OPTIONS", "/api/docs", 200, "/"},
      {"GET", "/api/docs", 200, "GET /api/docs"},
      {"GET", "/api/docs/", 200, "/"},
      {"GET", "/api/docs/intro", 200, "GET /api/docs/{slug} slug=intro"},
      {"HEAD", "/api/docs/intro", 200, "HEAD /api/docs/{slug} slug=intro"},
      {"GET", "/api/docs/a%2Fb", 200, "GET /api/docs/{slug} slug=a/b"},
      {"GET", "/api/docs/%2F", 200, "GET /api/docs/{slug} slug=/"},
      {"GET", "/api/docs/caf%C3%A9%20x", 200, "GET /api/docs/{slug} slug=caf\xc3\xa9 x"},
      {"GET", "/api/docs/a+b", 200, "GET /api/docs/{slug} slug=a+b"},
      {"GET", "/api/docs/intro/comments", 200, "GET /api/docs/{slug}/comments slug=intro"},
      {"HEAD", "/api/docs/intro/comments", 200, "GET /api/docs/{slug}/comments slug=intro"},
      {"POST", "/api/docs/intro/comments", 200, "POST /api/docs/{slug}/comments slug=intro"},
      {"DELETE", "/api/docs/intro/comments/c1", 200,
       "DELETE /api/docs/{slug}/comments/{id} slug=intro id=c1"},
      {"GET", "/api/docs/intro/comments/c1", 200, "/"},
      {"GET", "/api/docs/intro/stats", 200, "GET /api/docs/{slug}/stats slug=intro"},
      {"POST", "/api/docs/intro", 200, "/"},
      {"GET", "/auth/logout", 200, "/"},
      {"POST", "/auth/logout", 200, "POST /auth/logout"},
      {"GET", "/docs/intro", 200, "/"},
      {"GET", "/api/docs/intro/", 200, "/"},
      {"GET", "/api//health", 301, "/api/health"},
      {"GET", "/api/./docs?x=1", 301, "/api/docs?x=1"},
      {"GET", "/api/docs/x/../intro", 301, "/api/docs/intro"},
      {"POST", "/a//b", 301, "/a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Served s = Serve(mux, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(c.status == 301 ? s.location : s.body, c.body_or_location);
  }
}

TEST(ServeMux, MatchingRules) {
  // Each case brings its own patterns and gets a fresh mux, so sets that would conflict with each
  // other can share one table.
  struct Case {
    std::vector<std::string_view> patterns;
    std::string_view method, target;
    int status;
    std::string_view want;  // body for 200, Location for 301, Allow for 405
  };
  // Cleaning looks at the path as sent: "/a/../b!c" is redirected, but "/a/%2e%2e" is not, and its
  // handler receives x as "..". It also happens without any pattern, as the last case shows.
  // Methods are case-sensitive, so "get /x" refuses GET and lists only "get" in Allow. POST to
  // "/x" with just "GET /x/" gives 405 rather than 404, so a pattern reachable by the slash
  // redirect counts towards Allow.
  const Case kCases[] = {
      // Trailing-slash redirect, also past a catch-all, query kept.
      {{"/images/", "/"}, "GET", "/images", 301, "/images/"},
      {{"/images/", "/"}, "GET", "/images/x/y", 200, "/images/"},
      {{"/static/"}, "GET", "/static?x=1", 301, "/static/?x=1"},
      {{"/a/{rest...}"}, "GET", "/a", 301, "/a/"},
      {{"/a/{rest...}"}, "GET", "/a/", 200, "/a/{rest...} rest="},
      {{"/a/{rest...}"}, "GET", "/a/b%2Fc/d", 200, "/a/{rest...} rest=b/c/d"},
      {{"/a/{$}"}, "GET", "/a", 301, "/a/"},
      {{"/a/{$}"}, "GET", "/a/", 200, "/a/{$}"},
      {{"/a/{$}"}, "GET", "/a/b", 404, ""},
      {{"/a/{$}"}, "GET", "/a/%2F", 404, ""},
      {{"/a/%2F"}, "GET", "/a/", 404, ""},
      {{"/a/%2F"}, "GET", "/a/%2f", 200, "/a/%2F"},
      {{"/{$}"}, "GET", "/", 200, "/{$}"},
      {{"/{$}"}, "GET", "/x", 404, ""},
      {{"/caf\xc3\xa9/"}, "GET", "/caf%C3%A9?q=1", 301, "/caf%C3%A9/?q=1"},
      // Segments are decoded one at a time; %2F does not split.
      {{"/{x}/{y}"}, "GET", "/a%2Fb/100%25", 200, "/{x}/{y} x=a/b y=100%"},
      {{"/a%2fb/"}, "GET", "/a%2Fb/100%25", 200, "/a%2fb/"},
      {{"/a/b/"}, "GET", "/a%2Fb/100%25", 404, ""},
      {{"/%61"}, "GET", "/a", 200, "/%61"},
      {{"/a/{x}"}, "GET", "/a/%2e%2e", 200, "/a/{x} x=.."},
      {{"/a/{x}"}, "GET", "/a/", 404, ""},
      {{"/a/{x}"}, "GET", "/a/b/", 404, ""},
      // Backtracking from a literal to a wildcard.
      {{"/a/b/z", "/a/{x}/c"}, "GET", "/a/b/c", 200, "/a/{x}/c x=b"},
      {{"/a/b/z", "/a/{x}/c"}, "GET", "/a/b/z", 200, "/a/b/z"},
      {{"/a/{x}", "/a/b"}, "GET", "/a/b", 200, "/a/b"},
      {{"/a/{x}", "/a/{x...}"}, "GET", "/a/b/c", 200, "/a/{x...} x=b/c"},
      // Methods.
      {{"GET /x"}, "POST", "/x", 405, "GET, HEAD"},
      {{"GET /x"}, "HEAD", "/x", 200, "GET /x"},
      {{"GET /x", "HEAD /x"}, "HEAD", "/x", 200, "HEAD /x"},
      {{"GET /x", "HEAD /x"}, "GET", "/x", 200, "GET /x"},
      {{"get /x"}, "GET", "/x", 405, "get"},
      {{"GET /"}, "POST", "/anything", 405, "GET, HEAD"},
      {{"GET /items/{id}", "POST /items/{id}"}, "PUT", "/items/1", 405, "GET, HEAD, POST"},
      {{"GET /x/"}, "POST", "/x", 405, "GET, HEAD"},
      {{"GET /items", "/"}, "POST", "/items", 200, "/"},
      {{"GET  /x"}, "GET", "/x", 200, "GET  /x"},
      {{"GET\t/x"}, "GET", "/x", 200, "GET\t/x"},
      {{"GET /x"}, "GET", "/y", 404, ""},
      // Canonical-path redirects keep escapes as sent (no double escaping).
      {{"/"}, "GET", "/a/../x%20y", 301, "/x%20y"},
      {{"/"}, "GET", "/a/../b!c", 301, "/b!c"},
      {{"/"}, "GET", "/a/../implicit?x=1", 301, "/implicit?x=1"},
      {{"/"}, "GET", "//", 301, "/"},
      {{"/"}, "GET", "/a/./b/", 301, "/a/b/"},
      {{"/"}, "GET", "/a/b/..", 301, "/a"},
      {{"/"}, "GET", "/..", 301, "/"},
      {{"/"}, "GET", "/a/.%2e/b", 200, "/"},
      {{}, "GET", "/nothing//here", 301, "/nothing/here"},
  };
  for (const auto& c : kCases) {
    std::string trace = std::string(c.method) + " " + std::string(c.target) + " over";
    for (auto p : c.patterns) trace += " [" + std::string(p) + "]";
    SCOPED_TRACE(trace);
    ServeMux mux = BuildMux(c.patterns);
    Served s = Serve(mux, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    // The expected status selects what is compared, so a wrong status also reports the text that
    // came with it. A new status in the table needs its own case here, or its want is never
    // checked.
    switch (c.status) {
      case 200: EXPECT_EQ(s.body, c.want); break;
      case 301: EXPECT_EQ(s.location, c.want); break;
      case 405:
        // GET brings HEAD with it and the names come sorted: GET and POST patterns give "GET,
        // HEAD, POST".
        EXPECT_EQ(s.allow, c.want);
        EXPECT_EQ(s.body, "Method Not Allowed\n");
        break;
      case 404: EXPECT_EQ(s.body, "404 page not found\n"); break;
    }
  }
}

// Uses the recorder directly because Served does not carry Content-Type. HEAD keeps the type but
// drops the body, and POST gets neither. The link in the GET body points to the cleaned path, "/x"
// for "/a/../x".
TEST(ServeMux, RedirectAnswersPerMethod) {
  ServeMux mux = BuildMux({"/"});
  struct Case {
    std::string_view method, type, body;
  };
  const Case kCases[] = {
      {"GET", "text/html; charset=utf-8", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"HEAD", "text/html; charset=utf-8", ""},
      {"POST", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    ResponseRecorder rec;
    Request r = NewRequest(c.method, "/a/../x");
    mux.ServeHTTP(rec, r);
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.header().Get("Content-Type"), c.type);
    EXPECT_EQ(rec.body(), c.body);
  }
}

// "/" accepts any path, but "*" is not one. The empty body shows that the handler did not run,
// since it would have written "/".
TEST(ServeMux, AsteriskTargetIsBadRequest) {
  ServeMux mux = BuildMux({"/"});
  ResponseRecorder rec;
  Request r = NewRequest("GET", "*");
  mux.ServeHTTP(rec, r);
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.header().Get("Connection"), "close");
  EXPECT_EQ(rec.body(), "");
}

TEST(ServeMux, RegistrationErrors) {
  struct Case {
    std::vector<std::string_view> patterns;  // the last one must fail
    std::string_view message_part;
  };
  // The offset in a message counts from the start of the path's text: in "/b_{x}" offset 1 is the
  // "b" that opens the segment. Two patterns conflict when they share requests and neither is
  // narrower: "/a/{x}" and "/{y}/b" both match /a/b, but only the first matches /a/c and only the
  // second /c/b. A narrower path with a wider method conflicts too, as "GET /" and "/index.html"
  // do.
  const Case kCases[] = {
      {{""}, "empty pattern"},
      {{"x"}, "host/path missing /"},
      {{"/b_{x}"}, "parsing \"/b_{x}\": at offset 1: bad wildcard segment (must start with '{')"},
      {{"/{x}y"}, "bad wildcard segment (must end with '}')"},
      {{"/{$}/a"}, "{$} not at end"},
      {{"/{x...}/a"}, "{...} wildcard not at end"},
      {{"/{}"}, "empty wildcard"},
      {{"/{...}"}, "empty wildcard"},
      {{"/{x-y}"}, "bad wildcard name \"x-y\""},
      {{"/{1x}"}, "bad wildcard name \"1x\""},
      {{"/{x}/{x}"}, "duplicate wildcard name \"x\""},
      {{"GE(T /x"}, "invalid method \"GE(T\""},
      {{"GET /a//b"}, "unclean path"},
      {{"GET /a/../b"}, "unclean path"},
      {{"host.example/x"}, "host patterns are not supported"},
      {{"GET /", "/index.html"}, "pattern \"/index.html\" conflicts with pattern \"GET /\""},
      {{"/a/{x}", "/{y}/b"}, "conflicts with pattern \"/a/{x}\""},
      {{"/a/{x}", "/a/{y}"}, "they match the same requests"},
      {{"/a/", "/a/{x...}"}, "they match the same requests"},
      {{"GET /a/{x}", "/a/b"}, "neither is more specific"},
      {{"/x", "/x"}, "they match the same requests"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.patterns.back()));
    ServeMux mux;
    auto noop = [](ResponseWriter&, Request&) {};
    // These registrations stay outside the try block, so a throw from an earlier pattern fails the
    // test instead of passing for the expected error. Writing i + 1 < size keeps the unsigned
    // arithmetic from wrapping.
    for (std::size_t i = 0; i + 1 < c.patterns.size(); ++i) mux.Handle(c.patterns[i], noop);
    try {
      mux.Handle(c.patterns.back(), noop);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // Only a part of the message is compared, as the full text also names the patterns involved.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  ServeMux mux;
  // "/x" is valid and the mux is empty, so the null handler is the only reason left to throw.
  EXPECT_THROW(mux.Handle("/x", nullptr), std::invalid_argument);
}

TEST(ServeMux, CompatiblePatterns) {
  // A set is compatible when its patterns share no request or one is strictly narrower. "/a/{x}"
  // and "/a/{$}" share none, since {x} needs a non-empty segment; "/a/b/z" and "/a/{x}/c" differ
  // in their last segment; "/images/thumbnails/" lies wholly within "/images/".
  const std::vector<std::vector<std::string_view>> kSets = {
      {"/images/thumbnails/", "/images/"},
      {"GET /items/{id}", "POST /items/{id}"},
      {"GET /x", "HEAD /x"},
      {"/a/{x}", "/a/{$}"},
      {"/a/%2F", "/a/{$}"},
      {"/a/b/z", "/a/{x}/c"},
      {"/{x}", "/{$}", "/"},
      {"GET /a/{x}", "GET /a/b", "/a/b/"},
      {"/a//b", "/a/"},  // unclean paths are allowed without a method
  };
  for (const auto& set : kSets) {
    SCOPED_TRACE(std::string(set.front()));
    EXPECT_NO_THROW(BuildMux(set));
  }
}

}  // namespace
}  // namespace pellor::http
