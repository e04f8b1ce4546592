// The history routes: a document's revisions page by page, one revision as Markdown or JSON,
// diffs, restoring a revision under the rules of a save, the deleted documents, the save's
// summary and author, and the setting that turns it all off.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/client/webauth.hpp"
#include "platform/ratelimit/ratelimit.hpp"
#include "router/endpoints_testing.hpp"
#include "storage/history.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellor::router {
namespace {

namespace fs = std::filesystem;
using testing::EndpointTest;
using testing::Headers;

// Each test starts with guide.md already on disk when the router is built, so the oldest revision
// of "guide" is an import rather than a save, and ids() ends with it.
class HistoryRoutes : public EndpointTest {
 protected:
  void SetUp() override {
    root.WriteFile("docs/guide.md", "# Guide\n\nfirst\n");
    // Set before Build, where it takes effect; a test that changes it has to build again.
    withHistory = true;
    Build({.DocEditing = true});
  }
  // The revisions' ids of the slug, newest first.
  std::vector<std::string> ids(std::string_view slug) {
    // 200 is the largest limit the route takes, so a history of up to 200 revisions comes back in
    // one page.
    auto rec = Do("GET", "/api/docs/" + std::string(slug) + "/history?limit=200");
    // EXPECT, since ASSERT needs a function that returns void; an answer that is no JSON object
    // then yields an empty list.
    EXPECT_EQ(rec.status(), 200) << rec.body();
    std::vector<std::string> out;
    auto v = JSON(rec);
    if (!v.is_object()) return out;
    for (const auto& r : v.at("revisions").as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  }
  // Posts `body` as it stands, so it must already be JSON, and returns the answer's ETag. Both 200
  // and 201 pass because the same route overwrites and creates.
  std::string save(std::string_view slug, std::string_view body,
                   const std::optional<auth::User>& user = {}) {
    auto rec = Do("POST", "/api/docs/" + std::string(slug), std::string(body), {}, user);
    EXPECT_TRUE(rec.status() == 200 || rec.status() == 201) << rec.body();
    return rec.header().Get("ETag");
  }
};

// The display name is what the history shows as the author; for a user without one the id stands
// in, as "u-x" does in the paging test.
auth::User Ada() {
  auth::User u;
  u.ID = "u-ada";
  u.Email = "ada@example.com";
  u.DisplayName = "Ada Lovelace";
  u.Role = "admin";
  return u;
}

TEST_F(HistoryRoutes, ListPagesThroughRevisions) {
  // In the raw string \n stays two characters, which the JSON parser turns into a line break. The
  // summary comes back as "Second words": the outer spaces are trimmed and the break inside
  // becomes one space.
  save("guide", R"({"content":"# Guide\n\nsecond\n","summary":"  Second\nwords  "})", Ada());
  auth::User noName;
  noName.ID = "u-x";
  noName.Role = "owner";
  save("guide", R"({"content":"# Guide\n\nthird\n"})", noName);
  // Asked for as "Guide" and answered as "guide": the route folds the slug's case.
  auto rec = Do("GET", "/api/docs/Guide/history");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  auto v = JSON(rec);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"slug", "revisions", "next"}));
  EXPECT_EQ(v.at("slug").as_string(), "guide");
  EXPECT_TRUE(v.at("next").is_null());
  const auto& revs = v.at("revisions").as_array();
  ASSERT_EQ(revs.size(), 3u);
  EXPECT_EQ(Keys(revs[0]), (std::vector<std::string>{"id", "time", "author", "kind", "size",
                                                     "summary", "removed"}));
  // Newest first. Sizes are the bytes of the content: the heading and blank line take 9, so
  // "third\n" makes 15 and "second\n" 16. The import has no user behind it and reads "anonymous".
  struct Want {
    std::string kind, author, summary;
    std::int64_t size;
  } want[] = {{"save", "u-x", "", 15},
              {"save", "Ada Lovelace", "Second words", 16},
              {"import", "anonymous", "", 15}};
  for (std::size_t i = 0; i < revs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(revs[i].at("kind").as_string(), want[i].kind);
    EXPECT_EQ(revs[i].at("author").as_string(), want[i].author);
    EXPECT_EQ(revs[i].at("summary").as_string(), want[i].summary);
    EXPECT_EQ(revs[i].at("size").as_int64(), want[i].size);
    EXPECT_FALSE(revs[i].at("removed").as_bool());
    EXPECT_TRUE(std::string(revs[i].at("time").as_string()).ends_with("Z"));
  }
  // Two at a time: "next" continues where the page ended.
  auto first = JSON(Do("GET", "/api/docs/guide/history?limit=2"));
  ASSERT_EQ(first.at("revisions").as_array().size(), 2u);
  const std::string next(first.at("next").as_string());
  // The cursor is the id of the last revision on the page, and `before` excludes it: page one
  // holds entries 0 and 1, page two starts at entry 2, the import.
  EXPECT_EQ(next, revs[1].at("id").as_string());
  auto second = JSON(Do("GET", "/api/docs/guide/history?limit=2&before=" + next));
  ASSERT_EQ(second.at("revisions").as_array().size(), 1u);
  EXPECT_EQ(second.at("revisions").as_array()[0].at("kind").as_string(), "import");
  EXPECT_TRUE(second.at("next").is_null());

  // Forty hexadecimal digits, so it passes as an id and fails at the lookup: 404, where the
  // malformed "abc" gives 400.
  const std::string missing(40, 'a');
  struct Case {
    std::string target;
    int status;
    std::string code, message;
  } cases[] = {
      {"/api/docs/guide/history?limit=0", 400, "invalid_query",
       "limit \"0\" is not a whole number from 1 to 200"},
      {"/api/docs/guide/history?limit=201", 400, "invalid_query",
       "limit \"201\" is not a whole number from 1 to 200"},
      {"/api/docs/guide/history?limit=two", 400, "invalid_query", ""},
      {"/api/docs/guide/history?before=abc", 400, "invalid_revision",
       "storage: invalid revision: \"abc\" is not 40 hexadecimal digits"},
      {"/api/docs/guide/history?before=" + missing, 404, "not_found",
       "storage: not found: revision \"" + missing + "\" of doc \"guide\""},
      {"/api/docs/never/history", 404, "not_found", "storage: not found: history of doc \"never\""},
      {"/api/docs/a..b/history", 400, "invalid_slug", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do("GET", c.target);
    if (c.message.empty()) {
      ExpectError(r, c.status, c.code);
    } else {
      ExpectError(r, c.status, c.code, c.message);
    }
  }
  // A summary past 200 characters refuses the save.
  const std::string longSummary(201, 's');
  ExpectError(
      Do("POST", "/api/docs/guide", R"({"content":"x","summary":")" + longSummary + R"("})"), 400,
      "invalid_body", "expected JSON with content and title: summary exceeds 200 characters");
  ExpectError(Do("POST", "/api/docs/guide", R"({"content":"x","summary":5})"), 400, "invalid_body");
  // Still the three from before: neither refused save left a revision.
  EXPECT_EQ(ids("guide").size(), 3u);
}

TEST_F(HistoryRoutes, RevisionAndDiff) {
  save("guide", R"({"content":"# Guide\n\nsecond\n"})");
  // all[0] is the save with "second", all[1] the import with "first".
  const auto all = ids("guide");
  ASSERT_EQ(all.size(), 2u);
  auto md = Do("GET", "/api/docs/guide/history/" + all[1]);
  ASSERT_EQ(md.status(), 200);
  EXPECT_EQ(md.header().Get("Content-Type"), "text/markdown; charset=utf-8");
  // The tag is derived from the content alone, so an old revision has the tag the document had
  // when it held this text.
  EXPECT_EQ(md.header().Get("ETag"), docETag("# Guide\n\nfirst\n"));
  EXPECT_EQ(md.body(), "# Guide\n\nfirst\n");
  auto head = Do("HEAD", "/api/docs/guide/history/" + all[1]);
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.header().Get("ETag"), md.header().Get("ETag"));
  // JSON can be asked for in two ways, tried one at a time: without headers the query carries
  // format=json, and with the Accept header the query is left out.
  for (const Headers& h : {Headers{}, Headers{{"Accept", "application/json"}}}) {
    auto js =
        Do("GET", "/api/docs/guide/history/" + all[0] + (h.empty() ? "?format=json" : ""), {}, h);
    ASSERT_EQ(js.status(), 200) << js.body();
    auto v = JSON(js);
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"comments", "content", "modified", "revision",
                                                 "size", "slug", "title"}));
    EXPECT_EQ(v.at("content").as_string(), "# Guide\n\nsecond\n");
    EXPECT_EQ(v.at("title").as_string(), "Guide");
    EXPECT_EQ(v.at("size").as_int64(), 16);
    EXPECT_EQ(v.at("revision").at("id").as_string(), all[0]);
    EXPECT_EQ(v.at("revision").at("kind").as_string(), "save");
    EXPECT_EQ(v.at("modified"), v.at("revision").at("time"));
  }
  // Without `to` the named revision is the new side and the one before it the old, so the change
  // it made reads -first +second.
  auto diff = Do("GET", "/api/docs/guide/history/" + all[0] + "/diff");
  ASSERT_EQ(diff.status(), 200);
  EXPECT_EQ(diff.header().Get("Content-Type"), "text/x-diff; charset=utf-8");
  EXPECT_NE(diff.body().find("--- a/docs/guide.md\n+++ b/docs/guide.md\n"), std::string::npos)
      << diff.body();
  EXPECT_NE(diff.body().find("-first\n+second\n"), std::string::npos) << diff.body();
  // With `to` the named revision becomes the old side and `to` the new one, which turns the same
  // pair round.
  auto back = Do("GET", "/api/docs/guide/history/" + all[0] + "/diff?to=" + all[1]);
  EXPECT_NE(back.body().find("-second\n+first\n"), std::string::npos) << back.body();
  EXPECT_EQ(Do("GET", "/api/docs/guide/history/" + all[0] + "/diff?to=" + all[0]).body(), "");

  const std::string missing(40, 'b');
  // Malformed ids give 400 and unknown ones 404, in the path and in `to` alike. The third row uses
  // a real id under another slug: a revision is found only through its own document.
  struct Case {
    std::string target;
    int status;
    std::string code;
  } cases[] = {
      {"/api/docs/guide/history/xyz", 400, "invalid_revision"},
      {"/api/docs/guide/history/" + missing, 404, "not_found"},
      {"/api/docs/other/history/" + all[0], 404, "not_found"},
      {"/api/docs/guide/history/" + missing + "/diff", 404, "not_found"},
      {"/api/docs/guide/history/" + all[0] + "/diff?to=nope", 400, "invalid_revision"},
      {"/api/docs/guide/history/" + all[0] + "/diff?to=" + missing, 404, "not_found"},
      {"/api/docs/a..b/history/" + all[0], 400, "invalid_slug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ExpectError(Do("GET", c.target), c.status, c.code);
  }
}

TEST_F(HistoryRoutes, DeleteAndRestore) {
  // The comment is there to outlive the document: the restored copy must still count it.
  ASSERT_EQ(Do("POST", "/api/docs/guide/comments", R"({"role":"user","content":"kept"})").status(),
            201);
  // Ada deletes, so that the listing has a name to show as the author of the deletion.
  ASSERT_EQ(Do("DELETE", "/api/docs/guide", {}, {}, Ada()).status(), 204);
  auto gone = JSON(Do("GET", "/api/history/deleted"));
  EXPECT_EQ(Keys(gone), (std::vector<std::string>{"count", "deleted"}));
  ASSERT_EQ(gone.at("count").as_int64(), 1);
  const auto& d = gone.at("deleted").as_array()[0];
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"slug", "title", "time", "author", "kind",
                                               "revision", "size"}));
  EXPECT_EQ(d.at("slug").as_string(), "guide");
  EXPECT_EQ(d.at("title").as_string(), "Guide");
  EXPECT_EQ(d.at("author").as_string(), "Ada Lovelace");
  EXPECT_EQ(d.at("kind").as_string(), "delete");
  EXPECT_EQ(d.at("size").as_int64(), 15);
  const std::string revision(d.at("revision").as_string());
  // The history of a deleted document stays readable.
  auto hist = JSON(Do("GET", "/api/docs/guide/history"));
  EXPECT_TRUE(hist.at("revisions").as_array()[0].at("removed").as_bool());

  auto restored = Do("POST", "/api/docs/guide/restore",
                     R"({"revision":")" + revision + R"(","summary":"oops"})");
  ASSERT_EQ(restored.status(), 201) << restored.body();
  EXPECT_EQ(restored.header().Get("ETag"), docETag("# Guide\n\nfirst\n"));
  auto v = JSON(restored);
  EXPECT_EQ(Keys(v),
            (std::vector<std::string>{"comments", "content", "modified", "size", "slug", "title"}));
  EXPECT_EQ(v.at("content").as_string(), "# Guide\n\nfirst\n");
  EXPECT_EQ(v.at("comments").as_int64(), 1);
  EXPECT_EQ(Do("GET", "/api/docs/guide").body(), "# Guide\n\nfirst\n");
  EXPECT_EQ(JSON(Do("GET", "/api/history/deleted")).at("count").as_int64(), 0);
  EXPECT_TRUE(Logged({"\"msg\":\"document restored\"", "\"slug\":\"guide\"",
                      "\"revision\":\"" + revision + "\""}));
  // Plain auto makes a copy, which is needed: the parsed answer is a temporary that is gone after
  // this line.
  auto latest = JSON(Do("GET", "/api/docs/guide/history?limit=1")).at("revisions").as_array()[0];
  // The restore is recorded as a revision of its own, newest in the list and with the summary that
  // was sent.
  EXPECT_EQ(latest.at("kind").as_string(), "restore");
  EXPECT_EQ(latest.at("summary").as_string(), "oops");

  // Over a present document: 200, with the conditions of a save.
  const auto all = ids("guide");
  // The oldest revision, the import. Its text is what the document already holds here, and
  // restoring it is still accepted with 200.
  const std::string imported = all.back();
  const std::string tag = Do("GET", "/api/docs/guide").header().Get("ETag");
  const std::string body = R"({"revision":")" + imported + R"("})";
  // This request, the next and the one that passes share a body, so the conditional headers alone
  // decide the outcome.
  ExpectError(Do("POST", "/api/docs/guide/restore", body, {{"If-Match", docETag("stale")}}), 412,
              "conflict", "the document changed since it was opened; reload it before saving");
  ExpectError(Do("POST", "/api/docs/guide/restore", body, {{"If-None-Match", "*"}}), 412,
              "conflict", "document \"guide\" already exists");
  auto again = Do("POST", "/api/docs/guide/restore", body, {{"If-Match", tag}});
  EXPECT_EQ(again.status(), 200) << again.body();

  const std::string missing(40, 'c');
  // For "never" the id is a real one of "guide", so the refusal comes from the slug having no
  // history. The last row exceeds the limit on the body itself and gives 413, while a summary of
  // 201 characters is read and refused with 400.
  struct Case {
    std::string target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"/api/docs/guide/restore", "", 400, "invalid_body", "expected JSON with revision: EOF"},
      {"/api/docs/guide/restore", "[]", 400, "invalid_body",
       "expected JSON with revision: json: cannot unmarshal array into value of type RestoreInput"},
      {"/api/docs/guide/restore", "{}", 400, "invalid_body",
       "expected JSON with revision: revision is required"},
      {"/api/docs/guide/restore", R"({"revision":7})", 400, "invalid_body", ""},
      {"/api/docs/guide/restore",
       R"({"revision":")" + imported + R"(","summary":")" + std::string(201, 'x') + R"("})", 400,
       "invalid_body", "expected JSON with revision: summary exceeds 200 characters"},
      {"/api/docs/guide/restore", R"({"revision":"abc"})", 400, "invalid_revision", ""},
      {"/api/docs/guide/restore", R"({"revision":")" + missing + R"("})", 404, "not_found", ""},
      {"/api/docs/never/restore", body, 404, "not_found",
       "storage: not found: history of doc \"never\""},
      {"/api/docs/a..b/restore", body, 400, "invalid_slug", ""},
      {"/api/docs/guide/restore", R"({"revision":")" + std::string(70000, 'x') + R"("})", 413,
       "payload_too_large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = Do("POST", c.target, c.body);
    if (c.message.empty()) {
      ExpectError(r, c.status, c.code);
    } else {
      ExpectError(r, c.status, c.code, c.message);
    }
  }
  // A restore needs the rights of a save, so a signed-in member is refused even with a valid body.
  auth::User member;
  member.ID = "u-m";
  member.Role = "member";
  ExpectError(Do("POST", "/api/docs/guide/restore", body, {}, member), 403, "forbidden",
              "document editing requires an administrator");
  // The failed restore of "never" must not have created its file.
  EXPECT_FALSE(fs::exists(root.path() + "/docs/never.md"));
}

TEST_F(HistoryRoutes, RestoreTakesTheSavesRateLimit) {
  // A bucket of one token that refills at two an hour, one in 1800 s: the first restore spends it
  // and the second finds it empty, with no refill in the time a test takes.
  Build({.DocEditing = true, .SaveRate = *ratelimit::ParseRate("2/h,burst=1")});
  const std::string body = R"({"revision":")" + ids("guide")[0] + R"("})";
  EXPECT_EQ(Do("POST", "/api/docs/guide/restore", body).status(), 200);
  auto refused = Do("POST", "/api/docs/guide/restore", body);
  ExpectError(refused, 429, "rate_limited");
  EXPECT_NE(refused.header().Get("Retry-After"), "");
}

TEST_F(HistoryRoutes, OffOrWithoutEditing) {
  // Taken while the history is still on, since the list that supplies it is one of the routes
  // switched off below.
  const std::string id = ids("guide")[0];
  // Editing off: the restore is gone, the reads stay.
  Build({.DocEditing = false});
  // The message "unknown endpoint" tells an absent route from a document or revision that was not
  // found, as both are 404.
  ExpectError(Do("POST", "/api/docs/guide/restore", R"({"revision":")" + id + R"("})"), 404,
              "not_found", "unknown endpoint /api/docs/guide/restore");
  EXPECT_EQ(Do("GET", "/api/docs/guide/history").status(), 200);
  EXPECT_EQ(Do("GET", "/api/history/deleted").status(), 200);
  // History off: none of the routes, and nothing is written.
  withHistory = false;
  Build({.DocEditing = true});
  // The document and the id are real, so the 404 comes from the absence of the route.
  for (const std::string& target : std::vector<std::string>{
           "/api/docs/guide/history", "/api/docs/guide/history/" + id,
           "/api/docs/guide/history/" + id + "/diff", "/api/history/deleted"}) {
    SCOPED_TRACE(target);
    ExpectError(Do("GET", target), 404, "not_found", "unknown endpoint " + target);
  }
  ExpectError(Do("POST", "/api/docs/guide/restore", R"({"revision":")" + id + R"("})"), 404,
              "not_found", "unknown endpoint /api/docs/guide/restore");
  // The branch file names the newest commit, so a recorded revision would change it. Comparing it
  // before and after a successful save shows that nothing was recorded.
  const std::string branch = root.ReadFile("history.git/refs/heads/main");
  EXPECT_EQ(
      Do("POST", "/api/docs/guide", R"({"content":"unrecorded","summary":"ignored"})").status(),
      200);
  EXPECT_EQ(root.ReadFile("history.git/refs/heads/main"), branch);
}

}  // namespace
}  // namespace pellor::router
