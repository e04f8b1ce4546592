// Browser sign-in through the orvane identity service: the authorization-code flow (login,
// callback, logout) and the session check that runs before every request.
//
//   auto auth = orvane::client::NewBrowserAuth({.BaseURL = "https://id.example.com", .ClientID = "pellor",
//                                        .ClientSecret = secret, .RedirectURL = "https://docs.example.com/auth/callback"});
//   if (!auth) log->Warn("orvane browser auth not configured", {{"error", auth.error()}});
//   http::Handler h = (*auth)->Middleware(next);
//
// A BrowserAuth never changes after construction and is shared by all requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/http/http.hpp"
#include "platform/metrics/metrics.hpp"

namespace pellor::http::client {
class Client;
struct Request;
struct Response;
}

namespace pellor::orvane::client {

// The calls to the identity service by endpoint ("token", "userinfo", "logout") and outcome
// ("ok": a 2xx answer; "refused": another answer; "timeout"; "canceled": the browser went
// away; "error": no answer), with their latency. Safe for concurrent use.
class CallMetrics {
 public:
  enum Endpoint { kToken, kUserinfo, kLogout, kEndpoints };
  enum Outcome { kOk, kRefused, kTimeout, kCanceled, kError, kOutcomes };

  void Observe(Endpoint e, Outcome o, std::chrono::nanoseconds took);
  // pellor_identity_requests_total{endpoint,outcome} and
  // pellor_identity_request_duration_seconds{endpoint}.
  void Collect(metrics::Families& out) const;

 private:
  metrics::Counter calls_[kEndpoints][kOutcomes];
  metrics::Histogram latency_[kEndpoints];
};

struct BrowserAuthConfig {
  std::string BaseURL{};         // required; trailing "/" removed
  std::string ClientID{};        // required
  std::string ClientSecret{};    // required; never logged
  std::string RedirectURL{};     // required; absolute (has a scheme)
  std::string AfterLoginURL{};   // default "/"
  std::string AfterLogoutURL{};  // default "/"
  std::string LoginPath{};       // default "/login"
  std::string CookieName{};      // default "orvane_user_session"
  bool CookieSecure = false;
  std::shared_ptr<http::client::Client> HTTPClient{};  // default: a client with a 5 s limit per call
  std::shared_ptr<CallMetrics> Metrics{};  // absent: the calls are not counted
  // Session checks of different sessions that may wait for the identity service at once, and
  // checks that may wait for one already under way for the same session. Past either, a
  // check fails at once with 503, so that a slow identity service cannot take every thread
  // of the server's blocking pool. 0: a quarter of the default pool each, at least 2.
  // MaxIdentityCalls also bounds, counted apart, the code exchanges of the callback and the
  // revocations of logout under way at once; past it those fail at once as if the identity
  // service had not answered.
  std::size_t MaxIdentityCalls = 0;
  std::size_t MaxWaitingChecks = 0;
  // The share of those bounds one client may take: identity-service calls under way for its
  // requests (checks of different sessions, and apart from them exchanges and revocations),
  // and its checks waiting for a call. Past them that client's requests fail the same way,
  // so that one client's bogus sessions cannot take the bounds from everybody else.
  // 0: a quarter of MaxIdentityCalls, at least 1, and a quarter of MaxWaitingChecks, at
  // least 6 (a browser's connections to one host, all with the same session).
  std::size_t MaxCallsPerClient = 0;
  std::size_t MaxWaitingPerClient = 0;
  // The client a request counts against for those shares; absent: the peer's address
  // (http::ClientNetwork of it).
  std::function<std::string(const http::Request&)> ClientOf{};
  // How long the answer for a session is used for its later requests without asking the
  // identity service again: the user it named, or its refusal. Tokens are kept only as their
  // SHA-256. A token revoked at the identity service is honoured for up to this long, but
  // LogoutHandler drops the one it signs out at once. 0: every request is checked.
  std::chrono::seconds SessionCache{0};
};

// The login-state cookie, set by LoginHandler for the callback path only.
inline constexpr std::string_view kLoginStateCookie = "orvane_login_state";

// The identity service's user record (its userinfo answer).
struct User {
  std::string ID{};
  std::string Email{};
  std::string DisplayName{};
  std::string AvatarURL{};
  std::string TenantID{};
  std::string TenantSlug{};
  std::string ApplicationID{};
  std::string Application{};
  std::string Role{};
  std::optional<std::vector<std::string>> Permissions{};  // nullopt when absent or null
};

class BrowserAuth {
 public:
  const BrowserAuthConfig& config() const { return config_; }

  // GET /auth/login: remembers a random state in a cookie and redirects (302) to the
  // identity service's authorization page.
  void LoginHandler(http::ResponseWriter& w, http::Request& r) const;
  // GET /auth/callback: checks the state, exchanges the code for an access token, stores the
  // token in the session cookie and redirects (303) to AfterLoginURL.
  void CallbackHandler(http::ResponseWriter& w, http::Request& r) const;
  // POST /auth/logout: asks the identity service to revoke the token, always deletes the
  // session cookie and forgets what the session check kept of the token, redirects (303) to
  // AfterLogoutURL. It does not look at where the POST came from: what serves it must keep
  // pages of other origins from signing users out (pellor's router refuses every cross-origin
  // write before the session check).
  void LogoutHandler(http::ResponseWriter& w, http::Request& r) const;
  // The session check around `next`: every request but those for LoginPath and the callback
  // path needs a session cookie that the identity service's userinfo endpoint accepts; the
  // user it names is attached to the request (see UserFromContext). Concurrent checks of one
  // session share one call, and its answer serves the session's requests for SessionCache.
  // The returned handler keeps a reference to this object, which must outlive it.
  http::Handler Middleware(http::Handler next) const;

  // Takes `config` as it is (NewBrowserAuth applies the defaults); a missing HTTPClient is
  // replaced by a default client all the same.
  explicit BrowserAuth(BrowserAuthConfig config);
  ~BrowserAuth();

 private:
  // Does `req` through the configured client, counted in config_.Metrics.
  errors::Result<http::client::Response> call(CallMetrics::Endpoint e, const http::client::Request& req) const;
  // call() for a code exchange or a revocation of request `r`'s client, unless the bound on
  // them, in all or for that client, is reached.
  errors::Result<http::client::Response> boundedCall(CallMetrics::Endpoint e,
                                                     const http::client::Request& req,
                                                     const http::Request& r) const;
  std::string clientOf(const http::Request& r) const;

  class Slots;
  class Checks;
  class Sessions;
  BrowserAuthConfig config_;
  std::string callback_path_;  // callbackPath(config_.RedirectURL)
  std::unique_ptr<Checks> checks_;
  std::unique_ptr<Slots> exchanges_;
  std::unique_ptr<Sessions> sessions_;
};

// "scheme://host[:port]" of an absolute URL, scheme and host in lower case and the port
// left out when it is the scheme's default; empty when `url` has no scheme or host.
std::string originOf(std::string_view url);

errors::Result<std::shared_ptr<const BrowserAuth>> NewBrowserAuth(BrowserAuthConfig config);

// The identity-service user attached by the session check, if any.
std::optional<User> UserFromContext(const http::Context& ctx);

// `n` bytes from the cryptographic random source in URL-safe base64 without "=" padding
// (24 bytes give 32 characters). Fails with "generate random value: <reason>".
errors::Result<std::string> randomValue(std::size_t n);

// The path of `url`, or "/" when it does not parse or has none.
std::string callbackPath(std::string_view url);

// Replaces the random source behind randomValue (nullptr restores the system's). For tests
// only; not to be called while requests are served.
using RandomSource = std::function<errors::Result<void>(std::span<unsigned char>)>;
void SetRandomSourceForTesting(RandomSource source);

}  // namespace pellor::orvane::client
