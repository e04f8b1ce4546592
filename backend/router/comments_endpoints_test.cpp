/*
 * Runs the comment and statistics endpoints against a store in a temporary root and checks both
 * the answers and the files left behind. Tests seed comments straight through the engine or post
 * them as a client would, then list, delete or count them as anonymous and signed-in users. Tenant
 * scope limits listing and deleting, while statistics cover all tenants. Further tests damage the
 * comments file or block the lock file to show that a failed change leaves stored data as it was.
 * A separate test checks how much of a body the server is asked to gather before a handler runs.
 */
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/client/webauth.hpp"
#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

// Builds a signed-in user whose identifiers follow from the tenant: Member("t1") has ID "user-t1"
// and slug "slug-t1", while Member("") has ID "user-" and an empty slug. Permissions stay unset
// unless given.
auth::User Member(std::string tenant, std::string name = "Member", std::string role = "member",
                  std::optional<std::vector<std::string>> perms = std::nullopt) {
  auth::User u;
  // The ID must be built before the tenant parameter is moved from; the slug below therefore reads
  // u.TenantID and not the parameter.
  u.ID = "user-" + tenant;
  u.DisplayName = std::move(name);
  u.TenantID = std::move(tenant);
  u.TenantSlug = u.TenantID.empty() ? "" : "slug-" + u.TenantID;
  u.Role = std::move(role);
  u.Permissions = std::move(perms);
  return u;
}

class CommentsEndpoints : public EndpointTest {
 protected:
  // The slug goes into the path as it stands, so pass the stored form, such as "no-comments-yet",
  // and not a title.
  std::string CommentsFile(std::string_view slug) {
    return root.path() + "/comments/" + std::string(slug) + "-comments.json";
  }
  bool HasCommentsFile(std::string_view slug) { return std::filesystem::exists(CommentsFile(slug)); }
  // Appends through the engine, past the handler and its rate limit, so a test can choose the
  // tenant freely. A failure is recorded without stopping the test, and the returned ID is then
  // empty.
  std::string Add(std::string_view slug, std::string role, std::string tenant = "") {
    auto c = engine->AppendComment(slug, testing::Input(std::move(role), "text", std::move(tenant)));
    EXPECT_TRUE(c.has_value());
    return c ? c->ID : "";
  }
  // Keeps the order of the answer, so comparing the result also checks the order of the list.
  std::vector<std::string> ListedIDs(const http::ResponseRecorder& rec) {
    std::vector<std::string> out;
    auto v = JSON(rec);
    for (const auto& c : v.at("comments").as_array()) out.emplace_back(c.at("id").as_string());
    return out;
  }
};

TEST_F(CommentsEndpoints, ListWithoutFile) {
  auto rec = Do("GET", "/api/docs/No%20Comments%20Yet/comments");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  auto v = JSON(rec);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"comments", "count", "slug"}));
  EXPECT_TRUE(v.at("comments").as_array().empty());
  // The raw text is searched as well, to fix that an empty list is written as [] with a blank
  // after the colon.
  EXPECT_NE(rec.body().find("\"comments\": []"), std::string::npos);
  EXPECT_EQ(v.at("count").as_int64(), 0);
  EXPECT_EQ(v.at("slug").as_string(), "no-comments-yet");
  // Reading a document without comments must not create its file.
  EXPECT_FALSE(HasCommentsFile("no-comments-yet"));
}

TEST_F(CommentsEndpoints, CreateThenList) {
  // One body covers several rules: member names match in any letter case, unknown members are
  // ignored, author and role lose their outer blanks, the role is lowered, and CRLF becomes LF
  // with the outer line breaks dropped.
  auto rec = Do("POST", "/api/docs/Guide/comments",
                R"({"Author":"  Ada  ","ROLE":" Operator\n","content":"\r\nHello\r\nWorld\r\n","extra":[1,2]})");
  ASSERT_EQ(rec.status(), 201) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  auto v = JSON(rec);
  // The badge is given twice, beside the comment and inside it, and both must agree.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"badge", "comment"}));
  EXPECT_EQ(v.at("badge").as_string(), "\xF0\x9F\x94\xB5");
  const auto& c = v.at("comment").as_object();
  EXPECT_EQ(c.at("author").as_string(), "Ada");
  EXPECT_EQ(c.at("role").as_string(), "operator");
  EXPECT_EQ(c.at("badge").as_string(), "\xF0\x9F\x94\xB5");
  EXPECT_EQ(c.at("content").as_string(), "Hello\nWorld");
  // An anonymous request that names no tenant gets a comment without the member, not one with an
  // empty string.
  EXPECT_FALSE(c.contains("tenant_id"));

  // The comment was posted under "Guide"; both spellings lead to the same slug and so to the same
  // file.
  auto list = Do("GET", "/api/docs/guide/comments");
  ASSERT_EQ(list.status(), 200);
  auto lv = JSON(list);
  EXPECT_EQ(lv.at("count").as_int64(), 1);
  EXPECT_EQ(lv.at("comments").at(0), v.at("comment"));  // the answer is what was stored
}

TEST_F(CommentsEndpoints, CreateAnonymousKeepsClientFields) {
  // With no user in the context the handler leaves the tenant and user fields of the body alone,
  // so they reach the store as sent.
  auto rec = Do("POST", "/api/docs/guide/comments",
                R"({"role":"developer","content":"x","author":"","timestamp":"2024-01-02T03:04:05.5+02:00",)"
                R"("tenant_id":"t9","tenant_slug":"nine","user_id":"u9"})");
  ASSERT_EQ(rec.status(), 201) << rec.body();
  const auto v = JSON(rec);
  const auto& c = v.at("comment");
  // An empty author with no display name to fall back on becomes the label of the role.
  EXPECT_EQ(c.at("author").as_string(), "Developer");
  // The instant is stored in UTC: 03:04:05.5 at +02:00 is 01:04:05.5Z, with the fraction kept.
  EXPECT_EQ(c.at("timestamp").as_string(), "2024-01-02T01:04:05.5Z");
  EXPECT_EQ(c.at("tenant_id").as_string(), "t9");
  EXPECT_EQ(c.at("tenant_slug").as_string(), "nine");
  EXPECT_EQ(c.at("user_id").as_string(), "u9");
}

TEST_F(CommentsEndpoints, CreateSignedIn) {
  struct Case {
    const char* name;
    auth::User user;
    const char* body;
    const char* author;
    const char* tenant;  // nullptr: member left out
  };
  // The handler puts in the display name only when the author is exactly empty. An author of two
  // blanks passes that check and ends up as the role's label "User", as does an author left empty
  // because the display name is empty too.
  const Case kCases[] = {
      {"empty author takes the display name", Member("t1", "Ada Lovelace"),
       R"({"role":"user","content":"x","author":"","tenant_id":"forged","user_id":"forged"})", "Ada Lovelace", "t1"},
      {"absent author takes the display name", Member("t1", "Ada"), R"({"role":"user","content":"x"})", "Ada", "t1"},
      {"given author is kept", Member("t1", "Ada"), R"({"role":"user","content":"x","author":"Bob"})", "Bob", "t1"},
      {"blank author becomes the label", Member("t1", "Ada"), R"({"role":"user","content":"x","author":"  "})",
       "User", "t1"},
      {"empty display name becomes the label", Member("t1", ""), R"({"role":"operator","content":"x"})", "Operator",
       "t1"},
      {"a user without tenant clears the client's tenant", Member("", "Ada"),
       R"({"role":"user","content":"x","tenant_id":"forged","tenant_slug":"forged"})", "Ada", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Do("POST", "/api/docs/guide/comments", c.body, {}, c.user);
    ASSERT_EQ(rec.status(), 201) << rec.body();
    const auto v = JSON(rec);
    const auto& got = v.at("comment").as_object();
    EXPECT_EQ(got.at("author").as_string(), c.author);
    if (c.tenant) {
      EXPECT_EQ(got.at("tenant_id").as_string(), c.tenant);
      EXPECT_EQ(got.at("tenant_slug").as_string(), c.user.TenantSlug);
    } else {
      // The user's empty tenant has replaced the forged one, and empty tenant fields are left out
      // of the answer.
      EXPECT_FALSE(got.contains("tenant_id"));
      EXPECT_FALSE(got.contains("tenant_slug"));
    }
    // The user ID comes from the session in each case, also where the body carries a forged one.
    EXPECT_EQ(got.at("user_id").as_string(), c.user.ID);
  }
}

TEST_F(CommentsEndpoints, CreateRefused) {
  const std::string prefix = "expected JSON with author, role and content: ";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    const char* code;
    std::string message;  // empty: only the prefix is checked for invalid_body
  };
  // The long content has 300,000 bytes against a default limit of 256 KiB, or 262,144. In UTC,
  // 9999-12-31T23:59:59-23:59 falls on the first day of year 10000, and 0000-01-01T00:00:00+00:01
  // one minute before year 0. A null body decodes to empty fields, and the answer shows that the
  // role is checked before the content.
  const Case kCases[] = {
      {"not JSON", "/api/docs/guide/comments", "hello", 400, "invalid_body", ""},
      {"empty body", "/api/docs/guide/comments", "", 400, "invalid_body", prefix + "EOF"},
      {"unfinished object", "/api/docs/guide/comments", R"({"role":"user")", 400, "invalid_body",
       prefix + "unexpected EOF"},
      {"an array", "/api/docs/guide/comments", R"([{"role":"user"}])", 400, "invalid_body", ""},
      {"author of the wrong type", "/api/docs/guide/comments", R"({"author":5,"role":"user","content":"x"})", 400,
       "invalid_body", ""},
      {"content of the wrong type", "/api/docs/guide/comments", R"({"role":"user","content":["x"]})", 400,
       "invalid_body", ""},
      {"timestamp not RFC 3339", "/api/docs/guide/comments",
       R"({"role":"user","content":"x","timestamp":"2024-01-02 03:04:05Z"})", 400, "invalid_body", ""},
      {"timestamp a number", "/api/docs/guide/comments", R"({"role":"user","content":"x","timestamp":0})", 400,
       "invalid_body", ""},
      {"content over the body limit", "/api/docs/guide/comments",
       R"({"role":"user","content":")" + std::string(300'000, 'a') + R"("})", 400, "invalid_body",
       prefix + "http: request body too large"},
      // An instant the store could not write back, once it is in UTC.
      {"timestamp past the year 9999 in UTC", "/api/docs/guide/comments",
       R"({"role":"user","content":"x","timestamp":"9999-12-31T23:59:59-23:59"})", 400, "invalid_body",
       prefix + "timestamp 9999-12-31T23:59:59-23:59 lies outside the years 0000 to 9999 in UTC"},
      {"timestamp before the year 0000 in UTC", "/api/docs/guide/comments",
       R"({"role":"user","content":"x","timestamp":"0000-01-01T00:00:00+00:01"})", 400, "invalid_body",
       prefix + "timestamp 0000-01-01T00:00:00+00:01 lies outside the years 0000 to 9999 in UTC"},
      {"unknown role", "/api/docs/guide/comments", R"({"role":"admin","content":"x"})", 400, "invalid_role",
       "storage: invalid role: \"admin\" (want user, operator or developer)"},
      {"only a role", "/api/docs/guide/comments", R"({"role":"user"})", 400, "invalid_comment",
       "storage: invalid comment: content is empty"},
      {"null body reaches the store", "/api/docs/guide/comments", "null", 400, "invalid_role", ""},
      {"slug with path separators", "/api/docs/a..b/comments", R"({"role":"user","content":"x"})", 400,
       "invalid_slug", ""},
      {"encoded slash in the slug", "/api/docs/guide%2F..%2Fx/comments", R"({"role":"user","content":"x"})", 400,
       "invalid_slug", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Do("POST", c.target, c.body);
    ExpectError(rec, c.status, c.code);
    auto msg = std::string(JSON(rec).at("error").at("message").as_string());
    // Cases without a fixed message still have to carry some decoder text after the prefix,
    // whatever its wording.
    if (std::string_view(c.code) == "invalid_body") {
      EXPECT_TRUE(msg.starts_with(prefix)) << msg;
      EXPECT_GT(msg.size(), prefix.size()) << "no decoder text";
    }
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message);
    }
  }
  // A refused request must leave nothing behind, neither a comments file nor the lock file that
  // lives in the same directory.
  EXPECT_TRUE(std::filesystem::is_empty(root.path() + "/comments"));
}

TEST_F(CommentsEndpoints, BodyLimitBoundary) {
  Config cfg;
  // A small limit lets the cases below sit right at the boundary.
  cfg.MaxCommentByte = 64;
  Build(cfg);
  const std::string object = R"({"role":"user","content":"x"})";  // 29 bytes
  // Adds 35 blanks to the 29 bytes, which makes a body of exactly 64.
  const std::string padded = object + std::string(64 - object.size(), ' ');
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // What counts is whether the first JSON value is complete within the 64 bytes read, not how long
  // the body is. The 129 bytes with trailing junk pass because decoding ends with the object. The
  // string of 40 letters starts after 26 bytes and is cut off, and 70 blanks leave no value at
  // all; both are reported as too large instead of as an unexpected end.
  const Case kCases[] = {
      {"exactly at the limit", padded, 201},
      {"value within the limit, junk beyond it", object + std::string(100, '!'), 201},
      {"value crossing the limit", R"({"role":"user","content":")" + std::string(40, 'b') + R"("})", 400},
      {"value after blanks past the limit", std::string(70, ' ') + object, 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Do("POST", "/api/docs/guide/comments", c.body);
    EXPECT_EQ(rec.status(), c.status) << rec.body();
    if (c.status == 400) {
      ExpectError(rec, 400, "invalid_body",
                  "expected JSON with author, role and content: http: request body too large");
    }
  }
}

TEST_F(CommentsEndpoints, TimestampsAtTheEdgesOfTheRange) {
  // These are the outermost instants that can still be written back. The last one moves to 23:00
  // in UTC, which stays within year 9999, so an offset alone is no reason to refuse.
  for (std::string ts : {"9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z", "9999-12-31T22:00:00-01:00"}) {
    SCOPED_TRACE(ts);
    auto rec = Do("POST", "/api/docs/edges/comments", R"({"role":"user","content":"x","timestamp":")" + ts + R"("})");
    EXPECT_EQ(rec.status(), 201) << rec.body();
  }
}

// The server asks how much of a body to gather before the handler runs: the endpoints that
// read one want their limit and a byte more, others nothing.
TEST(BodyPrefetch, EndpointsThatReadABodyWantTheirLimit) {
  Config cfg;
  cfg.MaxCommentByte = 100;
  cfg.MaxDocBytes = 1000;
  cfg.DocEditing = true;
  // The path is matched before it is decoded: a%2Fb is one segment and gets the comment limit,
  // though the handler later refuses that slug, while a/b is two segments and matches no route
  // that reads a body.
  struct Case {
    const char* method;
    const char* target;
    // The limit plus one, so 100 gives 101 and 1000 gives 1001; the extra byte shows that a body
    // goes on past the limit. Zero means nothing is gathered.
    std::size_t want;
  } kCases[] = {
      {"POST", "/api/docs/guide/comments", 101},
      {"POST", "/api/docs/My%20Doc/comments", 101},
      {"POST", "/api/docs/a%2Fb/comments", 101},
      {"GET", "/api/docs/guide/comments", 0},
      {"POST", "/api/docs//comments", 0},
      {"POST", "/api/docs/a/b/comments", 0},
      {"POST", "/api/docs/guide", 1001},
      {"DELETE", "/api/docs/guide", 0},
      {"POST", "/api/docs/", 0},
      {"POST", "/auth/logout", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(BodyPrefetch(cfg, http::NewRequest(c.method, c.target)), c.want);
  }
  // A default configuration has a comment limit of 256 KiB, so 262,145 bytes are wanted.
  EXPECT_EQ(BodyPrefetch(Config{}, http::NewRequest("POST", "/api/docs/x/comments")), 256u * 1024 + 1);
  // With editing off no document is saved, so there is no body to gather for that route.
  cfg.DocEditing = false;
  EXPECT_EQ(BodyPrefetch(cfg, http::NewRequest("POST", "/api/docs/guide")), 0u);
  // With sign-in the save reads its body itself, after the user is known to be allowed.
  cfg.DocEditing = true;
  // An empty client configuration is enough, because the test sends no request through this
  // client.
  cfg.BrowserAuth = std::make_shared<const orvane::client::BrowserAuth>(orvane::client::BrowserAuthConfig{});
  EXPECT_EQ(BodyPrefetch(cfg, http::NewRequest("POST", "/api/docs/guide")), 0u);
  // Sign-in changes the answer for saving documents alone; comment bodies are still gathered up
  // front.
  EXPECT_EQ(BodyPrefetch(cfg, http::NewRequest("POST", "/api/docs/guide/comments")), 101u);
}

TEST_F(CommentsEndpoints, ListFilteredByTenant) {
  // One comment for each kind of scope: two different tenants and none.
  const std::string a = Add("guide", "user", "t1");
  const std::string b = Add("guide", "operator", "t2");
  const std::string c = Add("guide", "developer", "");
  struct Case {
    const char* name;
    std::optional<auth::User> user;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all = {a, b, c};
  // A plain member sees exactly the comments whose tenant equals their own, so an empty tenant
  // matches just c. The role comparison heeds letter case: "Admin" is an ordinary member, while
  // "admin", "owner" and the permission console.read lift the scope.
  const Case kCases[] = {
      {"anonymous", std::nullopt, all},
      {"member of t1", Member("t1"), {a}},
      {"member without tenant", Member(""), {c}},
      {"Admin in capitals", Member("t1", "x", "Admin"), {a}},
      {"admin", Member("t1", "x", "admin"), all},
      {"owner", Member("t2", "x", "owner"), all},
      {"console.read", Member("t3", "x", "member", std::vector<std::string>{"console.read"}), all},
      {"tenant of no comment", Member("t3"), {}},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto rec = Do("GET", "/api/docs/guide/comments", {}, {}, tc.user);
    ASSERT_EQ(rec.status(), 200);
    EXPECT_EQ(ListedIDs(rec), tc.ids);
    // The count is taken after filtering, so it does not give away that other tenants have
    // comments.
    EXPECT_EQ(JSON(rec).at("count").as_int64(), static_cast<std::int64_t>(tc.ids.size()));
  }
}

TEST_F(CommentsEndpoints, Delete) {
  const std::string a = Add("guide", "user");
  const std::string b = Add("guide", "user");

  auto rec = Do("DELETE", "/api/docs/guide/comments/" + a);
  EXPECT_EQ(rec.status(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(rec.header().Has("Content-Type"));

  // Deleting is not silently repeatable: the second attempt finds nothing and says so.
  ExpectError(Do("DELETE", "/api/docs/guide/comments/" + a), 404, "not_found", "comment not found");
  // An identifier of blanks is refused as invalid before any search, hence 400 and not 404.
  ExpectError(Do("DELETE", "/api/docs/guide/comments/%20%20"), 400, "invalid_comment",
              "storage: invalid comment: comment id is empty");
  ExpectError(Do("DELETE", "/api/docs/a..b/comments/" + b), 400, "invalid_slug");
  // The ID exists, but under "guide"; the search stays within the named document, and b must
  // survive for the deletion below.
  ExpectError(Do("DELETE", "/api/docs/other/comments/" + b), 404, "not_found", "comment not found");

  // An identifier padded with (encoded) blanks still matches.
  EXPECT_EQ(Do("DELETE", "/api/docs/GUIDE/comments/%20" + b + "%20").status(), 204);
  // Removing the last comment leaves a file with an empty array; the file itself stays.
  EXPECT_EQ(root.ReadFile("comments/guide-comments.json"), "[]\n");
}

TEST_F(CommentsEndpoints, DeleteSignedInIsLimitedToOwnTenant) {
  const std::string t1 = Add("guide", "user", "t1");
  const std::string t2 = Add("guide", "user", "t2");
  const std::string none = Add("guide", "user", "");
  // A copy of the file's exact text, to show later that the refused deletions did not rewrite it.
  const std::string before = root.ReadFile("comments/guide-comments.json");

  // Another tenant's comment is answered like a missing one and stays.
  for (const auto& [user, id] : std::vector<std::pair<auth::User, std::string>>{
           {Member("t1"), t2}, {Member("t1"), none}, {Member(""), t1}, {Member("t2", "x", "Admin"), t1}}) {
    SCOPED_TRACE(user.TenantID + " deleting " + id);
    ExpectError(Do("DELETE", "/api/docs/guide/comments/" + id, {}, {}, user), 404, "not_found", "comment not found");
  }
  EXPECT_EQ(root.ReadFile("comments/guide-comments.json"), before);

  // Now each comment is removed by someone entitled to it. The owner belongs to t1 but may delete
  // the comment of t2, since that role has no tenant scope.
  EXPECT_EQ(Do("DELETE", "/api/docs/guide/comments/" + t1, {}, {}, Member("t1")).status(), 204);
  EXPECT_EQ(Do("DELETE", "/api/docs/guide/comments/" + none, {}, {}, Member("")).status(), 204);
  EXPECT_EQ(Do("DELETE", "/api/docs/guide/comments/" + t2, {}, {}, Member("t1", "x", "owner")).status(), 204);
  EXPECT_EQ(root.ReadFile("comments/guide-comments.json"), "[]\n");
}

// A lock file that cannot be opened fails every change with 500 and a logged record, and
// nothing is written without the lock; reads need no lock.
TEST_F(CommentsEndpoints, LockFileThatCannotBeOpened) {
  root.WriteFile("docs/guide.md", "# Guide\n");
  // Done while the lock still works, so that there is stored content which the failing changes
  // could spoil.
  Add("guide", "user");
  const std::string before = root.ReadFile("comments/guide-comments.json");
  // A directory in place of the lock file makes opening it for writing fail, without depending on
  // file permissions.
  std::filesystem::remove(root.path() + "/comments/.pellor-lock");
  std::filesystem::create_directory(root.path() + "/comments/.pellor-lock");
  for (auto [method, target, body] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"POST", "/api/docs/guide/comments", R"({"role":"user","content":"x"})"},
           {"DELETE", "/api/docs/guide/comments/c123", ""},
       }) {
    SCOPED_TRACE(std::string(method) + " " + target);
    // The client gets a general message; the path and the cause appear in the log record checked
    // below.
    ExpectError(Do(method, target, body), 500, "internal_error", "storage operation failed");
  }
  EXPECT_EQ(root.ReadFile("comments/guide-comments.json"), before);
  // The log escapes quotes inside its text, so the expected fragment contains a backslash before
  // each quote.
  EXPECT_TRUE(Logged({"storage failure", "storage: lock \\\"guide\\\": open ", ".pellor-lock: is a directory"}));
  EXPECT_EQ(Do("GET", "/api/docs/guide/comments").status(), 200);
}

TEST_F(CommentsEndpoints, DamagedCommentsFile) {
  root.WriteFile("docs/guide.md", "# Guide\n");
  root.WriteFile("docs/other.md", "# Other\n");
  Add("other", "developer");
  // This is well-formed JSON of the wrong kind, so the failure comes from decoding the list and
  // not from parsing.
  const std::string damaged = "{\"not\": \"an array\"}\n";
  root.WriteFile("comments/guide-comments.json", damaged);

  for (auto [method, target, body] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"GET", "/api/docs/guide/comments", ""},
           {"POST", "/api/docs/guide/comments", R"({"role":"user","content":"x"})"},
           {"DELETE", "/api/docs/guide/comments/c123", ""},
           {"GET", "/api/docs/guide/stats", ""},
       }) {
    SCOPED_TRACE(std::string(method) + " " + target);
    ExpectError(Do(method, target, body), 500, "internal_error", "storage operation failed");
  }
  // The failed post must not replace the unreadable file with a fresh list, which would lose what
  // it holds.
  EXPECT_EQ(root.ReadFile("comments/guide-comments.json"), damaged);
  EXPECT_TRUE(Logged({"storage failure", "decode comments for \\\"guide\\\""}));

  // The totals skip the damaged document but still count it as a document.
  auto rec = Do("GET", "/api/stats");
  ASSERT_EQ(rec.status(), 200);
  auto v = JSON(rec);
  // Two documents but one comment: the figures come solely from "other", whose single comment is
  // by a developer.
  EXPECT_EQ(v.at("docs").as_int64(), 2);
  EXPECT_EQ(v.at("comments").as_int64(), 1);
  EXPECT_EQ(v.at("by_role"), (json::Object{{"developer", 1}}));
}

TEST_F(CommentsEndpoints, DocStats) {
  // An unknown document is no error for statistics; it counts as one without comments.
  auto empty = Do("GET", "/api/docs/no-such-doc/stats");
  ASSERT_EQ(empty.status(), 200);
  auto ev = JSON(empty);
  // Without comments there is no first, last or most active entry, so those members are left out
  // instead of being null.
  EXPECT_EQ(Keys(ev), (std::vector<std::string>{"total", "by_role"}));
  EXPECT_NE(empty.body().find("\"by_role\": {}"), std::string::npos);

  using testing::Input;
  // The comments are appended in the order January, March, February, so the oldest and latest must
  // be found by timestamp; the last one appended is neither.
  ASSERT_TRUE(engine->AppendComment("guide", Input("developer", "a", "", *timefmt::ParseRFC3339("2024-01-01T00:00:00Z"))));
  ASSERT_TRUE(engine->AppendComment("guide", Input("user", "b", "", *timefmt::ParseRFC3339("2024-03-01T00:00:00Z"))));
  ASSERT_TRUE(engine->AppendComment("guide", Input("user", "c", "t1", *timefmt::ParseRFC3339("2024-02-01T00:00:00Z"))));
  // Statistics cover every tenant, also for a signed-in member of one.
  auto rec = Do("GET", "/api/docs/Guide/stats", {}, {}, Member("t2"));
  ASSERT_EQ(rec.status(), 200);
  auto v = JSON(rec);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"total", "by_role", "latest_at", "oldest_at", "most_active"}));
  EXPECT_EQ(v.at("total").as_int64(), 3);
  EXPECT_EQ(v.at("by_role"), (json::Object{{"developer", 1}, {"user", 2}}));
  EXPECT_EQ(v.at("latest_at").as_string(), "2024-03-01T00:00:00Z");
  EXPECT_EQ(v.at("oldest_at").as_string(), "2024-01-01T00:00:00Z");
  // Two comments by users against one by a developer.
  EXPECT_EQ(v.at("most_active").as_string(), "user");

  ExpectError(Do("GET", "/api/docs/a%2Fb/stats"), 400, "invalid_slug");
}

TEST_F(CommentsEndpoints, GlobalStats) {
  auto none = Do("GET", "/api/stats");
  ASSERT_EQ(none.status(), 200);
  EXPECT_EQ(Keys(JSON(none)), (std::vector<std::string>{"by_role", "comments", "docs"}));
  // With no comments the member is still present as an empty object.
  EXPECT_NE(none.body().find("\"by_role\": {}"), std::string::npos) << none.body();

  root.WriteFile("docs/a.md", "# A\n");
  root.WriteFile("docs/b.md", "# B\n");
  Add("a", "user");
  Add("a", "operator", "t1");
  Add("b", "user", "t2");
  Add("orphan", "developer");  // no document: not counted
  // The caller's tenant has no comments at all, yet the totals cover t1, t2 and the comment
  // without a tenant.
  auto v = JSON(Do("GET", "/api/stats", {}, {}, Member("t9")));
  EXPECT_EQ(v.at("docs").as_int64(), 2);
  // Two comments on a and one on b make three; the fourth stored comment is the orphan's.
  EXPECT_EQ(v.at("comments").as_int64(), 3);
  EXPECT_EQ(v.at("by_role"), (json::Object{{"operator", 1}, {"user", 2}}));

  // The orphan's comments are still listed and counted per document.
  EXPECT_EQ(JSON(Do("GET", "/api/docs/orphan/stats")).at("total").as_int64(), 1);
  EXPECT_EQ(JSON(Do("GET", "/api/docs/orphan/comments")).at("count").as_int64(), 1);
}

}  // namespace
}  // namespace pellor::router
