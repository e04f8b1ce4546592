/*
 * Drives the browser sign-in code from outside: recorded requests go into its handlers, while a
 * fake identity service on a real socket answers its calls and logs what it received. The tests
 * compare three things: the status, cookies and body the browser gets, the requests that reached
 * the service, and whether the wrapped handler ran and with which user. Table tests override a
 * service endpoint per case to force odd answers. The concurrency tests hold the service's answers
 * behind a gate, or delay them, so that checks, exchanges and sign-outs overlap in a known order.
 * Where a step leaves no visible trace, they sleep briefly instead.
 */
#include "orvane/client/webauth.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/client/fake_orvane_testing.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/recorder.hpp"
#include "platform/metrics/metrics_testing.hpp"

namespace pellor::orvane::client {
namespace {

using namespace std::chrono_literals;
using http::client::testing::Reply;
using http::client::testing::Seen;

// The two encodings differ: in the authorization URL the space must read as "pellor+test", while
// the Basic credentials of the token call carry it unescaped under the Base64.
constexpr char kClientID[] = "pellor test";  // a space, to see the form encoding
constexpr char kSecret[] = "test-secret-9c1f";
constexpr char kRedirect[] = "https://docs.example.com/auth/callback";
// Has the 32 characters of a real state, so a test can put it in both cookie and query and run the
// callback without a login first.
const std::string kState(32, 'S');

// The odd capitals in "ID" and "Display_Name" and the extra nested "unknown" member are
// deliberate: SessionCheckAttachesTheUser expects the names to match regardless of case and the
// extra member to be skipped.
const char kAlice[] = R"({"ID":"u-1","email":"alice@example.com","Display_Name":"Alice","avatar_url":"https://a/x.png",
  "tenant_id":"t1","tenant_slug":"acme","application_id":"app-1","application":"docs","role":"member",
  "permissions":["docs.read","console.read"],"unknown":{"nested":true}})";

// A loopback URL where nothing listens: the port of a server that is gone.
std::string RefusedURL() {
  // The returned string is built before `gone` is destroyed at the end of the lambda, so the URL
  // names a port that has just been closed. Being static, it is computed once and shared by the
  // tests that need a refused connection.
  static const std::string url = [] {
    http::client::testing::Server gone([](const Seen&) { return Reply{}; });
    return gone.URL();
  }();
  return url;
}

// Checks a complete plain-text error answer. The body must end in one newline, which is added
// here, so callers pass the message without it.
void ExpectPlainError(const http::ResponseRecorder& rec, int status, std::string_view message) {
  EXPECT_EQ(rec.status(), status);
  EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.body(), std::string(message) + "\n");
}

// Gives each test its own fake service with three accounts: a full record, an empty one, and one
// holding a byte that is not valid UTF-8. Tokens, overrides and the request log therefore do not
// carry over from one test to the next.
class WebAuth : public ::testing::Test {
 protected:
  WebAuth() : idp_(kClientID, kSecret) {
    idp_.AddUser("alice", kAlice);
    idp_.AddUser("empty", "{}");
    idp_.AddUser("latin1", "{\"display_name\":\"Jos\xE9\"}");
  }
  // The random source is shared by the whole process, so a test that replaces it, such as
  // LoginFailsWhenTheRandomSourceFails, would otherwise break the logins of the tests after it.
  ~WebAuth() override { SetRandomSourceForTesting(nullptr); }

  BrowserAuthConfig Config() const {
    BrowserAuthConfig c;
    // The extra slash has to be trimmed by NewBrowserAuth; otherwise the paths the service logs
    // would start with "//connect" and the path comparisons would fail.
    c.BaseURL = idp_.BaseURL() + "/";
    c.ClientID = kClientID;
    c.ClientSecret = kSecret;
    c.RedirectURL = kRedirect;
    c.CookieSecure = true;
    // Short enough that a reply delayed by 2 s counts as a timeout without slowing the suite.
    // Tests that hold the service back on purpose replace this client with one that waits 30 s.
    c.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 300ms});
    return c;
  }
  // The config has to be one NewBrowserAuth accepts, because the result is dereferenced after a
  // check that does not stop the test. Refused settings are tested by calling NewBrowserAuth
  // directly.
  std::shared_ptr<const BrowserAuth> Auth(BrowserAuthConfig c) const {
    auto a = NewBrowserAuth(std::move(c));
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return *a;
  }
  std::shared_ptr<const BrowserAuth> Auth() const { return Auth(Config()); }

  static http::Request Req(std::string_view method, std::string_view target, std::string_view cookie = {}) {
    http::Request r = http::NewRequest(method, target);
    // Without a cookie the header is left out altogether, which is a different case from a cookie
    // sent with an empty value.
    if (!cookie.empty()) r.header.Set("Cookie", std::string(cookie));
    return r;
  }

  // Runs the callback after a login, the way the browser comes back from the identity service.
  http::ResponseRecorder SignIn(const BrowserAuth& auth) {
    http::ResponseRecorder login;
    http::Request lr = Req("GET", "/auth/login");
    auth.LoginHandler(login, lr);
    // Reads the state back the way a browser would: the Set-Cookie line is cut down to its name
    // and value, then parsed as a request cookie.
    auto state_cookie = http::ReadCookies(ToRequestHeader(login.header().Values("Set-Cookie")));
    EXPECT_EQ(state_cookie.size(), 1u);
    // Plays the browser's visit to the authorization page. The redirect must come back as the
    // answer itself, since the next step reads its Location and docs.example.com cannot be reached
    // from here.
    http::client::Client browser;
    auto at_idp = browser.Do(*http::client::NewRequest("GET", login.header().Get("Location")));
    EXPECT_TRUE(at_idp.has_value());
    std::string back = at_idp->header.Get("Location");
    EXPECT_TRUE(back.starts_with(std::string(kRedirect) + "?")) << back;
    http::ResponseRecorder cb;
    http::Request cr = Req("GET", back.substr(std::string_view("https://docs.example.com").size()),
                           std::string(kLoginStateCookie) + "=" + state_cookie[0].value);
    auth.CallbackHandler(cb, cr);
    return cb;
  }

  // Set-Cookie lines turned into the Cookie header a browser would send back.
  static http::Header ToRequestHeader(const std::vector<std::string>& set_cookies) {
    http::Header h;
    // Keeps what stands before the first ";": "s=abc; Path=/" becomes "s=abc". A line without
    // attributes is kept whole, because find then returns npos.
    for (const auto& line : set_cookies) h.Add("Cookie", line.substr(0, line.find(';')));
    return h;
  }

  // Its log holds whatever reached the service since construction or the last ClearRequests,
  // including requests the test sends as the browser, so exact counts have to allow for those.
  testing::Service idp_;
};

// The order of the checks shows in the messages: an empty RedirectURL is reported as a missing
// setting, not as a relative URL.
TEST(NewBrowserAuth, RefusesIncompleteOrRelativeSettings) {
  const std::string kRequired = "browser auth requires BaseURL, ClientID, ClientSecret, and RedirectURL";
  struct Case {
    std::string base, id, secret, redirect, want;  // want "" : accepted
  };
  const Case kCases[] = {
      {"", "id", "s", kRedirect, kRequired},
      {"https://id", "", "s", kRedirect, kRequired},
      {"https://id", "id", "", kRedirect, kRequired},
      {"https://id", "id", "s", "", kRequired},
      {" ", " ", " ", "x:y", ""},  // white space is content
      {"https://id", "id", "s", "/auth/callback", "RedirectURL must be absolute"},
      {"https://id", "id", "s", "http://[::1/cb", "RedirectURL must be absolute"},
      {"https://id", "id", "s", "docs.example.com/auth/callback", "RedirectURL must be absolute"},
      {"https://id", "id", "s", "http:/auth/callback", ""},  // a scheme without a host will do
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base + "|" + c.id + "|" + c.secret + "|" + c.redirect);
    BrowserAuthConfig cfg;
    cfg.BaseURL = c.base;
    cfg.ClientID = c.id;
    cfg.ClientSecret = c.secret;
    cfg.RedirectURL = c.redirect;
    auto a = NewBrowserAuth(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(a.has_value()) << a.error().message();
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), c.want);
    }
  }
}

TEST(NewBrowserAuth, FillsDefaultsAndTrimsTheBaseURL) {
  BrowserAuthConfig cfg;
  cfg.BaseURL = "https://id.example.com/prefix//";
  cfg.ClientID = "id";
  cfg.ClientSecret = "s";
  cfg.RedirectURL = kRedirect;
  auto a = NewBrowserAuth(cfg);
  ASSERT_TRUE(a.has_value());
  const auto& got = (*a)->config();
  EXPECT_EQ(got.BaseURL, "https://id.example.com/prefix");
  EXPECT_EQ(got.AfterLoginURL, "/");
  EXPECT_EQ(got.AfterLogoutURL, "/");
  EXPECT_EQ(got.LoginPath, "/login");
  EXPECT_EQ(got.CookieName, "orvane_user_session");
  EXPECT_FALSE(got.CookieSecure);
  ASSERT_NE(got.HTTPClient, nullptr);
  EXPECT_EQ(got.HTTPClient->options().timeout, 5s);

  cfg.AfterLoginURL = "/docs";
  cfg.AfterLogoutURL = "/bye";
  cfg.LoginPath = "/auth/login";
  cfg.CookieName = "pellor_session";
  cfg.CookieSecure = true;
  auto client = std::make_shared<http::client::Client>();
  // Compared by pointer below: a supplied client has to be the very one used, not a copy or a
  // default put in its place.
  cfg.HTTPClient = client;
  a = NewBrowserAuth(cfg);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->config().AfterLoginURL, "/docs");
  EXPECT_EQ((*a)->config().AfterLogoutURL, "/bye");
  EXPECT_EQ((*a)->config().LoginPath, "/auth/login");
  EXPECT_EQ((*a)->config().CookieName, "pellor_session");
  EXPECT_TRUE((*a)->config().CookieSecure);
  EXPECT_EQ((*a)->config().HTTPClient, client);
}

TEST(RandomValue, URLSafeBase64WithoutPadding) {
  struct Case {
    std::size_t n, len;
  };
  // Unpadded Base64 turns n bytes into 4n/3 characters, rounded up: 1 byte gives 2, 2 give 3, 3
  // give 4 and 24 give 32. Zero bytes must give an empty string, not an error.
  for (const auto& c : {Case{0, 0}, Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{24, 32}}) {
    SCOPED_TRACE(c.n);
    auto v = randomValue(c.n);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), c.len);
    EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *v;
  }
  // Two draws of 192 random bits coincide so rarely that equal values mean the source is not being
  // read afresh.
  EXPECT_NE(*randomValue(24), *randomValue(24));

  SetRandomSourceForTesting([](std::span<unsigned char> out) -> errors::Result<void> {
    // Three bytes of 0xfb split into the 6-bit groups 62, 63, 47 and 59. The first two are the
    // ones where the URL-safe alphabet differs, giving "-" and "_"; the others are "v" and "7" in
    // both.
    std::fill(out.begin(), out.end(), 0xfb);
    return {};
  });
  EXPECT_EQ(*randomValue(3), "-_v7");  // "+/v7" in the standard alphabet
  SetRandomSourceForTesting([](std::span<unsigned char>) -> errors::Result<void> {
    return errors::Fail(errors::Error("entropy exhausted"));
  });
  auto v = randomValue(24);
  // Restored before the first ASSERT, which would leave the function on failure. This test has no
  // fixture whose destructor could do it later.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "generate random value: entropy exhausted");
}

TEST(CallbackPath, PathOfTheURLOrRoot) {
  struct Case {
    std::string_view url, want;
  };
  // The result serves both as the Path of the state cookie and as the path the session check lets
  // through, so query and fragment are dropped and escapes decoded: "/a%20b/cb" becomes "/a b/cb".
  // A URL with no path, an opaque one and one that does not parse fall back to "/".
  static constexpr Case kCases[] = {
      {"https://docs.example.com/auth/callback", "/auth/callback"},
      {"https://docs.example.com/auth/callback?x=1#f", "/auth/callback"},
      {"https://docs.example.com/a%20b/cb", "/a b/cb"},
      {"https://docs.example.com", "/"},
      {"https://docs.example.com/", "/"},
      {"urn:pellor:callback", "/"},
      {"http://[::1/cb", "/"},
      {"/relative/cb", "/relative/cb"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(callbackPath(c.url), c.want);
  }
}

TEST_F(WebAuth, LoginRedirectsToAuthorizeWithStateCookie) {
  // Both settings are tried because Secure must appear in the cookie exactly when it is
  // configured; a browser drops a Secure cookie set over plain HTTP, save for exceptions some make
  // for localhost.
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure);
    auto cfg = Config();
    cfg.BaseURL = idp_.BaseURL() + "//";
    cfg.CookieSecure = secure;
    auto auth = Auth(cfg);
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/auth/login");
    auth->LoginHandler(rec, r);
    EXPECT_EQ(rec.status(), 302);

    auto cookies = rec.header().Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    const std::string& c = cookies[0];
    ASSERT_TRUE(c.starts_with("orvane_login_state=")) << c;
    // "orvane_login_state=" is 19 characters long, so the state runs from there to the first ";".
    // Its 32 characters come from 24 random bytes.
    std::string state = c.substr(19, c.find(';') - 19);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The cookie goes back to the callback path alone and lasts ten minutes. SameSite must be Lax,
    // not Strict: the return from the identity service is a navigation from another site, and a
    // Strict cookie would be withheld from it.
    EXPECT_EQ(c, "orvane_login_state=" + state + "; Path=/auth/callback; Max-Age=600; HttpOnly" +
                     (secure ? "; Secure" : "") + "; SameSite=Lax");

    // Ties the two halves together: the state in the URL must be the one in the cookie, or the
    // callback could not match them. It needs no escaping, as its alphabet is URL-safe, while the
    // redirect URL is fully escaped.
    EXPECT_EQ(rec.header().Get("Location"),
              idp_.BaseURL() +
                  "/connect/authorize?client_id=pellor+test&redirect_uri=https%3A%2F%2Fdocs.example.com%2Fauth%2Fcallback"
                  "&response_type=code&state=" + state);
    EXPECT_NE(rec.body().find("<a href="), std::string::npos);
  }
  EXPECT_EQ(idp_.Requests().size(), 0u);  // the browser goes there, not the service
}

TEST_F(WebAuth, LoginFailsWhenTheRandomSourceFails) {
  SetRandomSourceForTesting([](std::span<unsigned char>) -> errors::Result<void> {
    return errors::Fail(errors::Error("no entropy"));
  });
  http::ResponseRecorder rec;
  http::Request r = Req("GET", "/auth/login");
  Auth()->LoginHandler(rec, r);
  ExpectPlainError(rec, 500, "could not start login");
  // The state has to be drawn before any header is written, so that a failure leaves neither a
  // cookie nor a redirect behind.
  EXPECT_TRUE(rec.header().Values("Set-Cookie").empty());
  EXPECT_FALSE(rec.header().Has("Location"));
}

TEST_F(WebAuth, SuccessfulCallbackSetsSessionAndDropsState) {
  auto auth = Auth();
  auto rec = SignIn(*auth);
  EXPECT_EQ(rec.status(), 303);
  EXPECT_EQ(rec.header().Get("Location"), "/");
  auto cookies = rec.header().Values("Set-Cookie");
  // The order is fixed: the session cookie first, then the deletion of the login state.
  ASSERT_EQ(cookies.size(), 2u);
  ASSERT_TRUE(cookies[0].starts_with("orvane_user_session=tok")) << cookies[0];
  // Skips the 20 characters of "orvane_user_session=", so the token can be checked against the
  // service itself further down.
  std::string token = cookies[0].substr(20, cookies[0].find(';') - 20);
  EXPECT_EQ(cookies[0], "orvane_user_session=" + token + "; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  // Cleared with the attributes it was set with.
  EXPECT_EQ(cookies[1], "orvane_login_state=; Path=/auth/callback; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_TRUE(idp_.TokenValid(token));

  auto calls = idp_.Requests();
  ASSERT_EQ(calls.size(), 2u);  // the browser's authorize, then the service's token call
  const Seen& tok = calls[1];
  EXPECT_EQ(tok.method, "POST");
  EXPECT_EQ(tok.path, "/connect/token");
  // The client id and secret travel in this header, joined by a colon, and the exact comparison of
  // the body below shows that neither is repeated there.
  EXPECT_EQ(tok.Header("Authorization"), "Basic " + http::client::Base64(std::string(kClientID) + ":" + kSecret));
  EXPECT_EQ(tok.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The redirect URL is sent again although nothing is redirected here: OAuth 2.0 has the service
  // compare it with the one from the authorization request.
  EXPECT_EQ(tok.body, "code=" + tok.FormParam("code") +
                          "&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fdocs.example.com%2Fauth%2Fcallback");
}

TEST_F(WebAuth, SessionCookieLifetimeFollowsExpiresIn) {
  struct Case {
    std::string body, want_cookie;
  };
  // A positive expires_in becomes Max-Age. Zero or absent leaves Max-Age out, so the cookie lasts
  // until the browser closes. A negative one, such as -5, becomes Max-Age=0, which makes the
  // browser drop the cookie at once.
  const Case kCases[] = {
      {R"({"access_token":"abc","expires_in":3600})", "s=abc; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax"},
      {R"({"access_token":"abc","expires_in":0})", "s=abc; Path=/; HttpOnly; SameSite=Lax"},
      {R"({"access_token":"abc"})", "s=abc; Path=/; HttpOnly; SameSite=Lax"},
      {R"({"access_token":"abc","expires_in":-5})", "s=abc; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      // Names match without regard to case; whatever follows the value is not read.
      {R"({"ACCESS_TOKEN":"abc","Expires_In":60} trailing)", "s=abc; Path=/; Max-Age=60; HttpOnly; SameSite=Lax"},
  };
  auto cfg = Config();
  cfg.CookieName = "s";
  cfg.CookieSecure = false;
  cfg.AfterLoginURL = "/welcome";
  auto auth = Auth(cfg);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    // The override holds `c` by reference, which is fine because the call it answers ends within
    // this iteration and kCases outlives the loop.
    idp_.Override("/connect/token", [&](const Seen&) { return Reply{.status = 200, .body = c.body}; });
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/auth/callback?code=c1&state=" + kState, "orvane_login_state=" + kState);
    auth->CallbackHandler(rec, r);
    EXPECT_EQ(rec.status(), 303);
    EXPECT_EQ(rec.header().Get("Location"), "/welcome");
    auto cookies = rec.header().Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], c.want_cookie);
  }
}

TEST_F(WebAuth, CallbackFailures) {
  // The wrapping adds 19 bytes to the 1,048,576 of the token, so the body is well formed and
  // carries a token but lies just over the 1 MiB limit.
  const std::string big_token = R"({"access_token":")" + std::string(1 << 20, 'a') + R"("})";
  // token_calls tells where a case stops: 0 means it was turned away before a request reached the
  // fake service, 1 that the service was asked and its answer, or the lack of one, decided.
  struct Case {
    std::string name, target, cookie;
    std::function<Reply(const Seen&)> token;  // nullptr: the built-in endpoint
    std::string base;                         // "" : the fake service
    int status;
    std::string message;
    std::size_t token_calls;
  };
  const std::string ok = "/auth/callback?code=c1&state=" + kState;
  const std::string state_cookie = "orvane_login_state=" + kState;
  auto reply = [](int status, std::string body) {
    // Copies the status and body into the returned function, which is called long after the
    // arguments of `reply` are gone.
    return [=](const Seen&) { return Reply{.status = status, .body = body}; };
  };
  // The statuses separate the causes. 400 is a browser request with a wrong state or no code,
  // found before any call; the state is checked without regard to the code. 500 is a base URL no
  // request can be built from. 502 means no answer came. 401 means the service answered, but not
  // with a 2xx carrying a token that can be used.
  const Case kCases[] = {
      {"no state cookie", ok, "", nullptr, "", 400, "invalid login state", 0},
      {"empty state cookie", ok, "orvane_login_state=", nullptr, "", 400, "invalid login state", 0},
      {"other cookies only", ok, "orvane_user_session=" + kState, nullptr, "", 400, "invalid login state", 0},
      {"state differs in the last character", "/auth/callback?code=c1&state=" + kState.substr(0, 31) + "T",
       state_cookie, nullptr, "", 400, "invalid login state", 0},
      {"state one character shorter", "/auth/callback?code=c1&state=" + kState.substr(0, 31), state_cookie, nullptr,
       "", 400, "invalid login state", 0},
      {"no state", "/auth/callback?code=c1", state_cookie, nullptr, "", 400, "invalid login state", 0},
      {"no code", "/auth/callback?state=" + kState, state_cookie, nullptr, "", 400, "authorization code missing", 0},
      {"declined", "/auth/callback?error=access_denied&state=" + kState, state_cookie, nullptr, "", 400,
       "authorization code missing", 0},
      {"empty code", "/auth/callback?code=&state=" + kState, state_cookie, nullptr, "", 400,
       "authorization code missing", 0},
      {"unusable base URL", ok, state_cookie, nullptr, "http://id example", 500, "could not complete login", 0},
      {"service down", ok, state_cookie, nullptr, RefusedURL(), 502, "identity service unavailable", 0},
      {"service too slow", ok, state_cookie, [](const Seen&) { return Reply{.status = 200, .delay = 2s}; }, "", 502,
       "identity service unavailable", 1},
      {"connection closed without answer", ok, state_cookie, [](const Seen&) { return Reply{.drop = true}; }, "",
       502, "identity service unavailable", 1},
      {"unknown code", ok, state_cookie, nullptr, "", 401, "authorization code exchange failed", 1},
      {"status 400 with a token", ok, state_cookie, reply(400, R"({"access_token":"abc"})"), "", 401,
       "authorization code exchange failed", 1},
      {"only expires_in", ok, state_cookie, reply(200, R"({"expires_in":3600})"), "", 401,
       "authorization code exchange failed", 1},
      {"empty token", ok, state_cookie, reply(200, R"({"access_token":""})"), "", 401,
       "authorization code exchange failed", 1},
      {"not JSON", ok, state_cookie, reply(200, "<html>"), "", 401, "authorization code exchange failed", 1},
      {"empty body", ok, state_cookie, reply(200, ""), "", 401, "authorization code exchange failed", 1},
      {"null", ok, state_cookie, reply(200, "null"), "", 401, "authorization code exchange failed", 1},
      {"token of the wrong type", ok, state_cookie, reply(200, R"({"access_token":42})"), "", 401,
       "authorization code exchange failed", 1},
      {"fractional expires_in", ok, state_cookie, reply(200, R"({"access_token":"abc","expires_in":1.5})"), "", 401,
       "authorization code exchange failed", 1},
      {"body over 1 MiB", ok, state_cookie, reply(200, big_token), "", 401, "authorization code exchange failed", 1},
      {"token a cookie cannot carry", ok, state_cookie, reply(200, R"({"access_token":"a;b"})"), "", 401,
       "authorization code exchange failed", 1},
      {"body cut short", ok, state_cookie,
       [](const Seen&) {
         // Promises 50 bytes, sends 21 and then keeps the connection open past the client's 300
         // ms. Status and headers have arrived by then, so this counts as a bad answer (401), not
         // as a missing one (502).
         return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"access_token\":\"abc\"", .hold = 5s};
       },
       "", 401, "authorization code exchange failed", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp_.server().ClearRequests();
    // Set in each round, because an override stays until it is replaced; the empty function brings
    // back the built-in endpoint after a case that changed it.
    idp_.Override("/connect/token", c.token);
    auto cfg = Config();
    if (!c.base.empty()) cfg.BaseURL = c.base;
    auto auth = Auth(cfg);
    http::ResponseRecorder rec;
    http::Request r = Req("GET", c.target, c.cookie);
    auth->CallbackHandler(rec, r);
    ExpectPlainError(rec, c.status, c.message);
    // A failed callback sets no session and does not delete the state cookie either.
    EXPECT_TRUE(rec.header().Values("Set-Cookie").empty());
    EXPECT_EQ(idp_.Count("/connect/token"), c.token_calls);
  }
}

TEST_F(WebAuth, CallbackIsAbandonedWithTheBrowser) {
  idp_.Override("/connect/token", [](const Seen&) { return Reply{.status = 200, .delay = 10s}; });
  auto cfg = Config();
  // The limit lies well beyond the 10 s delay, so the client's timeout cannot be what ends the
  // call. If the stop were ignored, the late 200 with an empty body would give 401 instead of the
  // expected 502.
  cfg.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 30s});
  auto auth = Auth(cfg);
  std::stop_source gone;
  http::Request r = Req("GET", "/auth/callback?code=c1&state=" + kState, "orvane_login_state=" + kState);
  r.context.set_stop_token(gone.get_token());
  std::thread browser([&] {
    while (idp_.Count("/connect/token") == 0) std::this_thread::sleep_for(5ms);
    // Sent after the service has logged the request, so the stop arrives while the exchange is
    // under way and not before it starts.
    gone.request_stop();
  });
  http::ResponseRecorder rec;
  auth->CallbackHandler(rec, r);
  browser.join();
  ExpectPlainError(rec, 502, "identity service unavailable");
}

TEST_F(WebAuth, Logout) {
  // Expected in every case below, whatever the service says: signing out locally does not depend
  // on the revocation.
  const std::string deletion = "orvane_user_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  struct Case {
    std::string name, cookie;  // "TOKEN" is replaced by a valid token
    std::function<Reply(const Seen&)> logout;
    std::string base;
    int status;
    std::string message;  // "" : a redirect to AfterLogoutURL
    std::size_t calls;
  };
  // Of the answers tried here, 204 counts as a revocation and 200 does not. A cookie that is
  // present but empty still leads to a call, unlike in the session check, which sends such a
  // request to the login page without asking. With no session cookie there is nothing to revoke
  // and the logout succeeds.
  const Case kCases[] = {
      {"no session", "", nullptr, "", 303, "", 0},
      {"other cookies only", "orvane_login_state=x", nullptr, "", 303, "", 0},
      {"revoked", "orvane_user_session=TOKEN", nullptr, "", 303, "", 1},
      {"200 is not a revocation", "orvane_user_session=TOKEN",
       [](const Seen&) { return Reply{.status = 200, .body = "ok"}; }, "", 502,
       "local session cleared, but central session revocation failed", 1},
      {"unknown token", "orvane_user_session=nope", nullptr, "", 502,
       "local session cleared, but central session revocation failed", 1},
      {"empty cookie value still asks", "orvane_user_session=", nullptr, "", 502,
       "local session cleared, but central session revocation failed", 1},
      {"service down", "orvane_user_session=TOKEN", nullptr, RefusedURL(), 502,
       "local session cleared, but central session revocation failed", 0},
      {"unusable base URL", "orvane_user_session=TOKEN", nullptr, "http://id example", 502,
       "local session cleared, but central session revocation failed", 0},
      {"service too slow", "orvane_user_session=TOKEN",
       [](const Seen&) { return Reply{.status = 204, .delay = 2s}; }, "", 502,
       "local session cleared, but central session revocation failed", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp_.server().ClearRequests();
    idp_.Override("/connect/logout", c.logout);
    // Issued afresh in each round, because the case "revoked" uses its token up.
    std::string token = idp_.IssueToken("alice");
    std::string cookie = c.cookie;
    if (auto at = cookie.find("TOKEN"); at != std::string::npos) cookie.replace(at, 5, token);
    auto cfg = Config();
    cfg.AfterLogoutURL = "/goodbye";
    if (!c.base.empty()) cfg.BaseURL = c.base;
    auto auth = Auth(cfg);
    http::ResponseRecorder rec;
    http::Request r = Req("POST", "/auth/logout", cookie);
    auth->LogoutHandler(rec, r);
    if (c.message.empty()) {
      EXPECT_EQ(rec.status(), 303);
      EXPECT_EQ(rec.header().Get("Location"), "/goodbye");
    } else {
      ExpectPlainError(rec, c.status, c.message);
    }
    EXPECT_EQ(rec.header().Values("Set-Cookie"), std::vector<std::string>{deletion});
    auto calls = idp_.Requests();
    // Zero calls together with a 502 means the request never got to the fake service: it went to
    // the closed port, or could not be built at all.
    ASSERT_EQ(calls.size(), c.calls);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].method, "POST");
      EXPECT_EQ(calls[0].path, "/connect/logout");
      EXPECT_EQ(calls[0].body, "");
      std::string value = cookie.substr(cookie.find('=') + 1);
      EXPECT_EQ(calls[0].Header("Authorization"), "Bearer " + value);
    }
    if (c.name == "revoked") {
      // Asks the service itself, as the redirect alone would not show that the right token was
      // revoked.
      EXPECT_FALSE(idp_.TokenValid(token));
    }
  }
}

TEST_F(WebAuth, SessionCheck) {
  const std::string deletion = "orvane_user_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  const std::string big = R"({"id":")" + std::string(1 << 20, 'x') + R"("})";
  auto reply = [](int status, std::string body) {
    return [=](const Seen&) { return Reply{.status = status, .body = body}; };
  };
  // kToLogin and kDeleteAndLogin send the same redirect and differ in the cookie: it is deleted
  // once the service has answered and the answer named no usable user, and left alone when there
  // was no token to ask about.
  enum Outcome { kNext, kToLogin, kDeleteAndLogin, kError };
  struct Case {
    std::string name, method, target, cookie;  // "TOKEN" is replaced by a valid token
    std::function<Reply(const Seen&)> userinfo;
    std::string base;
    Outcome outcome;
    int status = 0;
    std::string message{};
    std::size_t calls = 0;
  };
  // The login and callback paths match exactly and without the query: "/auth/callback?code=x"
  // passes, "/auth/callback/x" does not. When the service gives no answer, the result is 503 and
  // the cookie stays, so an outage does not sign users out. The million open brackets check that
  // parsing stops at a depth limit, since recursion without one could exhaust the stack.
  const Case kCases[] = {
      {"login path needs no session", "GET", "/login", "", nullptr, "", kNext},
      {"callback path needs no session", "GET", "/auth/callback?code=x", "", nullptr, "", kNext},
      {"below the callback path is checked", "GET", "/auth/callback/x", "", nullptr, "", kToLogin},
      {"no cookie", "GET", "/", "", nullptr, "", kToLogin},
      {"empty cookie", "GET", "/api/docs", "orvane_user_session=", nullptr, "", kToLogin},
      {"preflight without cookies", "OPTIONS", "/api/docs", "", nullptr, "", kToLogin},
      {"valid session", "GET", "/api/docs", "orvane_user_session=TOKEN", nullptr, "", kNext, 0, "", 1},
      {"expired token", "GET", "/", "orvane_user_session=stale", nullptr, "", kDeleteAndLogin, 0, "", 1},
      {"service error", "GET", "/", "orvane_user_session=TOKEN", reply(500, "{}"), "", kDeleteAndLogin, 0, "", 1},
      {"permissions as a string", "GET", "/", "orvane_user_session=TOKEN",
       reply(200, R"({"id":"u","permissions":"docs.read"})"), "", kDeleteAndLogin, 0, "", 1},
      {"not JSON", "GET", "/", "orvane_user_session=TOKEN", reply(200, "<html>"), "", kDeleteAndLogin, 0, "", 1},
      {"an array", "GET", "/", "orvane_user_session=TOKEN", reply(200, "[]"), "", kDeleteAndLogin, 0, "", 1},
      {"body over 1 MiB", "GET", "/", "orvane_user_session=TOKEN", reply(200, big), "", kDeleteAndLogin, 0, "", 1},
      {"nested past any sane depth", "GET", "/", "orvane_user_session=TOKEN", reply(200, std::string(1 << 20, '[')),
       "", kDeleteAndLogin, 0, "", 1},
      {"empty object", "GET", "/", "orvane_user_session=TOKEN", reply(200, "{}"), "", kNext, 0, "", 1},
      {"service down", "GET", "/", "orvane_user_session=TOKEN", nullptr, RefusedURL(), kError, 503,
       "identity service unavailable"},
      {"service too slow", "GET", "/", "orvane_user_session=TOKEN",
       [](const Seen&) { return Reply{.status = 200, .body = "{}", .delay = 2s}; }, "", kError, 503,
       "identity service unavailable", 1},
      {"unusable base URL", "GET", "/", "orvane_user_session=TOKEN", nullptr, "http://id example", kError, 500,
       "could not validate session"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp_.server().ClearRequests();
    idp_.Override("/connect/userinfo", c.userinfo);
    std::string token = idp_.IssueToken("alice");
    std::string cookie = c.cookie;
    if (auto at = cookie.find("TOKEN"); at != std::string::npos) cookie.replace(at, 5, token);
    auto cfg = Config();
    if (!c.base.empty()) cfg.BaseURL = c.base;
    auto auth = Auth(cfg);

    // Two levels for two questions: the outer optional is set when the wrapped handler ran at all,
    // the inner one when the request carried a user.
    std::optional<std::optional<User>> next_saw;
    http::Handler h = auth->Middleware([&](http::ResponseWriter& w, http::Request& r) {
      next_saw = UserFromContext(r.context);
      w.WriteHeader(204);
    });
    http::ResponseRecorder rec;
    http::Request r = Req(c.method, c.target, cookie);
    h(rec, r);

    EXPECT_EQ(next_saw.has_value(), c.outcome == kNext);
    switch (c.outcome) {
      case kNext:
        EXPECT_EQ(rec.status(), 204);
        EXPECT_TRUE(rec.header().Values("Set-Cookie").empty());
        // Only a checked session carries a user.
        if (next_saw) {
          // The login and callback paths get through with no call and must carry no user, while a
          // session that cost one call must carry one.
          EXPECT_EQ(next_saw->has_value(), c.calls == 1);
        }
        break;
      case kToLogin:
      case kDeleteAndLogin:
        EXPECT_EQ(rec.status(), 303);
        EXPECT_EQ(rec.header().Get("Location"), "/login");
        EXPECT_EQ(rec.header().Values("Set-Cookie"),
                  c.outcome == kToLogin ? std::vector<std::string>{} : std::vector<std::string>{deletion});
        break;
      case kError:
        ExpectPlainError(rec, c.status, c.message);
        // Deleting the cookie here would turn a short outage of the service into a sign-out for
        // whoever sent a request during it.
        EXPECT_TRUE(rec.header().Values("Set-Cookie").empty());
        break;
    }
    auto calls = idp_.Requests();
    ASSERT_EQ(calls.size(), c.calls);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].method, "GET");
      EXPECT_EQ(calls[0].path, "/connect/userinfo");
      EXPECT_EQ(calls[0].Header("Authorization"), "Bearer " + cookie.substr(cookie.find('=') + 1));
    }
  }
}

TEST_F(WebAuth, SessionCheckAttachesTheUser) {
  auto auth = Auth();
  struct Case {
    std::string account;
    User want;
  };
  // User{} for the account "{}" means that missing members stay empty and do not make the session
  // invalid. The aggregate for alice follows the order of the members in User, so reordering them
  // there would silently shift these strings.
  const Case kCases[] = {
      {"alice",
       User{"u-1", "alice@example.com", "Alice", "https://a/x.png", "t1", "acme", "app-1", "docs", "member",
            std::vector<std::string>{"docs.read", "console.read"}}},
      {"empty", User{}},
      // Invalid UTF-8 is not a reason to refuse the session: each bad byte reads as U+FFFD.
      {"latin1", User{.DisplayName = "Jos\xEF\xBF\xBD"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.account);
    std::optional<User> got;
    http::Handler h = auth->Middleware([&](http::ResponseWriter&, http::Request& r) { got = UserFromContext(r.context); });
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/api/auth/profile", "orvane_user_session=" + idp_.IssueToken(c.account));
    h(rec, r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ID, c.want.ID);
    EXPECT_EQ(got->Email, c.want.Email);
    EXPECT_EQ(got->DisplayName, c.want.DisplayName);
    EXPECT_EQ(got->AvatarURL, c.want.AvatarURL);
    EXPECT_EQ(got->TenantID, c.want.TenantID);
    EXPECT_EQ(got->TenantSlug, c.want.TenantSlug);
    EXPECT_EQ(got->ApplicationID, c.want.ApplicationID);
    EXPECT_EQ(got->Application, c.want.Application);
    EXPECT_EQ(got->Role, c.want.Role);
    EXPECT_EQ(got->Permissions, c.want.Permissions);
  }
  // A user's permissions given as null or [] are absent and empty respectively.
  idp_.AddUser("null-perms", R"({"permissions":null})");
  idp_.AddUser("no-perms", R"({"permissions":[]})");
  // The two must stay apart: an optional without a value does not equal one holding an empty
  // vector, so mixing up null and [] fails the comparison below.
  for (auto [account, want] : {std::pair{"null-perms", std::optional<std::vector<std::string>>()},
                               std::pair{"no-perms", std::optional<std::vector<std::string>>(std::vector<std::string>{})}}) {
    SCOPED_TRACE(account);
    std::optional<User> got;
    http::Handler h = auth->Middleware([&](http::ResponseWriter&, http::Request& r) { got = UserFromContext(r.context); });
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/", "orvane_user_session=" + idp_.IssueToken(account));
    h(rec, r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Permissions, want);
  }
}

// Concurrent checks of one session share one identity-service call; the calls for different
// sessions and the checks waiting for a call are bounded, in all and for each client, and
// past a bound a check fails at once instead of holding a thread while the service is slow.
TEST_F(WebAuth, SessionChecksShareOneCallAndAreBounded) {
  // Counts the calls that have arrived and is never lowered, so at the end it is the total number
  // of calls, not the number still running.
  std::atomic<int> in_service{0};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  idp_.Override("/connect/userinfo", [&](const Seen& s) {
    ++in_service;
    std::unique_lock l(gate_mu);
    // Holds each call until the test opens the gate. The 10 s limit keeps a failed assertion from
    // hanging the run: the futures from std::async wait for their threads when destroyed, and
    // those threads wait for this answer.
    gate_cv.wait_for(l, 10s, [&] { return open; });
    return Reply{.status = s.Header("Authorization") == "Bearer good" ? 200 : 401, .body = R"({"id":"u-1"})"};
  });
  auto cfg = Config();
  // Must outlast the gate; with the fixture's 300 ms the held calls would time out and free their
  // places while the test still counts on them being taken.
  cfg.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 30s});
  // Three calls and three waiting checks in all, two of each per client. One client can thus reach
  // its own share while a place is still free, which tells the two kinds of refusal apart.
  cfg.MaxIdentityCalls = 3;
  cfg.MaxWaitingChecks = 3;
  cfg.MaxCallsPerClient = 2;
  cfg.MaxWaitingPerClient = 2;
  auto auth = Auth(cfg);
  http::Handler h = auth->Middleware([](http::ResponseWriter& w, http::Request& r) {
    w.Write(UserFromContext(r.context) ? UserFromContext(r.context)->ID : "none");
  });
  auto run = [&](std::string token, std::string peer) {
    return std::async(std::launch::async, [&h, token, peer] {
      http::ResponseRecorder rec;
      http::Request r = Req("GET", "/", "orvane_user_session=" + token);
      r.remote_addr = peer;
      h(rec, r);
      return std::pair{rec.status(), rec.body()};
    });
  };
  auto wait_for = [](auto pred) {
    // Polls for up to 5 s (1000 times 5 ms), then evaluates the condition once more for the
    // result, so a condition met during the last sleep still counts.
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  // A client is told by its network, not its port: `a` and `a2` are one client, and so are `b` and
  // `b2`, whose addresses share the /64 2001:db8:1:2. `c` is a third.
  const std::string a = "192.0.2.1:1000", a2 = "192.0.2.1:2000", b = "[2001:db8:1:2::1]:1000",
                    b2 = "[2001:db8:1:2::ff]:1000", c = "198.51.100.9:1000";
  // Client A: one session with a call and two checks waiting for it, and a second session:
  // its shares of both bounds.
  std::vector<std::future<std::pair<int, std::string>>> good;
  good.push_back(run("good", a));
  // The first check has to be at the service before the others start, so that it is known to hold
  // the call and they are the ones waiting.
  ASSERT_TRUE(wait_for([&] { return in_service.load() == 1; }));
  good.push_back(run("good", a));
  good.push_back(run("good", a2));
  // A waiting check sends nothing the test could observe, so time is all there is to go by. Were
  // they not waiting yet, the refusals below would not be certain.
  std::this_thread::sleep_for(100ms);  // both now wait for the first one's call
  auto other = run("bogus", a);
  ASSERT_TRUE(wait_for([&] { return in_service.load() == 2; }));
  struct Refusal {
    const char* what;
    std::string token, peer;
  };
  // Of the three places, two calls and two waits are taken now, so one of each is free. Both
  // requests must be refused all the same, because client A has used its share of 2.
  for (const Refusal& f : {Refusal{"a third session of client A", "bogus-2", a2},
                           Refusal{"a third check of client A waiting", "good", a}}) {
    SCOPED_TRACE(f.what);
    auto got = run(f.token, f.peer).get();
    EXPECT_EQ(got.first, 503);
    EXPECT_EQ(got.second, "identity service unavailable\n");
  }
  // Client B (another address of the same /64 is the same client) takes what is left of both.
  auto b_session = run("bogus-3", b);
  // This is the third call, which fills the overall bound. The next check of "good" joins the call
  // client A started and becomes the third waiting one: calls are shared by session, not by
  // client.
  ASSERT_TRUE(wait_for([&] { return in_service.load() == 3; }));
  good.push_back(run("good", b2));
  std::this_thread::sleep_for(100ms);
  // Client C has nothing under way, so its own share cannot be the reason; these refusals come
  // from the overall bounds of 3.
  for (const Refusal& f : {Refusal{"a session of client C, all calls taken", "bogus-4", c},
                           Refusal{"a check of client C waiting, all waiting taken", "good", c}}) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(run(f.token, f.peer).get().first, 503);
  }
  {
    std::lock_guard l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  for (auto& f : good) {
    auto [status, body] = f.get();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "u-1");
  }
  // The service answered 401 for the bogus tokens, so these checks end at the login page and not
  // with the 503 of a check past a bound.
  EXPECT_EQ(other.get().first, 303);
  EXPECT_EQ(b_session.get().first, 303);
  // The three are "good", "bogus" and "bogus-3". The four refused checks never reached the
  // service, and the three waiting ones took their answer from the first.
  EXPECT_EQ(in_service.load(), 3) << "one call per session";
  // Once the calls are done the bounds are free again.
  EXPECT_EQ(run("good", a).get().first, 200);
  EXPECT_EQ(run("good", c).get().first, 200);
}

// Code exchanges and revocations under way at once are bounded too, in all and for each
// client: anyone can send a callback with a state cookie of their own, or a logout, and each
// call holds a thread.
TEST_F(WebAuth, ExchangesAndRevocationsAreBounded) {
  std::atomic<int> in_service{0};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  auto gated = [&](Reply reply) {
    // Takes `reply` by value, since the function outlives the call to `gated`, and the counter and
    // gate by reference, so that token and logout calls are counted and released together.
    return [&, reply](const Seen&) {
      ++in_service;
      std::unique_lock l(gate_mu);
      gate_cv.wait_for(l, 10s, [&] { return open; });
      return reply;
    };
  };
  idp_.Override("/connect/token", gated(Reply{.status = 200, .body = R"({"access_token":"abc"})"}));
  idp_.Override("/connect/logout", gated(Reply{.status = 204}));
  auto cfg = Config();
  // Longer than the gate's 10 s, so that the held exchanges keep their places until the test lets
  // them go.
  cfg.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 30s});
  cfg.MaxIdentityCalls = 3;
  cfg.MaxCallsPerClient = 2;
  auto auth = Auth(cfg);
  auto callback = [&](std::string peer) {
    return std::async(std::launch::async, [&, peer] {
      http::ResponseRecorder rec;
      http::Request r = Req("GET", "/auth/callback?code=c1&state=" + kState, "orvane_login_state=" + kState);
      r.remote_addr = peer;
      auth->CallbackHandler(rec, r);
      return std::pair{rec.status(), rec.body()};
    });
  };
  // Runs on the test's own thread, unlike `callback`: while the gate is closed it is used where
  // the call is refused at once, and later when the gate is open.
  auto logout = [&](std::string peer) {
    http::ResponseRecorder rec;
    http::Request r = Req("POST", "/auth/logout", "orvane_user_session=" + idp_.IssueToken("alice"));
    r.remote_addr = peer;
    auth->LogoutHandler(rec, r);
    return std::pair{rec.status(), rec.body()};
  };
  const std::string a = "192.0.2.1:1", b = "192.0.2.2:1", c = "192.0.2.3:1";
  auto first = callback(a);
  auto second = callback(a);
  // Both exchanges must have reached the service before the next request, or the third could still
  // find a place in client A's share.
  for (int i = 0; i < 1000 && in_service.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(in_service.load(), 2);
  // Client A's share is taken: a third exchange and a revocation of A fail at once, without
  // a call; client B still gets the last call, then nobody does.
  auto third = callback(a).get();
  EXPECT_EQ(third.first, 502);
  EXPECT_EQ(third.second, "identity service unavailable\n");
  // Exchanges and revocations draw on one bound: two exchanges alone use up client A's share, so
  // its logout gets no place although one of the three is still free.
  auto refused = logout(a);
  EXPECT_EQ(refused.first, 502);
  EXPECT_EQ(refused.second, "local session cleared, but central session revocation failed\n");
  auto from_b = callback(b);
  for (int i = 0; i < 1000 && in_service.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(in_service.load(), 3);
  // The first request from client C, refused because A's two exchanges and B's one fill the
  // overall bound. The unchanged counter on the next line shows that it was not sent.
  EXPECT_EQ(logout(c).first, 502);
  EXPECT_EQ(in_service.load(), 3);
  {
    std::lock_guard l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(first.get().first, 303);
  EXPECT_EQ(second.get().first, 303);
  EXPECT_EQ(from_b.get().first, 303);
  // Once they are done the bound is free again.
  EXPECT_EQ(logout(a).first, 303);
  EXPECT_EQ(callback(a).get().first, 303);
}

// With SessionCache, the identity service's answer serves a session's later requests: the
// user it named, and its refusal; an answer that did not come is not kept, and a kept one
// ends with its time.
TEST_F(WebAuth, SessionAnswersAreKept) {
  std::atomic<bool> down{false};
  idp_.Override("/connect/userinfo", [&](const Seen& s) {
    // Closes the connection without an answer. The request still enters the service's log, which
    // is why the failed attempt further down is counted.
    if (down) return Reply{.drop = true};
    const bool ok = s.Header("Authorization") == "Bearer good";
    return Reply{.status = ok ? 200 : 401,
                 .body = ok ? R"({"id":"u-1"})" : R"({"error":"invalid_token"})"};
  });
  struct Case {
    std::string name;
    std::chrono::seconds ttl;
    std::string token;
    int status;
    std::size_t calls;  // for three requests of the session
  };
  // Three requests with a kept answer cost one call, whether the session was accepted or refused;
  // with a time of 0 they cost three.
  const Case kCases[] = {
      {"accepted, kept", 60s, "good", 200, 1},
      {"refused, kept", 60s, "bogus", 303, 1},
      {"accepted, checked every time", 0s, "good", 200, 3},
      {"refused, checked every time", 0s, "bogus", 303, 3},
  };
  const std::string deletion =
      "orvane_user_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    idp_.server().ClearRequests();
    auto cfg = Config();
    cfg.SessionCache = c.ttl;
    // A new object for each case, so that it starts with nothing kept; the same two tokens are
    // used with both settings.
    auto auth = Auth(cfg);
    http::Handler h = auth->Middleware([](http::ResponseWriter& w, http::Request& r) {
      w.Write(UserFromContext(r.context) ? UserFromContext(r.context)->ID : "none");
    });
    for (int i = 0; i < 3; ++i) {
      http::ResponseRecorder rec;
      http::Request r = Req("GET", "/api/docs", "orvane_user_session=" + c.token);
      h(rec, r);
      ASSERT_EQ(rec.status(), c.status) << i;
      if (c.status == 200) {
        EXPECT_EQ(rec.body(), "u-1") << "the user is attached from the kept answer too";
      } else {
        // A refusal taken from memory has to delete the cookie just as a fresh one does, or the
        // browser would go on sending the dead token.
        EXPECT_EQ(rec.header().Values("Set-Cookie"), std::vector<std::string>{deletion}) << i;
      }
    }
    EXPECT_EQ(idp_.Requests().size(), c.calls);
  }

  // No answer is not kept: the next request asks again.
  auto cfg = Config();
  cfg.SessionCache = 1s;
  auto auth = Auth(cfg);
  http::Handler h =
      auth->Middleware([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  auto status = [&](std::string token) {
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/", "orvane_user_session=" + token);
    h(rec, r);
    return rec.status();
  };
  idp_.server().ClearRequests();
  down = true;
  EXPECT_EQ(status("good"), 503);
  down = false;
  EXPECT_EQ(status("good"), 204);
  // The dropped call and the one that was answered. Had the failure been kept, the second request
  // would have been a 503 with no further call.
  EXPECT_EQ(idp_.Requests().size(), 2u);
  // A kept answer ends with its time: the session is asked about again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(status("good"), 204);
  EXPECT_EQ(idp_.Requests().size(), 3u);
}

// Sign-out forgets a kept session at once: the token is then refused without asking when the
// identity service revoked it, asked about again when the revocation failed, and an answer
// that was under way while the user signed out is not kept.
TEST_F(WebAuth, LogoutForgetsTheSessionAtOnce) {
  auto cfg = Config();
  cfg.SessionCache = 60s;
  cfg.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 30s});
  auto auth = Auth(cfg);
  http::Handler h =
      auth->Middleware([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  auto check = [&](const std::string& token) {
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/", "orvane_user_session=" + token);
    h(rec, r);
    return rec.status();
  };
  auto logout = [&](const std::string& token) {
    http::ResponseRecorder rec;
    http::Request r = Req("POST", "/auth/logout", "orvane_user_session=" + token);
    auth->LogoutHandler(rec, r);
    return rec.status();
  };
  // Counts the session calls alone, so that the logout calls made in between do not disturb the
  // numbers. They add up over the whole test.
  auto userinfo_calls = [&] { return idp_.Count("/connect/userinfo"); };

  // Revoked: refused from then on, without a call.
  const std::string revoked = idp_.IssueToken("alice");
  EXPECT_EQ(check(revoked), 204);
  EXPECT_EQ(check(revoked), 204);
  // The second check was served from the kept answer.
  EXPECT_EQ(userinfo_calls(), 1u);
  EXPECT_EQ(logout(revoked), 303);
  // Still one call after this: the accepted answer was not just dropped but replaced by a refusal,
  // as otherwise the service would have been asked.
  EXPECT_EQ(check(revoked), 303);
  EXPECT_EQ(userinfo_calls(), 1u);

  // Revocation failed: the identity service is asked again, and still accepts the token.
  const std::string kept = idp_.IssueToken("alice");
  EXPECT_EQ(check(kept), 204);
  idp_.Override("/connect/logout", [](const Seen&) { return Reply{.status = 500}; });
  EXPECT_EQ(logout(kept), 502);
  idp_.Override("/connect/logout", nullptr);
  EXPECT_EQ(check(kept), 204);
  // One call for the first token and two for this one: before the logout and after it. The failed
  // logout removed the kept answer without recording a refusal, so the session is asked about
  // again and still works.
  EXPECT_EQ(userinfo_calls(), 3u);

  // A check under way while the user signs out: its answer serves that request only.
  const std::string racing = idp_.IssueToken("alice");
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  // One condition variable serves both directions: `asked` tells the test that the call has
  // arrived, `open` lets the service answer.
  bool asked = false, open = false;
  idp_.Override("/connect/userinfo", [&](const Seen&) {
    std::unique_lock l(gate_mu);
    asked = true;
    gate_cv.notify_all();
    gate_cv.wait_for(l, 10s, [&] { return open; });
    return Reply{.status = 200, .body = R"({"id":"u-1"})"};
  });
  auto during = std::async(std::launch::async, [&] { return check(racing); });
  {
    std::unique_lock l(gate_mu);
    // The sign-out must fall between the question and its answer, so it waits here until the
    // service holds the call.
    ASSERT_TRUE(gate_cv.wait_for(l, 10s, [&] { return asked; }));
  }
  EXPECT_EQ(logout(racing), 303);
  {
    std::lock_guard l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // The answer that was under way still serves the request that asked for it, although the user
  // has signed out meanwhile.
  EXPECT_EQ(during.get(), 204);
  idp_.Override("/connect/userinfo", nullptr);
  // Had the late 200 been kept, it would have overwritten the sign-out and this check would pass
  // for up to 60 s.
  EXPECT_EQ(check(racing), 303) << "signed out: refused";
}

// The call goes on for the checks still waiting when the one that started it is abandoned.
TEST_F(WebAuth, SharedCheckOutlivesTheBrowserThatStartedIt) {
  std::atomic<int> calls{0};
  idp_.Override("/connect/userinfo", [&](const Seen&) {
    ++calls;
    // The delay is the window in which the second check has to join and the first browser has to
    // leave; the steps below take a little over 50 ms of it.
    return Reply{.status = 200, .body = R"({"id":"u-2"})", .delay = 300ms};
  });
  auto cfg = Config();
  cfg.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 30s});
  auto auth = Auth(cfg);
  http::Handler h = auth->Middleware([](http::ResponseWriter& w, http::Request& r) {
    w.Write(UserFromContext(r.context) ? UserFromContext(r.context)->ID : "none");
  });
  std::stop_source gone;
  auto first = std::async(std::launch::async, [&] {
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/", "orvane_user_session=shared");
    r.context.set_stop_token(gone.get_token());
    h(rec, r);
    return rec.status();
  });
  while (calls.load() == 0) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] {
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/", "orvane_user_session=shared");
    h(rec, r);
    return rec.body();
  });
  // Gives the second check time to join the running call. Nothing shows from outside when it has
  // done so.
  std::this_thread::sleep_for(50ms);
  gone.request_stop();
  // If the stop of the first request had ended the shared call, the second check would have failed
  // or needed a call of its own, which the count below rules out.
  EXPECT_EQ(second.get(), "u-2");
  // Its status is left open; waiting for it makes sure that the first check has finished before
  // the calls are counted.
  first.get();
  EXPECT_EQ(calls.load(), 1);
}

TEST(OriginOf, Forms) {
  struct Case {
    // Default ports are dropped for both schemes (443 for https, 80 for http), so two spellings of
    // one origin compare equal, while other ports and the brackets of an IPv6 address stay. "null"
    // is what browsers send as the Origin of an opaque origin, and it must give an empty result
    // like the other forms without a host.
    std::string_view url, want;
  } kCases[] = {
      {"https://docs.example.com/auth/callback", "https://docs.example.com"},
      {"HTTPS://Docs.Example.COM:443/x", "https://docs.example.com"},
      {"http://127.0.0.1:8080/auth/callback", "http://127.0.0.1:8080"},
      {"http://h:80", "http://h"},
      {"http://[::1]:9/cb", "http://[::1]:9"},
      {"null", ""},
      {"/relative", ""},
      {"http:/no-host", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(originOf(c.url), c.want);
  }
}

TEST_F(WebAuth, SessionCheckIsAbandonedWithTheBrowser) {
  // The late answer "{}" would be accepted as a session, so if the stop were ignored the wrapped
  // handler would run after 10 s and `called` would give it away.
  idp_.Override("/connect/userinfo", [](const Seen&) { return Reply{.status = 200, .body = "{}", .delay = 10s}; });
  auto cfg = Config();
  cfg.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 30s});
  auto auth = Auth(cfg);
  bool called = false;
  http::Handler h = auth->Middleware([&](http::ResponseWriter&, http::Request&) { called = true; });
  std::stop_source gone;
  http::Request r = Req("GET", "/", "orvane_user_session=abc");
  r.context.set_stop_token(gone.get_token());
  std::thread browser([&] {
    while (idp_.Count("/connect/userinfo") == 0) std::this_thread::sleep_for(5ms);
    gone.request_stop();
  });
  http::ResponseRecorder rec;
  h(rec, r);
  browser.join();
  EXPECT_FALSE(called);
  ExpectPlainError(rec, 503, "identity service unavailable");
  // The browser leaving says nothing about the session, so the cookie must not be deleted.
  EXPECT_TRUE(rec.header().Values("Set-Cookie").empty());
}


TEST_F(WebAuth, CallsAreCountedByEndpointAndOutcome) {
  // Shared by the two BrowserAuth objects of this test, so the numbers at the end are sums over
  // both.
  auto m = std::make_shared<CallMetrics>();
  auto config = Config();
  config.Metrics = m;
  auto auth = Auth(config);
  auto check = [&](std::string_view cookie) {
    http::ResponseRecorder rec;
    http::Request r = Req("GET", "/api/docs", cookie);
    auth->Middleware([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); })(rec, r);
    return rec.status();
  };
  const std::string token = "orvane_user_session=" + idp_.IssueToken("alice");
  EXPECT_EQ(check(token), 204);  // ok
  EXPECT_EQ(check("orvane_user_session=stale"), 303);  // refused
  // The delay exceeds the 300 ms of the fixture's client, so the call is recorded as a timeout.
  idp_.Override("/connect/userinfo", [](const Seen&) { return Reply{.status = 200, .body = "{}", .delay = 2s}; });
  EXPECT_EQ(check(token), 503);  // timeout
  idp_.Override("/connect/userinfo", nullptr);
  // Adds one token call. The visit to the authorization page is made by the test's own client,
  // which does not count into `m`.
  EXPECT_EQ(SignIn(*auth).status(), 303);  // token ok

  auto down_config = Config();
  down_config.BaseURL = RefusedURL();
  down_config.Metrics = m;
  // `check` holds `auth` by reference, so from here on it goes through the object that points at
  // the closed port.
  auth = Auth(down_config);
  EXPECT_EQ(check(token), 503);  // error

  metrics::Families out;
  m->Collect(out);
  auto calls = [&](std::string endpoint, std::string outcome) {
    return metrics::testing::Value(out, "pellor_identity_requests_total",
                                   {{"endpoint", endpoint}, {"outcome", outcome}});
  };
  EXPECT_EQ(calls("userinfo", "ok"), 1);
  EXPECT_EQ(calls("userinfo", "refused"), 1);
  EXPECT_EQ(calls("userinfo", "timeout"), 1);
  EXPECT_EQ(calls("userinfo", "error"), 1);
  EXPECT_EQ(calls("userinfo", "canceled"), 0);
  EXPECT_EQ(calls("token", "ok"), 1);
  EXPECT_EQ(calls("logout", "ok"), 0);
  // The four userinfo calls are one each of ok, refused, timeout and error: the duration is
  // recorded for calls without an answer as well.
  EXPECT_EQ(metrics::testing::Value(out, "pellor_identity_request_duration_seconds", {{"endpoint", "userinfo"}}), 4);
  EXPECT_EQ(metrics::testing::Value(out, "pellor_identity_request_duration_seconds", {{"endpoint", "token"}}), 1);
}

}  // namespace
}  // namespace pellor::orvane::client
