/*
 * Sends requests to the sign-in routes and the profile endpoint and checks the recorded answers.
 * The first test runs without a sign-in client and expects 501 from those routes; the last
 * rebuilds the router with a client and expects the client's own answers instead. The profile test
 * needs no client, because it attaches a user directly to the request.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/client/webauth.hpp"
#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

class AuthEndpoints : public EndpointTest {};

TEST_F(AuthEndpoints, SignInNotConfigured) {
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/auth/login"}, {"GET", "/auth/callback?code=x&state=y"}, {"POST", "/auth/logout"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    ExpectError(Do(method, target), 501, "not_implemented", "orvane authentication not configured");
  }
  // The profile handler looks for a user in the request context and ignores the sign-in client, so
  // a missing client still gives 401 here, not 501.
  ExpectError(Do("GET", "/api/auth/profile"), 401, "unauthorized", "not authenticated");
  // HEAD has to reach the handler of the GET route and not fall through to the catch-all.
  EXPECT_EQ(Do("HEAD", "/auth/login").status(), 501);

  // GET on the logout path is no sign-in route; it goes to the catch-all.
  auto rec = Do("GET", "/auth/logout");
  EXPECT_NE(rec.status(), 501);
  EXPECT_EQ(rec.body().find("not_implemented"), std::string::npos);
}

TEST_F(AuthEndpoints, Profile) {
  struct Case {
    const char* name;
    auth::User user;
    const char* permissions;  // the member's JSON text
  };
  auth::User full;
  full.ID = "u1";
  full.Email = "ada@example.com";
  full.DisplayName = "Ada";
  full.AvatarURL = "https://a/x.png";
  full.TenantID = "t1";
  full.TenantSlug = "acme";
  full.ApplicationID = "app";
  full.Application = "pellor";
  full.Role = "owner";
  full.Permissions = std::vector<std::string>{"console.read", "docs.write"};
  auth::User bare;
  // With just the identifier set, the other text members must come back as empty strings and not
  // be left out.
  bare.ID = "u2";
  auth::User noPerms;
  // An empty list is not the same as an unset one: the handler writes [] for the first and null
  // for the second.
  noPerms.Permissions = std::vector<std::string>{};
  const Case kCases[] = {
      {"every field", full, R"(["console.read","docs.write"])"},
      {"no permission list", bare, "null"},
      {"empty permission list", noPerms, "[]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Do("GET", "/api/auth/profile", {}, {}, c.user);
    ASSERT_EQ(rec.status(), 200) << rec.body();
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    auto v = JSON(rec);
    // The vectors compare in order, so this fixes the order of the members as well as their names.
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"application", "application_id", "avatar_url", "display_name",
                                                 "email", "id", "memberships", "permissions", "role",
                                                 "tenant_id", "tenant_slug"}));
    EXPECT_EQ(v.at("application").as_string(), c.user.Application);
    EXPECT_EQ(v.at("application_id").as_string(), c.user.ApplicationID);
    EXPECT_EQ(v.at("avatar_url").as_string(), c.user.AvatarURL);
    EXPECT_EQ(v.at("display_name").as_string(), c.user.DisplayName);
    EXPECT_EQ(v.at("email").as_string(), c.user.Email);
    EXPECT_EQ(v.at("id").as_string(), c.user.ID);
    EXPECT_EQ(v.at("memberships"), json::Array());
    EXPECT_EQ(v.at("permissions"), json::Parse(c.permissions).value());
    EXPECT_EQ(v.at("role").as_string(), c.user.Role);
    EXPECT_EQ(v.at("tenant_id").as_string(), c.user.TenantID);
    EXPECT_EQ(v.at("tenant_slug").as_string(), c.user.TenantSlug);
  }
}

TEST_F(AuthEndpoints, SignInRoutesDelegate) {
  orvane::client::BrowserAuthConfig bc;
  // The trailing slash must not be doubled: the expected Location has a single slash before
  // connect/authorize.
  bc.BaseURL = "http://127.0.0.1:9/";
  bc.ClientID = "pellor";
  bc.ClientSecret = "s3cret";
  bc.RedirectURL = "http://docs.example/auth/callback";
  bc.LoginPath = "/auth/login";
  bc.CookieName = "pellor_session";
  auto ba = orvane::client::NewBrowserAuth(bc);
  ASSERT_TRUE(ba.has_value()) << ba.error().message();
  Config cfg;
  cfg.BrowserAuth = *ba;
  // The client has to be in the configuration before Build, since the requests below rely on it.
  Build(cfg);

  auto login = Do("GET", "/auth/login");
  EXPECT_EQ(login.status(), 302);
  EXPECT_TRUE(login.header().Get("Location").starts_with("http://127.0.0.1:9/connect/authorize?client_id=pellor&"))
      << login.header().Get("Location");

  // A callback without the login-state cookie is refused by the sign-in client in plain text.
  auto cb = Do("GET", "/auth/callback?code=x&state=y");
  EXPECT_EQ(cb.status(), 400);
  EXPECT_EQ(cb.header().Get("Content-Type"), "text/plain; charset=utf-8");
  // The code of the 501 answer must be absent, which shows that the handler passed the request on.
  EXPECT_EQ(cb.body().find("not_implemented"), std::string::npos);
}

}  // namespace
}  // namespace pellor::router
