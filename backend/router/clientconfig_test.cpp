// GET /api/config: the settings the web client draws its pages by.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/client/webauth.hpp"
#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

// Checks the answer of the config endpoint against its settings, against the store and against the
// signed-in user. The first two tests go through the fixture's Do; the last builds a handler for
// each case and calls config directly, with the user put into the request context by hand. That
// way the sign-in client only has to exist, and no session is needed.
class ClientConfig : public EndpointTest {};

// The ID is built before role is moved from; swapping the two lines would read an emptied string.
// Without a second argument the user has an empty permission list, not an absent one.
auth::User UserWith(std::string role, std::vector<std::string> permissions = {}) {
  auth::User u;
  u.ID = "u-" + role;
  u.Role = std::move(role);
  u.Permissions = std::move(permissions);
  return u;
}

TEST_F(ClientConfig, DefaultsAndEditingOff) {
  auto rec = Do("GET", "/api/config");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  auto v = JSON(rec);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"doc_editing", "limits", "may_edit_docs", "sign_in", "version"}));
  EXPECT_EQ(v.at("doc_editing"), true);
  // No user is attached, yet editing is allowed: with sign-in off, the DocEditing setting alone
  // decides here.
  EXPECT_EQ(v.at("may_edit_docs"), true);
  EXPECT_EQ(v.at("sign_in"), false);
  EXPECT_EQ(v.at("version"), "");
  // comment_body_bytes (256 KiB) bounds the whole request body and comment_bytes the text of one
  // comment, so the first is much larger. doc_bytes is 5 MiB.
  EXPECT_EQ(v.at("limits"), json::Parse(R"({"author_chars":120,"comment_body_bytes":262144,)"
                                        R"("comment_bytes":8192,"doc_bytes":5242880})")
                                .value());
  EXPECT_EQ(Do("HEAD", "/api/config").status(), 200);

  Config cfg;
  cfg.DocEditing = false;
  cfg.Version = "1.2.3";
  cfg.MaxDocBytes = 1000;
  Build(cfg);
  v = JSON(Do("GET", "/api/config"));
  EXPECT_EQ(v.at("doc_editing"), false);
  // Switching editing off also clears may_edit_docs, since config combines the setting with the
  // requester's right.
  EXPECT_EQ(v.at("may_edit_docs"), false);
  EXPECT_EQ(v.at("version"), "1.2.3");
  EXPECT_EQ(v.at("limits").at("doc_bytes"), 1000);
}

// The limits the client counts against are the store's own: at the limit a comment is
// taken, one past it refused.
TEST_F(ClientConfig, CommentLimitsAreTheStoresOwn) {
  // The handler writes 8192 and 120 as literals instead of asking the store, so this test is what
  // ties them together: a limit changed on one side alone fails here.
  auto limits = JSON(Do("GET", "/api/config")).at("limits");
  const auto bytes = static_cast<std::size_t>(limits.at("comment_bytes").as_int64());
  const auto chars = static_cast<std::size_t>(limits.at("author_chars").as_int64());
  root.WriteFile("docs/guide.md", "# Guide\n");
  EXPECT_TRUE(engine->AppendComment("guide", testing::Input("user", std::string(bytes, 'x'))));
  EXPECT_FALSE(engine->AppendComment("guide", testing::Input("user", std::string(bytes + 1, 'x'))));
  // The content is a single character, so a refusal below can only come from the author's length:
  // 120 is taken, 121 is not.
  auto in = testing::Input("user", "x");
  in.Author = std::string(chars, 'a');
  EXPECT_TRUE(engine->AppendComment("guide", in));
  in.Author += "a";
  EXPECT_FALSE(engine->AppendComment("guide", in));
}

// With sign-in configured, only users who may save and delete documents are told they may.
TEST_F(ClientConfig, SignedInUsers) {
  // The config handler only looks at whether this pointer is set, so the client is never asked to
  // sign anybody in.
  auto ba = orvane::client::NewBrowserAuth({.BaseURL = "http://127.0.0.1:9",
                                            .ClientID = "c",
                                            .ClientSecret = "s",
                                            .RedirectURL = "https://docs.example.test/auth/callback"});
  ASSERT_TRUE(ba.has_value()) << ba.error().message();
  // The owner passes by role and one member by the docs:write permission; a member without it and
  // a request without a user are refused. The last case shows that the setting outranks the role.
  struct Case {
    const char* name;
    bool editing;
    std::optional<auth::User> user;
    bool may;
  } cases[] = {
      {"owner", true, UserWith("owner"), true},
      {"docs:write", true, UserWith("member", {"docs:write"}), true},
      {"member", true, UserWith("member"), false},
      {"no user", true, std::nullopt, false},
      {"owner, editing off", false, UserWith("owner"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Engine = engine;
    cfg.Logger = testing::QuietLogger();
    cfg.BrowserAuth = *ba;
    cfg.DocEditing = c.editing;
    const router::handler h(engine, cfg.withDefaults());
    http::Request r = http::NewRequest("GET", "/api/config");
    // For "no user" the context stays empty, which with sign-in configured means no right to edit,
    // unlike in the first test.
    if (c.user) auth::WithUser(r.context, *c.user);
    http::ResponseRecorder rec;
    h.config(rec, r);
    auto v = JSON(rec);
    EXPECT_EQ(v.at("sign_in"), true);
    EXPECT_EQ(v.at("doc_editing"), c.editing);
    EXPECT_EQ(v.at("may_edit_docs"), c.may);
  }
}

}  // namespace
}  // namespace pellor::router
