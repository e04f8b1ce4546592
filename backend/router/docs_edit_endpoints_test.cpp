// Saving and deleting documents through the API: paths and failures, who may write, the
// entity tags that keep two editors from overwriting each other, and the setting that
// turns both routes off.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/client/webauth.hpp"
#include "router/endpoints_testing.hpp"

// Configurations are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellor::router {
namespace {

namespace fs = std::filesystem;
using testing::EndpointTest;
using testing::Headers;

// Has to equal the handler's own message word for word. It is the answer to a failed If-Match,
// while a failed If-None-Match names the document instead.
constexpr const char* kChanged =
    "the document changed since it was opened; reload it before saving";

// The id is derived from the role, so "owner" gives "u-owner", which the log checks look for.
// Leaving out the permissions keeps them unset, which is not the same value as an empty list.
auth::User UserWith(std::string role,
                    std::optional<std::vector<std::string>> permissions = std::nullopt) {
  auth::User u;
  // Must come before the next line, which moves the role away.
  u.ID = "u-" + role;
  u.Role = std::move(role);
  u.Permissions = std::move(permissions);
  return u;
}

// Every test starts with one stored document, "guide", of 18 bytes with one comment. Requests go
// through the API, while Doc and Stored look at the disk directly, so a test can tell what was
// answered from what was written.
class DocsEditing : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    root.WriteFile("docs/guide.md", "# Guide\n\nold text\n");
    // Gives the saved answers a comment count of 1 to keep, and creates the comment files that
    // SaveFailures and Delete look for.
    ASSERT_TRUE(engine->AppendComment("guide", testing::Input("user", "a note")));
  }
  std::string Doc(std::string_view slug) {
    return root.path() + "/docs/" + std::string(slug) + ".md";
  }
  std::string Stored(std::string_view slug) {
    return root.ReadFile("docs/" + std::string(slug) + ".md");
  }
  // Asks the API rather than hashing the text, so the tag is the one a client would hold. The
  // target may carry a query.
  std::string TagOf(std::string_view target) { return Do("GET", target).header().Get("ETag"); }
};

TEST_F(DocsEditing, SaveCreatesAndReplaces) {
  // The slug is decoded and normalised from "My Doc" to "my-doc". The content has no heading, so
  // the title, with its outer spaces trimmed, is put in front as one.
  auto created =
      Do("POST", "/api/docs/My%20Doc", R"({"content":"Body only.\n","title":"  My Doc  "})");
  ASSERT_EQ(created.status(), 201) << created.body();
  EXPECT_EQ(created.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(created.header().Get("Cache-Control"), "no-store");
  auto v = JSON(created);
  EXPECT_EQ(Keys(v),
            (std::vector<std::string>{"comments", "content", "modified", "size", "slug", "title"}));
  EXPECT_EQ(v.at("content").as_string(), "# My Doc\n\nBody only.\n");
  EXPECT_EQ(v.at("slug").as_string(), "my-doc");
  EXPECT_EQ(v.at("title").as_string(), "My Doc");
  // Counts the stored bytes with the added heading: 8 for "# My Doc", 2 newlines, 10 for the body
  // text and 1 last newline.
  EXPECT_EQ(v.at("size").as_int64(), 21);
  EXPECT_EQ(v.at("comments").as_int64(), 0);
  EXPECT_EQ(Stored("my-doc"), "# My Doc\n\nBody only.\n");
  // The answer is what getDoc answers for the stored document, tag included.
  auto got = Do("GET", "/api/docs/my-doc?format=json");
  // Saving and reading build their JSON by different code, so comparing whole bodies keeps the two
  // in step, down to spacing, member order and the modified time.
  EXPECT_EQ(got.body(), created.body());
  EXPECT_EQ(got.header().Get("ETag"), created.header().Get("ETag"));

  // The content already opens with a heading, so the title is not used. The document exists, hence
  // 200 and not 201.
  auto replaced =
      Do("POST", "/api/docs/guide", R"({"content":"# Guide\n\nnew text\n","title":"ignored"})");
  ASSERT_EQ(replaced.status(), 200) << replaced.body();
  v = JSON(replaced);
  EXPECT_EQ(v.at("content").as_string(), "# Guide\n\nnew text\n");
  // Replacing the text keeps the comment made in SetUp.
  EXPECT_EQ(v.at("comments").as_int64(), 1);
  EXPECT_EQ(Stored("guide"), "# Guide\n\nnew text\n");
  // A read right after the save must give the new text, not one kept from before.
  EXPECT_EQ(Do("GET", "/api/docs/guide").body(), "# Guide\n\nnew text\n");

  EXPECT_TRUE(Logged(
      {"\"level\":\"INFO\"", "\"msg\":\"document saved\"", "\"slug\":\"my-doc\"", "\"size\":21"}));
  EXPECT_TRUE(Logged({"\"msg\":\"document saved\"", "\"slug\":\"guide\"", "\"size\":18"}));
  // Both saves were made without a user, so the log entry leaves the id out rather than writing an
  // empty one.
  EXPECT_FALSE(Logged({"document saved", "user_id"}));
}

// Each body or slug here must be refused before anything reaches the disk, which the listing after
// the loop confirms.
TEST_F(DocsEditing, SaveFailures) {
  Build({.MaxDocBytes = 64});
  // The JSON around the text takes 14 bytes, 12 before and 2 after, so 50 letters bring the body
  // to exactly 64. The first case adds a single space, and those 65 bytes are refused although the
  // JSON itself is complete.
  const std::string fits = R"({"content":")" + std::string(64 - 14, 'x') + R"("})";
  ASSERT_EQ(fits.size(), 64u);
  // An empty message means that only the status and the code are compared.
  struct Case {
    std::string target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"/api/docs/guide", fits + " ", 413, "payload_too_large", "request body exceeds 64 bytes"},
      {"/api/docs/guide", "", 400, "invalid_body", "expected JSON with content and title: EOF"},
      {"/api/docs/guide", "not json", 400, "invalid_body", ""},
      {"/api/docs/guide", R"({"content":"cut)", 400, "invalid_body",
       "expected JSON with content and title: unexpected EOF"},
      {"/api/docs/guide", "[]", 400, "invalid_body",
       "expected JSON with content and title: json: cannot unmarshal array into value of type "
       "DocInput"},
      {"/api/docs/guide", "null", 400, "invalid_body",
       "expected JSON with content and title: content is required"},
      {"/api/docs/guide", R"({"title":"T"})", 400, "invalid_body",
       "expected JSON with content and title: content is required"},
      {"/api/docs/guide", R"({"content":null})", 400, "invalid_body",
       "expected JSON with content and title: content is required"},
      {"/api/docs/guide", R"({"content":5})", 400, "invalid_body",
       "expected JSON with content and title: json: cannot unmarshal number into field "
       "DocInput.content of type string"},
      {"/api/docs/guide", R"({"content":"x","title":[]})", 400, "invalid_body",
       "expected JSON with content and title: json: cannot unmarshal array into field "
       "DocInput.title of type string"},
      {"/api/docs/a..b", R"({"content":"x"})", 400, "invalid_slug",
       "storage: invalid slug: slug \"a..b\" contains path separators"},
      {"/api/docs/..%2Fcomments%2Fguide-comments", R"({"content":"[]"})", 400, "invalid_slug", ""},
      {"/api/docs/ops%2FDEPLOYMENT", R"({"content":"x"})", 400, "invalid_slug", ""},
      {"/api/docs/%20", R"({"content":"x"})", 400, "invalid_slug", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto rec = Do("POST", c.target, c.body);
    if (c.message.empty()) {
      ExpectError(rec, c.status, c.code);
    } else {
      ExpectError(rec, c.status, c.code, c.message);
    }
  }
  // Nothing was written anywhere: the old document, its comments (whose posting made the
  // lock file), no new file.
  EXPECT_EQ(Stored("guide"), "# Guide\n\nold text\n");
  // One of the refused slugs decodes to a path leading to this very comments file, so its content
  // is checked as well.
  EXPECT_EQ(engine->ListComments("guide")->size(), 1u);
  // Walks the whole data root, directories included, so a stray or half-written file anywhere
  // would show up in the comparison.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    names.push_back(fs::relative(e.path(), root.path()).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"comments", "comments/.pellor-lock",
                                             "comments/guide-comments.json", "docs", "docs/guide.md"}));
  // Exactly at the limit is fine; member names in any letter case, as everywhere.
  EXPECT_EQ(Do("POST", "/api/docs/guide", fits).status(), 200);
  // Runs under the same 64-byte limit, as the server has not been rebuilt since.
  EXPECT_EQ(Do("POST", "/api/docs/guide", R"({"CONTENT":"upper"})").status(), 200);
  // With neither a title nor a heading, the text is stored as it came.
  EXPECT_EQ(Stored("guide"), "upper");
}

TEST_F(DocsEditing, Delete) {
  // Makes sure the comments file is there beforehand, otherwise finding it gone later would prove
  // nothing.
  ASSERT_TRUE(fs::exists(root.path() + "/comments/guide-comments.json"));
  // The capital letter is deliberate: the slug is normalised, so this removes guide.md.
  auto rec = Do("DELETE", "/api/docs/Guide");
  EXPECT_EQ(rec.status(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(fs::exists(Doc("guide")));
  // The comments go together with their document.
  EXPECT_FALSE(fs::exists(root.path() + "/comments/guide-comments.json"));
  // The log has the normalised slug and the size of the removed file, 18 bytes.
  EXPECT_TRUE(Logged(
      {"\"level\":\"INFO\"", "\"msg\":\"document deleted\"", "\"slug\":\"guide\"", "\"size\":18"}));
  ExpectError(Do("GET", "/api/docs/guide"), 404, "not_found");

  // A directory whose name looks like a document's file must be treated as no document at all.
  fs::create_directory(root.path() + "/docs/folder.md");
  // The not-found message repeats the slug as it was requested, "Guide", while the log entry above
  // has the normalised form.
  struct Case {
    std::string target;
    int status;
    std::string code, message;
  } cases[] = {
      {"/api/docs/Guide", 404, "not_found", "storage: not found: doc \"Guide\""},
      {"/api/docs/folder", 404, "not_found", "storage: not found: doc \"folder\""},
      {"/api/docs/a..b", 400, "invalid_slug",
       "storage: invalid slug: slug \"a..b\" contains path separators"},
      {"/api/docs/..%2Fdocs%2Ffolder", 400, "invalid_slug", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do("DELETE", c.target);
    if (c.message.empty()) {
      ExpectError(r, c.status, c.code);
    } else {
      ExpectError(r, c.status, c.code, c.message);
    }
  }
  // Both the plain slug and the one that climbs out of docs and back in point at this directory,
  // and neither may remove it.
  EXPECT_TRUE(fs::is_directory(root.path() + "/docs/folder.md"));
  // The comment routes below the document are untouched by the new route.
  EXPECT_EQ(Do("DELETE", "/api/docs/guide/comments/nope").status(), 404);
}

// Saving and deleting share one rule, so each user tries both. Role and permission names are
// matched with their exact letter case, unlike slugs and JSON member names.
TEST_F(DocsEditing, WhoMayWrite) {
  struct Case {
    std::string name;
    std::optional<auth::User> user;
    int status;  // of the save; the delete answers 204 where the save succeeds
  } cases[] = {
      {"anonymous without sign-in", std::nullopt, 200},
      {"owner", UserWith("owner"), 200},
      {"admin", UserWith("admin"), 200},
      {"console.read", UserWith("member", {{"console.read"}}), 200},
      {"docs:write", UserWith("member", {{"docs.comment", "docs:write"}}), 200},
      {"member", UserWith("member", {{"docs.comment"}}), 403},
      {"Admin in other letter case", UserWith("Admin"), 403},
      {"DOCS:WRITE in other letter case", UserWith("member", {{"DOCS:WRITE"}}), 403},
      {"no role, no permissions", auth::User{}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the document back each round, since a permitted user has just deleted it. Without this
    // the next permitted save would create it and answer 201 instead of 200.
    root.WriteFile("docs/guide.md", "# Guide\n\nold text\n");
    // The case name goes into the JSON unescaped, so it must not contain quotes or backslashes.
    auto save = Do("POST", "/api/docs/guide", R"({"content":"by )" + c.name + R"("})", {}, c.user);
    // Has to follow the save: deleting first would turn the replacement into a creation.
    auto del = Do("DELETE", "/api/docs/guide", {}, {}, c.user);
    if (c.status == 403) {
      ExpectError(save, 403, "forbidden", "document editing requires an administrator");
      ExpectError(del, 403, "forbidden", "document editing requires an administrator");
      // Checked after both requests, so it covers the refused save and the refused delete
      // together.
      EXPECT_EQ(Stored("guide"), "# Guide\n\nold text\n");
    } else {
      EXPECT_EQ(save.status(), c.status) << save.body();
      EXPECT_EQ(del.status(), 204) << del.body();
      EXPECT_FALSE(fs::exists(Doc("guide")));
    }
  }
  EXPECT_TRUE(Logged({"document saved", "\"user_id\":\"u-owner\""}));
  EXPECT_TRUE(Logged({"document deleted", "\"user_id\":\"u-admin\""}));

  // With sign-in configured, a request without a user may not write (the session check lets
  // none through but the sign-in paths; the rule does not rely on that).
  auto ba =
      orvane::client::NewBrowserAuth({.BaseURL = "http://127.0.0.1:9",
                                      .ClientID = "c",
                                      .ClientSecret = "s",
                                      .RedirectURL = "https://docs.example.test/auth/callback"});
  ASSERT_TRUE(ba.has_value()) << ba.error().message();
  // Calls the rule directly from here on. It only looks at whether BrowserAuth is set, so nothing
  // needs to answer at the base URL.
  Config signedIn;
  signedIn.BrowserAuth = *ba;
  http::Request anonymous = http::NewRequest("POST", "/api/docs/guide");
  // The two configurations differ only in BrowserAuth: a request without a user is refused when it
  // is set and allowed when it is not.
  EXPECT_FALSE(mayWriteDocs(signedIn, anonymous));
  EXPECT_TRUE(mayWriteDocs(Config{}, anonymous));
  // Once a request has a user, that user's rights alone decide, so both configurations must give
  // the same answer.
  for (const auto& [user, want] :
       {std::pair{UserWith("owner"), true}, std::pair{UserWith("member"), false},
        std::pair{UserWith("member", {{"docs:write"}}), true}}) {
    SCOPED_TRACE(user.Role);
    http::Request r = http::NewRequest("POST", "/api/docs/guide");
    auth::WithUser(r.context, user);
    EXPECT_EQ(mayWriteDocs(signedIn, r), want);
    EXPECT_EQ(mayWriteDocs(Config{}, r), want);
  }
}

TEST_F(DocsEditing, EntityTags) {
  const std::string raw = TagOf("/api/docs/guide");
  // The digest has 32 bytes, which makes 64 hex digits, and the two quotes bring it to 66. A weak
  // tag would be longer by its W/ prefix.
  ASSERT_EQ(raw.size(), 66u) << raw;  // a quoted SHA-256 in hex: strong
  EXPECT_EQ(raw.front(), '"');
  EXPECT_EQ(raw.back(), '"');
  EXPECT_EQ(raw, docETag("# Guide\n\nold text\n"));
  // The JSON form carries the tag of the stored text, not of the JSON bytes, so a client that
  // loaded JSON can send it back in If-Match.
  EXPECT_EQ(TagOf("/api/docs/guide?format=json"), raw);
  EXPECT_EQ(TagOf("/api/docs/GUIDE"), raw);
  EXPECT_EQ(Do("HEAD", "/api/docs/guide").header().Get("ETag"), raw);
  EXPECT_EQ(Do("HEAD", "/api/docs/guide?format=json").header().Get("ETag"), raw);
  // A failed read must not hand out a tag that a later save could be made conditional on.
  EXPECT_FALSE(Do("GET", "/api/docs/nope").header().Has("ETag"));

  // The tag follows the bytes, not the time: the same text gives the same tag.
  root.WriteFile("docs/guide.md", "# Guide\n\nchanged\n");
  const std::string changed = TagOf("/api/docs/guide");
  EXPECT_NE(changed, raw);
  root.WriteFile("docs/guide.md", "# Guide\n\nold text\n");
  EXPECT_EQ(TagOf("/api/docs/guide"), raw);
  // The length is hashed too, so a lone zero byte is not mistaken for the end of an empty text.
  EXPECT_NE(docETag(""), docETag(std::string(1, '\0')));
}

// Each case sends the same body against the same starting files, so the headers and the slug alone
// decide the result.
TEST_F(DocsEditing, ConditionalSaves) {
  // Stays valid for all cases, because each round writes back the same bytes and the tag depends
  // on nothing else.
  const std::string old = TagOf("/api/docs/guide");
  // Well formed, but the tag of a text that is never stored in this test.
  const std::string stale = docETag("# Guide\n\nwhat someone else saw\n");
  const std::string body = R"({"content":"# Guide\n\nmine\n"})";
  // Headers may repeat a name: the handler joins the values with a comma, so two If-Match lines
  // act like one list. If-Match compares strongly, so W/ before the current tag fails to match and
  // the save is refused. If-None-Match compares weakly, so the same W/ form does match, and there
  // the match is what refuses the save.
  struct Case {
    std::string name, slug;
    Headers headers;
    int status;
    std::string message;  // of the 412
  } cases[] = {
      {"If-Match with the current tag", "guide", {{"If-Match", old}}, 200, ""},
      {"If-Match with a stale tag", "guide", {{"If-Match", stale}}, 412, kChanged},
      {"If-Match listing the current tag", "guide", {{"If-Match", stale + ", " + old}}, 200, ""},
      {"If-Match over two lines", "guide", {{"If-Match", stale}, {"If-Match", old}}, 200, ""},
      {"If-Match with the weak form of the tag",
       "guide",
       {{"If-Match", "W/" + old}},
       412,
       kChanged},
      {"If-Match that is no tag", "guide", {{"If-Match", "nonsense"}}, 412, kChanged},
      {"If-Match *", "guide", {{"If-Match", "*"}}, 200, ""},
      {"If-Match * without a document", "new-doc", {{"If-Match", "*"}}, 412, kChanged},
      {"If-Match after the document went", "new-doc", {{"If-Match", old}}, 412, kChanged},
      {"If-None-Match * without a document", "new-doc", {{"If-None-Match", "*"}}, 201, ""},
      {"If-None-Match * on a document",
       "guide",
       {{"If-None-Match", "*"}},
       412,
       "document \"guide\" already exists"},
      {"If-None-Match with the current tag",
       "guide",
       {{"If-None-Match", "W/" + old}},
       412,
       "document \"guide\" already exists"},
      {"If-None-Match with another tag", "guide", {{"If-None-Match", stale}}, 200, ""},
      {"both, both hold", "guide", {{"If-Match", old}, {"If-None-Match", stale}}, 200, ""},
      {"no condition", "guide", {}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.WriteFile("docs/guide.md", "# Guide\n\nold text\n");
    // Clears what the creating case leaves behind. Removing a file that does not exist is no error
    // here.
    fs::remove(Doc("new-doc"));
    auto rec = Do("POST", "/api/docs/" + c.slug, body, c.headers);
    if (c.status == 412) {
      ExpectError(rec, 412, "conflict", c.message);
      // A refused save does not reveal the current tag, so the client has to load the document
      // again to get it.
      EXPECT_FALSE(rec.header().Has("ETag"));
      EXPECT_EQ(Stored("guide"), "# Guide\n\nold text\n");
      EXPECT_FALSE(fs::exists(Doc("new-doc")));
    } else {
      EXPECT_EQ(rec.status(), c.status) << rec.body();
      // Looks at the slug of the case, as one of the accepted saves creates new-doc and the others
      // replace guide.
      EXPECT_EQ(Stored(c.slug), "# Guide\n\nmine\n");
      // The answer already carries the tag of the new text, so the next conditional save needs no
      // extra read.
      EXPECT_EQ(rec.header().Get("ETag"), docETag("# Guide\n\nmine\n"));
    }
  }
}

TEST_F(DocsEditing, TwoEditorsOfOneDocument) {
  // Both open the document; the first saves with the tag it loaded and gets a new one, the
  // second is refused until it reloads, and the first can save again with its new tag.
  const std::string loaded = TagOf("/api/docs/guide?format=json");
  auto first = Do("POST", "/api/docs/guide", R"({"content":"first"})", {{"If-Match", loaded}});
  ASSERT_EQ(first.status(), 200);
  const std::string firstTag = first.header().Get("ETag");
  // Sends the same tag that worked a moment ago. It no longer fits, because the stored text is now
  // "first".
  ExpectError(Do("POST", "/api/docs/guide", R"({"content":"second"})", {{"If-Match", loaded}}), 412,
              "conflict", kChanged);
  EXPECT_EQ(Stored("guide"), "first");
  EXPECT_EQ(Do("POST", "/api/docs/guide", R"({"content":"first again"})", {{"If-Match", firstTag}})
                .status(),
            200);
  // The first editor has saved twice by now, so only a fresh read gives a tag that matches "first
  // again".
  const std::string reloaded = TagOf("/api/docs/guide?format=json");
  EXPECT_EQ(
      Do("POST", "/api/docs/guide", R"({"content":"second"})", {{"If-Match", reloaded}}).status(),
      200);
  EXPECT_EQ(Stored("guide"), "second");
}

// With editing off, the two writing routes must look as if they did not exist, while everything
// else on the same paths goes on working.
TEST_F(DocsEditing, OffMeansNoSuchRoutes) {
  Build({.DocEditing = false});
  // The answer is 404 with the unknown endpoint message, not 403, even though GET on this path is
  // served.
  ExpectError(Do("POST", "/api/docs/guide", R"({"content":"x"})"), 404, "not_found",
              "unknown endpoint /api/docs/guide");
  ExpectError(Do("DELETE", "/api/docs/guide"), 404, "not_found",
              "unknown endpoint /api/docs/guide");
  // Confirms that the refused requests also left the file alone.
  EXPECT_EQ(Stored("guide"), "# Guide\n\nold text\n");
  // Reading and the comment routes stay.
  auto got = Do("GET", "/api/docs/guide");
  EXPECT_EQ(got.status(), 200);
  // The tag belongs to reading, so it is sent even when no save could use it.
  EXPECT_TRUE(got.header().Has("ETag"));
  EXPECT_EQ(Do("POST", "/api/docs/guide/comments", R"({"role":"user","content":"still"})").status(),
            201);
}

}  // namespace
}  // namespace pellor::router
