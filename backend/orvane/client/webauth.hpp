// Browser sign-in through the orvane identity service: the authorization-code flow (login,
// callback, logout) and the session check that runs before every request.
//
//   auto auth = webauth::NewBrowserAuth({.BaseURL = "https://id.example.com", .ClientID = "pellor",
//                                        .ClientSecret = secret, .RedirectURL = "https://docs.example.com/auth/callback"});
//   if (!auth) log->Warn("orvane browser auth not configured", {{"error", auth.error()}});
//   http::Handler h = (*auth)->Middleware(next);
//
// A BrowserAuth never changes after construction and is shared by all requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/http/http.hpp"

namespace pellor::httpclient {
class Client;
}

namespace pellor::webauth {

struct BrowserAuthConfig {
  std::string BaseURL;         // required; trailing "/" removed
  std::string ClientID;        // required
  std::string ClientSecret;    // required; never logged
  std::string RedirectURL;     // required; absolute (has a scheme)
  std::string AfterLoginURL;   // default "/"
  std::string AfterLogoutURL;  // default "/"
  std::string LoginPath;       // default "/login"
  std::string CookieName;      // default "orvane_user_session"
  bool CookieSecure = false;
  std::shared_ptr<httpclient::Client> HTTPClient;  // default: a client with a 5 s limit per call
};

// The identity service's user record (its userinfo answer).
struct User {
  std::string ID;
  std::string Email;
  std::string DisplayName;
  std::string AvatarURL;
  std::string TenantID;
  std::string TenantSlug;
  std::string ApplicationID;
  std::string Application;
  std::string Role;
  std::optional<std::vector<std::string>> Permissions;  // nullopt when absent or null
};

class BrowserAuth {
 public:
  const BrowserAuthConfig& config() const { return config_; }

  void LoginHandler(http::ResponseWriter& w, http::Request& r) const;
  void CallbackHandler(http::ResponseWriter& w, http::Request& r) const;
  void LogoutHandler(http::ResponseWriter& w, http::Request& r) const;
  // The session check around `next`.
  http::Handler Middleware(http::Handler next) const;

  explicit BrowserAuth(BrowserAuthConfig config) : config_(std::move(config)) {}

 private:
  BrowserAuthConfig config_;
};

errors::Result<std::shared_ptr<const BrowserAuth>> NewBrowserAuth(BrowserAuthConfig config);

// The identity-service user attached by the session check, if any.
std::optional<User> UserFromContext(const http::Context& ctx);

}  // namespace pellor::webauth
