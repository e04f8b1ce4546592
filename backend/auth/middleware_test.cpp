/*
 * Drives the middleware from end to end against a fake identity service. A token issued for a
 * known user travels in the session cookie, the session check resolves it, and the bridge hands
 * the converted user to a handler that notes what it saw. One wrapped handler serves every request
 * in the test, so the noted user and the call count carry over from step to step and the order of
 * the steps matters.
 */
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "orvane/client/fake_orvane_testing.hpp"
#include "orvane/client/webauth.hpp"
#include "platform/http/recorder.hpp"

namespace pellor::auth {
namespace {

class BrowserAuthMiddlewareTest : public ::testing::Test {
 protected:
  BrowserAuthMiddlewareTest() : idp_("pellor", "secret") {
    // The record has no permissions member, which is why Permissions is expected to be absent
    // later on.
    idp_.AddUser("carol", R"({"id":"u-3","email":"c@x","display_name":"Carol","avatar_url":"a","tenant_id":"t3",
      "tenant_slug":"s3","application_id":"ap","application":"docs","role":"owner"})");
    orvane::client::BrowserAuthConfig cfg;
    cfg.BaseURL = idp_.BaseURL();
    cfg.ClientID = "pellor";
    cfg.ClientSecret = "secret";
    cfg.RedirectURL = "https://docs.example.com/auth/callback";
    cfg.LoginPath = "/auth/login";
    // The test builds its Cookie header with this same name; the two must change together.
    cfg.CookieName = "pellor_session";
    auto a = orvane::client::NewBrowserAuth(cfg);
    EXPECT_TRUE(a.has_value());
    auth_ = *a;
  }
  // Declared before auth_, so the service is built first and outlives the client that points at
  // its URL.
  orvane::client::testing::Service idp_;
  std::shared_ptr<const orvane::client::BrowserAuth> auth_;
};

TEST_F(BrowserAuthMiddlewareTest, BridgesTheCheckedUserToTheRouterRecord) {
  std::optional<User> seen;
  int calls = 0;
  http::Handler h = BrowserAuthMiddleware(auth_)([&](http::ResponseWriter& w, http::Request& r) {
    ++calls;
    // Assigned on every call, even with no user, so a request without a session clears the user
    // left by an earlier one.
    seen = UserFromContext(r.context);
    w.WriteHeader(200);
  });

  http::ResponseRecorder rec;
  http::Request r = http::NewRequest("GET", "/api/auth/profile");
  r.header.Set("Cookie", "pellor_session=" + idp_.IssueToken("carol"));
  h(rec, r);
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->ID, "u-3");
  EXPECT_EQ(seen->Email, "c@x");
  EXPECT_EQ(seen->DisplayName, "Carol");
  EXPECT_EQ(seen->AvatarURL, "a");
  EXPECT_EQ(seen->TenantID, "t3");
  EXPECT_EQ(seen->TenantSlug, "s3");
  EXPECT_EQ(seen->ApplicationID, "ap");
  EXPECT_EQ(seen->Application, "docs");
  EXPECT_EQ(seen->Role, "owner");
  EXPECT_FALSE(seen->Permissions.has_value());
  EXPECT_TRUE(seen->IsAdmin());

  // The sign-in paths pass without a session and without a user.
  for (std::string_view path : {"/auth/login", "/auth/callback"}) {
    SCOPED_TRACE(path);
    http::ResponseRecorder rec2;
    http::Request r2 = http::NewRequest("GET", path);
    h(rec2, r2);
    EXPECT_EQ(rec2.status(), 200);
    // On the first pass this also proves that the handler ran, since seen still held Carol from
    // the request before.
    EXPECT_FALSE(seen.has_value());
  }

  // Without a session the router's chain is never reached.
  calls = 0;
  http::ResponseRecorder rec3;
  http::Request r3 = http::NewRequest("GET", "/");
  h(rec3, r3);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(rec3.status(), 303);
  EXPECT_EQ(rec3.header().Get("Location"), "/auth/login");

  // A load balancer's health probe is answered without a session (and without a call).
  const std::size_t before = idp_.Count("/connect/userinfo");
  for (std::string_view method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http::ResponseRecorder rec4;
    http::Request r4 = http::NewRequest(method, "/api/health");
    h(rec4, r4);
    EXPECT_EQ(rec4.status(), 200);
    EXPECT_FALSE(seen.has_value());
  }
  // Comparing with the count taken before the loop leaves out calls caused by earlier requests.
  EXPECT_EQ(idp_.Count("/connect/userinfo"), before);
  http::ResponseRecorder rec5;
  http::Request r5 = http::NewRequest("PUT", "/api/health");
  h(rec5, r5);
  EXPECT_EQ(rec5.status(), 303) << "only GET and HEAD of the health check pass";
}

}  // namespace
}  // namespace pellor::auth
