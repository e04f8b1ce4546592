// Rate limits of comment creation and document saves, through the router's whole chain: per
// client address, per client behind a trusted proxy, per signed-in user, burst and off.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

constexpr std::string_view kComment = R"({"role":"user","content":"hello"})";

class RateLimits : public EndpointTest {
 protected:
  void SetUp() override {
    cfg.CommentRate = *ratelimit::ParseRate("2/h,burst=2");
    cfg.SaveRate = *ratelimit::ParseRate("2/h,burst=1");
    cfg.TrustedProxies = *http::ParseNetworks("127.0.0.1");
    Build(cfg);
  }

  struct From {
    std::string peer{"192.0.2.1:1000"};
    std::string forwarded_for{};  // X-Forwarded-For, when not empty
    std::optional<auth::User> user{};
  };

  // Runs one request through the router. A handler in front puts the user into the request's
  // context, where admit() looks for it, so no sign-in has to take place. It may capture by
  // reference because it is called before this function returns.
  http::ResponseRecorder Send(std::string_view method, std::string_view target, std::string_view body,
                              const From& from) {
    http::Request req = http::NewRequest(method, target, std::string(body));
    req.remote_addr = from.peer;
    if (!from.forwarded_for.empty()) req.header.Set("X-Forwarded-For", from.forwarded_for);
    http::ResponseRecorder rec;
    if (from.user) {
      http::Handler signedIn = [&](http::ResponseWriter& w, http::Request& r) {
        auth::WithUser(r.context, *from.user);
        handler(w, r);
      };
      signedIn(rec, req);
    } else {
      handler(rec, req);
    }
    return rec;
  }
  http::ResponseRecorder Post(const From& from) {
    return Send("POST", "/api/docs/guide/comments", kComment, from);
  }

  // The limit goes by the id alone, so two calls with the same id share a bucket.
  static auth::User User(std::string id) {
    auth::User u;
    u.ID = std::move(id);
    u.DisplayName = "U";
    u.Role = "admin";
    return u;
  }

  Config cfg;
};

// The steps run in order against the same buckets, so a row's status depends on what the rows
// above it have spent; moving or dropping one can change those after it.
TEST_F(RateLimits, CommentsPerClient) {
  struct Step {
    const char* what;
    From from;
    int status;
  };
  // Of the 17 steps 12 are let through and 5 refused.
  const Step kSteps[] = {
      {"address A, 1 of the burst of 2", {.peer = "192.0.2.1:1000"}, 201},
      {"address A from another port, 2 of 2", {.peer = "192.0.2.1:2000"}, 201},
      {"address A, bucket empty", {.peer = "192.0.2.1:1000"}, 429},
      {"address B has a bucket of its own", {.peer = "[2001:db8::1]:1000"}, 201},
      {"X-Forwarded-For from an untrusted peer counts for nothing",
       {.peer = "192.0.2.1:1000", .forwarded_for = "198.51.100.7"},
       429},
      {"client C behind the trusted proxy",
       {.peer = "127.0.0.1:5000", .forwarded_for = "198.51.100.7"},
       201},
      {"client C again", {.peer = "127.0.0.1:5001", .forwarded_for = "198.51.100.7"}, 201},
      {"client C, bucket empty", {.peer = "127.0.0.1:5002", .forwarded_for = "198.51.100.7"}, 429},
      {"client D behind the same proxy",
       {.peer = "127.0.0.1:5000", .forwarded_for = "198.51.100.8"},
       201},
      {"a signed-in user at address A is counted as the user",
       {.peer = "192.0.2.1:1000", .user = User("ada")},
       201},
      {"the same user from elsewhere shares the bucket",
       {.peer = "203.0.113.5:1", .user = User("ada")},
       201},
      {"the user's bucket is empty", {.peer = "203.0.113.6:1", .user = User("ada")}, 429},
      {"another user at the same address", {.peer = "203.0.113.6:1", .user = User("grace")}, 201},
      {"an IPv6 client behind the proxy",
       {.peer = "127.0.0.1:5000", .forwarded_for = "2001:db8:7:7::1"},
       201},
      {"another address of its /64 is the same client",
       {.peer = "127.0.0.1:5000", .forwarded_for = "2001:db8:7:7:ffff::2"},
       201},
      {"its /64's bucket is empty",
       {.peer = "127.0.0.1:5000", .forwarded_for = "2001:db8:7:7::3"},
       429},
      {"the next /64 is another client",
       {.peer = "127.0.0.1:5000", .forwarded_for = "2001:db8:7:8::1"},
       201},
  };
  int created = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    auto rec = Post(s.from);
    // ASSERT, because one wrong status shifts the buckets for the steps that follow.
    ASSERT_EQ(rec.status(), s.status) << rec.body();
    if (s.status == 201) {
      ++created;
      EXPECT_FALSE(rec.header().Has("Retry-After"));
      continue;
    }
    const bool user = s.from.user.has_value();
    // 1800 is 3600 s divided by 2 tokens. The moments that have passed since the bucket was first
    // drawn on leave the wait just under that, and admit() rounds it up to whole seconds again.
    ExpectError(rec, 429, "rate_limited",
                user ? "too many comments from this account; try again in 1800 s"
                     : "too many comments from this address; try again in 1800 s");
    EXPECT_EQ(rec.header().Get("Retry-After"), "1800");
  }
  // Refused posts wrote nothing.
  auto list = engine->ListComments("guide", {});
  ASSERT_TRUE(list.has_value());
  // The steps all post to the same document, so its list must hold one comment for each 201.
  EXPECT_EQ(static_cast<int>(list->size()), created);
  EXPECT_TRUE(Logged({"\"status\":429", "\"path\":\"/api/docs/guide/comments\""}));
}

TEST_F(RateLimits, DocumentSaves) {
  const From a{.peer = "192.0.2.1:1000"};
  auto first = Send("POST", "/api/docs/guide", R"({"content":"# Guide\n"})", a);
  // The fixture writes no guide.md, so the first save creates it.
  ASSERT_EQ(first.status(), 201) << first.body();
  auto second = Send("POST", "/api/docs/guide", R"({"content":"# Guide 2\n"})", a);
  ExpectError(second, 429, "rate_limited", "too many document saves from this address; try again in 1800 s");
  EXPECT_EQ(second.header().Get("Retry-After"), "1800");
  // Read from the engine, past the router: the refused save must not have changed the text.
  auto doc = engine->ReadDoc("guide");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, "# Guide\n");
  // Saves and comments have buckets of their own; reads are never limited.
  EXPECT_EQ(Post(a).status(), 201);
  // The save bucket is empty by now, so these reads and the delete after them pass without drawing
  // on it.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Send("GET", "/api/docs/guide", "", a).status(), 200);
  // Deleting is not a save.
  EXPECT_EQ(Send("DELETE", "/api/docs/guide", "", a).status(), 204);
}

TEST_F(RateLimits, Off) {
  // Replaces the router that SetUp built; with both rates off admit() returns before it forms a
  // key.
  Build(Config{});  // the zero value: no limits
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Post({}).status(), 201) << i;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Send("POST", "/api/docs/guide", R"({"content":"# G\n"})", {}).status(), i == 0 ? 201 : 200);
  }
}

}  // namespace
}  // namespace pellor::router
