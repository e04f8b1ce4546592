// Cross-origin writes: which requests count as sent by a page of another site or origin, their
// refusal in the chain (before the body, before the session check), and CORS preflights.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/client/fake_orvane_testing.hpp"
#include "orvane/client/webauth.hpp"
#include "platform/http/cookie.hpp"
#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;
using testing::Headers;

// No configuration in these tests lists this origin by name, so a write that carries it is refused
// even where "*" is allowed.
constexpr const char* kEvil = "https://evil.example";

// Builds the sign-in setup shared by the decision table and the logout test; only the identity
// service's address differs between them. The value() call takes success for granted, so a setup
// that NewBrowserAuth rejects stops the test here instead of giving a null pointer.
std::shared_ptr<const orvane::client::BrowserAuth> SignIn(std::string base_url) {
  orvane::client::BrowserAuthConfig bc;
  bc.BaseURL = std::move(base_url);
  bc.ClientID = "pellor";
  bc.ClientSecret = "s3cret";
  bc.RedirectURL = "https://docs.example.com/auth/callback";
  bc.LoginPath = "/auth/login";
  // The logout test writes its Cookie header by hand with this name, so the two must stay equal or
  // its requests would arrive without a session.
  bc.CookieName = "pellor_session";
  return orvane::client::NewBrowserAuth(bc).value();
}

// Asks CrossOriginWrite directly, without a handler chain, so each row tests the decision alone.
// The POST rows then also check that BodyPrefetch follows the same decision.
TEST(CrossOriginWrite, WhichRequestsArePagesOfAnotherOrigin) {
  Config open;  // "*"
  open.AllowedOrigins = {"*"};
  Config listed;
  // The "*" beside a named origin is deliberate: app.example may write because it is named, while
  // the unlisted origin stays refused although "*" is in the same list.
  listed.AllowedOrigins = {"https://app.example", "*"};
  Config proxied;
  proxied.TrustedProxies = http::ParseNetworks("127.0.0.1").value();
  Config signedIn;
  signedIn.BrowserAuth = SignIn("http://127.0.0.1:9");
  struct Case {
    std::string name;
    // Points at one of the local configurations above, which must therefore outlive the table.
    const Config* cfg;
    std::string method;
    Headers headers;
    bool refused;
    // Rows that leave out the last two members get this peer, which is not the trusted proxy, and
    // the host below.
    std::string peer = "192.0.2.9:5000";
    std::string host = "docs.example:8080";
  };
  // Must match the default host above. The scheme matters less: with no proxy to report it, the
  // https form of the same host and port is accepted as well, but once a trusted proxy says https,
  // an http origin is refused.
  const std::string own = "http://docs.example:8080";
  const Case kCases[] = {
      // Who sends no browser marks is no page: curl, scripts, other services.
      {"no marks", &open, "POST", {}, false},
      {"no marks, a form's type", &open, "POST", {{"Content-Type", "text/plain"}}, false},
      {"no marks, DELETE", &open, "DELETE", {}, false},
      // Reads change nothing, whoever asks.
      {"GET from another site",
       &open,
       "GET",
       {{"Origin", kEvil}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"HEAD from another site", &open, "HEAD", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"preflight", &open, "OPTIONS", {{"Origin", kEvil}, {"Sec-Fetch-Site", "cross-site"}}, false},
      // Sec-Fetch-Site, set by the browser.
      {"cross-site", &open, "POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site (a sibling host)", &open, "POST", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"same-origin", &open, "POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, false},
      {"typed by the user", &open, "POST", {{"Sec-Fetch-Site", "none"}}, false},
      {"same-origin in capitals",
       &open,
       "POST",
       {{"Sec-Fetch-Site", " Same-Origin "}, {"Origin", own}},
       false},
      {"same-origin but another Origin",
       &open,
       "POST",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", kEvil}},
       true},
      // Origin against the request's own.
      {"own origin", &open, "POST", {{"Origin", own}}, false},
      {"own origin over https (a proxy's TLS)",
       &open,
       "POST",
       {{"Origin", "https://docs.example:8080"}},
       false},
      {"own origin in capitals", &open, "POST", {{"Origin", "HTTP://Docs.Example:8080"}}, false},
      {"another port", &open, "POST", {{"Origin", "http://docs.example:8081"}}, true},
      {"the default port", &open, "POST", {{"Origin", "http://docs.example"}}, true},
      {"another site", &open, "POST", {{"Origin", kEvil}}, true},
      {"an opaque origin", &open, "POST", {{"Origin", "null"}}, true},
      {"any method that may write", &open, "PATCH", {{"Origin", kEvil}}, true},
      {"PUT", &open, "PUT", {{"Origin", kEvil}}, true},
      {"a method HTTP does not define", &open, "BREW", {{"Origin", kEvil}}, true},
      {"\"*\" lets nobody write", &open, "DELETE", {{"Origin", kEvil}}, true},
      // Referer, from browsers that send neither of the others.
      {"a page of this service as referer",
       &open,
       "POST",
       {{"Referer", own + "/docs/x?a=1"}},
       false},
      {"another site as referer", &open, "POST", {{"Referer", "https://evil.example/page"}}, true},
      {"Origin decides over Referer",
       &open,
       "POST",
       {{"Origin", kEvil}, {"Referer", own + "/"}},
       true},
      // Origins listed in -cors may write.
      {"a listed origin",
       &listed,
       "DELETE",
       {{"Origin", "https://app.example"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"a listed origin, default port and capitals",
       &listed,
       "POST",
       {{"Origin", "HTTPS://App.Example:443"}},
       false},
      {"a listed origin as referer",
       &listed,
       "POST",
       {{"Referer", "https://app.example/x"}},
       false},
      {"a name that only begins like a listed one",
       &listed,
       "POST",
       {{"Origin", "https://app.example.evil"}},
       true},
      {"unlisted beside a list", &listed, "POST", {{"Origin", kEvil}}, true},
      // Behind a trusted proxy the forwarded host and scheme count.
      {"forwarded host and scheme",
       &proxied,
       "POST",
       {{"Origin", "https://docs.example.com"},
        {"X-Forwarded-Host", "docs.example.com"},
        {"X-Forwarded-Proto", "https"}},
       false,
       "127.0.0.1:4000",
       "127.0.0.1:8080"},
      {"forwarded scheme says https",
       &proxied,
       "POST",
       {{"Origin", "http://docs.example.com"},
        {"X-Forwarded-Host", "docs.example.com"},
        {"X-Forwarded-Proto", "https"}},
       true,
       "127.0.0.1:4000",
       "127.0.0.1:8080"},
      {"the proxy's value is the last",
       &proxied,
       "POST",
       {{"Origin", "https://evil.example"}, {"X-Forwarded-Host", "evil.example, docs.example.com"}},
       true,
       "127.0.0.1:4000",
       "127.0.0.1:8080"},
      {"the last, appended by the proxy",
       &proxied,
       "POST",
       {{"Origin", "https://docs.example.com"},
        {"X-Forwarded-Host", "evil.example, docs.example.com"}},
       false,
       "127.0.0.1:4000",
       "127.0.0.1:8080"},
      {"forwarded headers from a peer that is no proxy",
       &proxied,
       "POST",
       {{"Origin", "https://docs.example.com"}, {"X-Forwarded-Host", "docs.example.com"}},
       true,
       "192.0.2.9:5000",
       "127.0.0.1:8080"},
      // With sign-in the redirect URL names the public origin, whatever Host says.
      {"the redirect URL's origin",
       &signedIn,
       "POST",
       {{"Origin", "https://docs.example.com"}},
       false,
       "127.0.0.1:4000",
       "127.0.0.1:8080"},
      {"the redirect URL's host over plain http",
       &signedIn,
       "POST",
       {{"Origin", "http://docs.example.com"}},
       true,
       "127.0.0.1:4000",
       "127.0.0.1:8080"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request r = http::NewRequest(c.method, "/api/docs/guide");
    // Peer and host are set before the check because the decision draws on both: the peer settles
    // whether forwarded headers count, the host what the own origin is.
    r.remote_addr = c.peer;
    r.host = c.host;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    // The defaults are filled in first, as NewWithConfig does for the real chain; the proxied and
    // signed-in configurations name no origins and so run with "*".
    EXPECT_EQ(CrossOriginWrite(c.cfg->withDefaults(), r), c.refused);
    // BodyPrefetch returns 0 for every other method, so an accepted DELETE or GET would wrongly
    // look refused here.
    if (c.method == "POST") {
      // Moved to the comments path because an accepted POST there has a nonzero prefetch in every
      // configuration, the limit plus one byte (262,145 with the default of 256 KiB). On a
      // document path sign-in alone makes it 0, which would hide the difference. BodyPrefetch
      // matches on raw_path, and the other two are kept in step with it.
      r.target = r.raw_path = r.path = "/api/docs/guide/comments";
      EXPECT_EQ(BodyPrefetch(*c.cfg, r) == 0, c.refused) << "a refused body is not gathered";
    }
  }
}

// Runs requests through the whole handler chain, with one document in place so that an overwrite
// or a delete that slipped through would show.
class CrossOriginChain : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // The refusal test compares the file with this exact text afterwards, so the two literals must
    // stay the same.
    root.WriteFile("docs/guide.md", "# Guide\n");
  }
};

// Every write route refuses a page of another origin alike, and nothing changes; a form's
// text/plain body from a client that is no browser page is taken as ever.
TEST_F(CrossOriginChain, WritesRefusedWithTheEnvelope) {
  // A valid comment, sent both in the refused request and in the accepted ones below. That it
  // earns 201 there shows that the 403 comes from the Origin header and not from the body.
  const std::string comment = R"({"role":"user","content":"from a form"})";
  struct Case {
    std::string method, target, body;
  } kCases[] = {
      {"POST", "/api/docs/guide/comments", comment},
      {"DELETE", "/api/docs/guide/comments/some-id", ""},
      {"POST", "/api/docs/guide", R"({"content":"# Defaced\n"})"},
      {"POST", "/api/docs/new-page", R"({"content":"# New\n"})"},
      {"DELETE", "/api/docs/guide", ""},
      {"POST", "/auth/logout", ""},
      {"PUT", "/docs/guide", ""},
  };
  // The refusal wraps the router, so it comes before any route is matched: PUT, which no route
  // takes, gets the same 403 as the real write routes.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A browser sends a cross-origin text/plain POST without asking by preflight first, so the
    // server's own check has to stop it.
    auto rec = Do(c.method, c.target, c.body, {{"Origin", kEvil}, {"Content-Type", "text/plain"}});
    ExpectError(rec, 403, "cross_origin");
    // The refused body is not gathered, and a connection kept open would still have its unread
    // bytes ahead of the next request.
    EXPECT_EQ(rec.header().Get("Connection"), "close");
    // The refusing handler has a CORS layer of its own, since the main chain's is not reached;
    // without it this header would be missing from the 403.
    EXPECT_EQ(rec.header().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(rec.header().Get("Access-Control-Allow-Methods"), kReadMethods);
  }
  // The status alone would not show that a handler had not run, so the document, the new page and
  // the comment list are each checked once all refusals are through.
  EXPECT_EQ(root.ReadFile("docs/guide.md"), "# Guide\n");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/docs/new-page.md"));
  EXPECT_EQ(engine->ListComments("guide")->size(), 0u);
  // Refusals also bypass the main chain's request log; this entry comes from the logging layer
  // wrapped around the refusing handler.
  EXPECT_TRUE(Logged(
      {"\"level\":\"WARN\"", "\"msg\":\"http\"", "\"method\":\"DELETE\"", "\"status\":403"}));

  auto taken = Do("POST", "/api/docs/guide/comments", comment, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(taken.status(), 201) << taken.body();
  auto own = Do("POST", "/api/docs/guide/comments", comment,
                {{"Origin", "http://example.com"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(own.status(), 201) << own.body();
}

// Preflights: writing methods for origins listed by name only, never credentials; OPTIONS
// answers name what the path takes.
TEST_F(CrossOriginChain, PreflightsAllowWritesOnlyToListedOrigins) {
  Config cfg;
  // Without "*" in the list, an origin that is not named gets no Access-Control-Allow-Origin at
  // all, hence the empty expectations below.
  cfg.AllowedOrigins = {"https://app.example"};
  Build(cfg);
  struct Case {
    std::string name, target;
    Headers headers;
    // `methods` is Access-Control-Allow-Methods, gathered from all route patterns, while `allow`
    // is the Allow header for the one path. They differ for the comments path: DELETE is in the
    // first, since other routes take it, but not in the second. A listed origin is echoed in the
    // spelling it was sent in, because browsers compare it exactly.
    std::string origin, methods, allow;
  } kCases[] = {
      {"listed",
       "/api/docs/guide",
       {{"Origin", "https://app.example"}},
       "https://app.example",
       "DELETE, GET, HEAD, OPTIONS, POST",
       "DELETE, GET, HEAD, OPTIONS, POST"},
      {"listed, comments",
       "/api/docs/guide/comments",
       {{"Origin", "https://App.Example"}},
       "https://App.Example",
       "DELETE, GET, HEAD, OPTIONS, POST",
       "GET, HEAD, OPTIONS, POST"},
      {"not listed",
       "/api/docs/guide",
       {{"Origin", kEvil}},
       "",
       std::string(kReadMethods),
       "DELETE, GET, HEAD, OPTIONS, POST"},
      {"no Origin", "/api/health", {}, "", std::string(kReadMethods), "GET, HEAD, OPTIONS"},
      {"a page of the client",
       "/docs/guide",
       {},
       "",
       std::string(kReadMethods),
       "GET, HEAD, OPTIONS"},
      {"an unknown API path", "/api/nope", {}, "", std::string(kReadMethods), "OPTIONS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Headers h = c.headers;
    // Every row asks for DELETE, so the rows that get only the read methods show that asking for a
    // write does not widen the answer.
    h.push_back({"Access-Control-Request-Method", "DELETE"});
    auto rec = Do("OPTIONS", c.target, {}, h);
    EXPECT_EQ(rec.status(), 204);
    EXPECT_EQ(rec.header().Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(rec.header().Get("Access-Control-Allow-Methods"), c.methods);
    EXPECT_EQ(rec.header().Get("Allow"), c.allow);
    // Expected even for requests without an Origin: the answer depends on that header, so a cache
    // must not hand one origin's answer to another.
    EXPECT_EQ(rec.header().Get("Vary"), "Origin");
    EXPECT_FALSE(rec.header().Has("Access-Control-Allow-Credentials"));
  }
  // "*" allows every origin to read, none to write.
  Config all;
  all.AllowedOrigins = {"*"};
  Build(all);
  auto star = Do("OPTIONS", "/api/docs/guide", {},
                 {{"Origin", kEvil}, {"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(star.header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(star.header().Get("Access-Control-Allow-Methods"), kReadMethods);
  // With "*" the answer is the same for every origin, so caches need not tell them apart.
  EXPECT_FALSE(star.header().Has("Vary"));
}

// Logout is one of the writes: a page of another origin cannot sign a user out, and the
// refusal comes before the session check, so the identity service hears of nothing.
TEST_F(CrossOriginChain, LogoutRefusesOtherOrigins) {
  // The client name and secret must equal those in SignIn, which is how the handler presents
  // itself to this fake service.
  orvane::client::testing::Service idp("pellor", "s3cret");
  idp.AddUser("alice", R"({"id":"u-alice","tenant_id":"t1"})");
  Config cfg;
  cfg.BrowserAuth = SignIn(idp.BaseURL());
  Build(cfg);
  struct Case {
    std::string name;
    Headers headers;
    // 303 is the redirect after a completed logout, 403 the refusal.
    int status;
  };
  const Case kCases[] = {
      {"no Origin or Referer (not a browser form)", {}, 303},
      {"this origin", {{"Origin", "https://docs.example.com"}}, 303},
      {"this origin, default port and capitals", {{"Origin", "HTTPS://Docs.Example.com:443"}}, 303},
      {"a page of this service as referer",
       {{"Referer", "https://docs.example.com/getting-started?x=1"}},
       303},
      {"another site", {{"Origin", "https://evil.example"}}, 403},
      {"another port", {{"Origin", "https://docs.example.com:8443"}}, 403},
      {"plain http", {{"Origin", "http://docs.example.com"}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
      {"another site as referer", {{"Referer", "https://evil.example/page"}}, 403},
      {"Origin decides over Referer",
       {{"Origin", "https://evil.example"}, {"Referer", "https://docs.example.com/"}},
       403},
      {"a sibling host of this site",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://blog.example.com"}},
       403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round so that the request count checked below covers this logout alone.
    idp.server().ClearRequests();
    // An accepted logout revokes its token, so each case needs a fresh one. The session is valid
    // in every case, which leaves the origin headers as the only reason for a refusal.
    const std::string token = idp.IssueToken("alice");
    Headers h = c.headers;
    h.push_back({"Cookie", "pellor_session=" + token});
    auto rec = Do("POST", "/auth/logout", {}, h);
    EXPECT_EQ(rec.status(), c.status) << rec.body();
    if (c.status == 403) {
      ExpectError(rec, 403, "cross_origin");
      EXPECT_TRUE(rec.header().Values("Set-Cookie").empty()) << "the session cookie stays";
      // Holds because NewWithConfig puts the cross-origin check outside the session middleware.
      // With the two swapped, the session would be looked up first and the service would have seen
      // a request.
      EXPECT_EQ(idp.Requests().size(), 0u) << "neither checked nor revoked";
      EXPECT_TRUE(idp.TokenValid(token));
    } else {
      // Checks the service's side: logging out must end the token itself, not merely drop the
      // browser's cookie.
      EXPECT_FALSE(idp.TokenValid(token));
    }
  }
}

}  // namespace
}  // namespace pellor::router
