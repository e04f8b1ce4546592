/*
 * Sends requests through the whole router to a store on a temporary data root and checks what
 * comes back from listing and reading documents: status, headers, body and, for failures, the log.
 * A separate test calls wantsJSON directly on requests it builds itself. The fixture writes a few
 * files with fixed modification times and two comments, and the expected orders, titles, sizes and
 * counts in the tests follow from those, so a change to it reaches many of them. Some tests add or
 * replace files of their own before they send requests.
 */
#include <string>
#include <vector>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;
using testing::Headers;

// Sets a file's modification time to `sec` seconds after the epoch.
void SetMtime(const std::string& path, long sec) {
  // The first entry is the access time, the second the modification time; both are set. ASSERT_EQ
  // leaves just this helper when it fails, so the calling test goes on.
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

std::vector<std::string> Slugs(const json::Value& list) {
  std::vector<std::string> out;
  // Keeps the order of the answer, so comparing the result also checks how the list is sorted.
  for (const auto& d : list.at("docs").as_array()) out.emplace_back(d.at("slug").as_string());
  return out;
}

TEST(WantsJSONTest, FormatThenAccept) {
  struct Case {
    const char* target;
    const char* accept;  // nullptr: no header
    bool want;
  };
  const Case kCases[] = {
      {"/api/docs/readme", nullptr, false},
      {"/api/docs/readme", "*/*", false},
      {"/api/docs/readme?format=json", nullptr, true},
      {"/api/docs/readme?format=JSON", nullptr, true},
      {"/api/docs/readme?format=%20json%20", nullptr, true},
      {"/api/docs/readme?format=json&format=md", nullptr, true},
      {"/api/docs/readme?format=md&format=json", nullptr, false},  // the first value decides
      {"/api/docs/readme?format=md", "application/json", true},   // md does not force Markdown
      {"/api/docs/readme", "application/json", true},
      {"/api/docs/readme", "text/html, application/json;q=0.9", true},
      {"/api/docs/readme", "application/json, text/markdown", false},
      {"/api/docs/readme", "Application/JSON", false},
      {"/api/docs/readme?format=json", "text/markdown", true},
  };
  // Each case builds a bare request and goes straight to wantsJSON, so no store or router takes
  // part. A null accept leaves the header out altogether.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " Accept: " + (c.accept ? c.accept : "(none)"));
    http::Request r = http::NewRequest("GET", c.target);
    if (c.accept) r.header.Set("Accept", c.accept);
    EXPECT_EQ(wantsJSON(r), c.want);
  }
}

class DocsEndpoints : public EndpointTest {
 protected:
  void SetUp() override {
    // Has to run first: it builds the store and the router that the comments below need.
    EndpointTest::SetUp();
    root.WriteFile("docs/guide.md", "# Getting Started Guide\n\nHello.\n");
    // Without a heading the title is made from the slug: ListEntryShape expects "Release Notes".
    root.WriteFile("docs/release-notes.md", "no heading here\n");
    root.WriteFile("docs/my-doc.md", "# My Doc\n\nbody\n");
    // Must stay out of every list: the expected slugs in List do not have it, and GetErrors
    // expects 404 for it.
    root.WriteFile("docs/README.md", "# not a document\n");
    // The times lie 100 seconds apart so that the newest-first order is certain: guide,
    // release-notes, my-doc. Files written one after another could otherwise share a time.
    SetMtime(root.path() + "/docs/guide.md", 1'700'000'300);
    SetMtime(root.path() + "/docs/release-notes.md", 1'700'000'200);
    SetMtime(root.path() + "/docs/my-doc.md", 1'700'000'100);
    // Two comments on one document, so that a list with counts differs visibly from one without:
    // {2, 0, 0} against {0, 0, 0}.
    ASSERT_TRUE(engine->AppendComment("guide", testing::Input("user", "one")));
    ASSERT_TRUE(engine->AppendComment("guide", testing::Input("developer", "two")));
  }
};

TEST_F(DocsEndpoints, List) {
  struct Case {
    const char* target;
    std::vector<std::string> slugs;
    std::vector<int> comments;
    const char* query;
  };
  // Newest first, as set by the fixture's modification times.
  const std::vector<std::string> all = {"guide", "release-notes", "my-doc"};
  // "q=+" decodes to a space, which is trimmed to an empty query and so lists everything.
  // "counts=TRUE" and "counts=yes" are not accepted spellings, so the query is applied there;
  // "counts=1" returns the full list and merely echoes it.
  const Case kCases[] = {
      {"/api/docs", all, {0, 0, 0}, ""},
      {"/api/docs?q=%20Guide%20", {"guide"}, {0}, "Guide"},
      {"/api/docs?q=notes", {"release-notes"}, {0}, "notes"},
      {"/api/docs?q=+", all, {0, 0, 0}, ""},
      {"/api/docs?counts=1&q=guide", all, {2, 0, 0}, "guide"},
      {"/api/docs?counts=true", all, {2, 0, 0}, ""},
      {"/api/docs?counts=TRUE&q=guide", {"guide"}, {0}, "guide"},
      {"/api/docs?counts=yes&q=notes", {"release-notes"}, {0}, "notes"},
      {"/api/docs?q=nothing-matches", {}, {}, "nothing-matches"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto rec = Do("GET", c.target);
    ASSERT_EQ(rec.status(), 200) << rec.body();
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    auto v = JSON(rec);
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"count", "data_root", "docs", "query"}));
    EXPECT_EQ(v.at("count").as_int64(), static_cast<std::int64_t>(c.slugs.size()));
    EXPECT_EQ(v.at("data_root").as_string(), engine->Root());
    EXPECT_EQ(v.at("query").as_string(), c.query);
    EXPECT_EQ(Slugs(v), c.slugs);
    // Without counts the numbers are 0 even for guide, which has two comments; the cases rely on
    // that.
    std::vector<int> comments;
    for (const auto& d : v.at("docs").as_array()) comments.push_back(static_cast<int>(d.at("comments").as_int64()));
    EXPECT_EQ(comments, c.comments);
  }
}

TEST_F(DocsEndpoints, ListEntryShape) {
  auto v = JSON(Do("GET", "/api/docs"));
  const auto& first = v.at("docs").at(0);
  // Entries of the list have their own member order, not the alphabetical one of a single
  // document, and Keys compares in the order written.
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"slug", "title", "size", "comments", "modified"}));
  EXPECT_EQ(first.at("title").as_string(), "Getting Started Guide");
  // 1,700,000,300 seconds after the epoch. 1,700,000,000 is 22:13:20 on that day, and 300 seconds
  // more give 22:18:20.
  EXPECT_EQ(first.at("modified").as_string(), "2023-11-14T22:18:20Z");
  EXPECT_EQ(v.at("docs").at(1).at("title").as_string(), "Release Notes");
}

TEST_F(DocsEndpoints, ListEmptyAndUnreadable) {
  testutil::TempDir empty;
  // The fixture's store already has documents, so the empty case needs a data root, store and
  // router of its own.
  auto eng = storage::New(empty.path());
  ASSERT_TRUE(eng);
  Config cfg;
  cfg.Engine = *eng;
  cfg.Logger = testing::QuietLogger();
  auto h = NewWithConfig(cfg);
  ASSERT_TRUE(h);
  http::ResponseRecorder rec;
  auto req = http::NewRequest("GET", "/api/docs?counts=1");
  (*h)(rec, req);
  EXPECT_EQ(rec.status(), 200);
  // Looks at the raw text because parsing would hide the layout: an empty list has to be written
  // as "[]" on one line.
  EXPECT_NE(rec.body().find("\"docs\": []"), std::string::npos) << rec.body();
  EXPECT_NE(rec.body().find("\"count\": 0"), std::string::npos) << rec.body();

  // A documents "directory" that is a file cannot be listed: a failure of no kind.
  std::filesystem::remove_all(root.path() + "/docs");
  root.WriteFile("docs", "not a directory");
  for (const char* target : {"/api/docs", "/api/docs?counts=1"}) {
    SCOPED_TRACE(target);
    // The client gets a general message; the operation that failed appears in the log, which is
    // checked after the loop.
    ExpectError(Do("GET", target), 500, "internal_error", "storage operation failed");
  }
  EXPECT_TRUE(Logged({"storage failure", "storage: list docs"}));
}

TEST_F(DocsEndpoints, GetMarkdown) {
  for (const char* accept : {"", "*/*", "text/markdown", "application/json, text/markdown"}) {
    SCOPED_TRACE(accept);
    Headers h;
    // The empty string stands for a request without an Accept header, not for one with an empty
    // value.
    if (*accept) h.emplace_back("Accept", accept);
    // "My%20Doc" has to reach the file my-doc.md, so this also covers turning the path into a
    // slug.
    auto rec = Do("GET", "/api/docs/My%20Doc", {}, h);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    EXPECT_EQ(rec.body(), "# My Doc\n\nbody\n");
  }
}

TEST_F(DocsEndpoints, GetJSON) {
  // The second target varies the case of the slug and both the case and the spacing of the format;
  // the answer must be the same, with the slug in its stored form.
  for (const char* target : {"/api/docs/guide?format=json", "/api/docs/GUIDE?format=%20Json"}) {
    SCOPED_TRACE(target);
    auto rec = Do("GET", target);
    ASSERT_EQ(rec.status(), 200) << rec.body();
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
    auto v = JSON(rec);
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"comments", "content", "modified", "size", "slug", "title"}));
    EXPECT_EQ(v.at("comments").as_int64(), 2);
    EXPECT_EQ(v.at("content").as_string(), "# Getting Started Guide\n\nHello.\n");
    EXPECT_EQ(v.at("modified").as_string(), "2023-11-14T22:18:20Z");
    EXPECT_EQ(v.at("size").as_int64(), 32);
    EXPECT_EQ(v.at("slug").as_string(), "guide");
    EXPECT_EQ(v.at("title").as_string(), "Getting Started Guide");
  }
}

TEST_F(DocsEndpoints, GetErrors) {
  struct Case {
    const char* target;
    int status;
    const char* code;
    const char* message;
  };
  // The messages quote the slug as the request spelled it ("No Such Doc"), not the stored form.
  // "%2F" is decoded after routing, so "a%2Fb" reaches the slug check as one path value. A null
  // message leaves the text unchecked.
  const Case kCases[] = {
      {"/api/docs/nope", 404, "not_found", "storage: not found: doc \"nope\""},
      {"/api/docs/nope?format=json", 404, "not_found", "storage: not found: doc \"nope\""},
      {"/api/docs/No%20Such%20Doc", 404, "not_found", "storage: not found: doc \"No Such Doc\""},
      {"/api/docs/a..b", 400, "invalid_slug", "storage: invalid slug: slug \"a..b\" contains path separators"},
      {"/api/docs/a%2Fb", 400, "invalid_slug", nullptr},
      {"/api/docs/..%2Fcomments%2Fguide-comments.json", 400, "invalid_slug", nullptr},
      {"/api/docs/README", 404, "not_found", nullptr},  // the slug is readme, the file README.md
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto rec = Do("GET", c.target);
    if (c.message) {
      ExpectError(rec, c.status, c.code, c.message);
    } else {
      ExpectError(rec, c.status, c.code);
    }
  }
}

TEST_F(DocsEndpoints, HeadMatchesGet) {
  // Covers Markdown, JSON and an error. Status and the two headers are compared, the bodies are
  // not.
  for (const char* target : {"/api/docs/guide", "/api/docs/guide?format=json", "/api/docs/nope"}) {
    SCOPED_TRACE(target);
    auto get = Do("GET", target);
    auto head = Do("HEAD", target);
    EXPECT_EQ(head.status(), get.status());
    EXPECT_EQ(head.header().Get("Content-Type"), get.header().Get("Content-Type"));
    EXPECT_EQ(head.header().Get("Cache-Control"), get.header().Get("Cache-Control"));
  }
}

// A directory or FIFO named like a document is none: missing to every method, never listed,
// and left in place.
TEST_F(DocsEndpoints, DirectoryOrFifoNamedLikeADocument) {
  std::filesystem::create_directory(root.path() + "/docs/folder.md");
  // Opening a FIFO for reading normally waits until someone opens it for writing, so a store that
  // opened it plainly would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((root.path() + "/docs/pipe.md").c_str(), 0644), 0);
  for (std::string slug : {"folder", "pipe"}) {
    for (auto [method, target] : {std::pair{"GET", ""},
                                  {"GET", "?format=json"},
                                  {"HEAD", ""},
                                  {"POST", ""},
                                  {"DELETE", ""}}) {
      SCOPED_TRACE(std::string(method) + " " + slug + target);
      // The body matters for POST alone. It is a valid save, so the 404 comes from the store and
      // not from the decoding.
      auto rec = Do(method, "/api/docs/" + slug + target, R"({"content":"# Replaced\n"})");
      EXPECT_EQ(rec.status(), 404) << rec.body();
      // An answer to HEAD has no body, so there is no error envelope to parse.
      if (std::string_view(method) != "HEAD") {
        ExpectError(rec, 404, "not_found", "storage: not found: doc \"" + slug + "\"");
      }
    }
  }
  const auto list = JSON(Do("GET", "/api/docs"));
  for (const auto& d : list.at("docs").as_array()) {
    EXPECT_NE(d.at("slug").as_string(), "folder");
    EXPECT_NE(d.at("slug").as_string(), "pipe");
  }
  EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/docs/folder.md"));
  EXPECT_TRUE(std::filesystem::is_fifo(root.path() + "/docs/pipe.md"));
}

TEST_F(DocsEndpoints, LargeDocumentServedWhole) {
  // The line holds "<", "&" and ">", characters that JSON writers may escape, so the JSON form
  // also shows that the text survives encoding at this size.
  std::string big = "# Big\n";
  while (big.size() < 6 * 1024 * 1024) big += "0123456789abcdef<&>\n";
  root.WriteFile("docs/big.md", big);
  auto md = Do("GET", "/api/docs/big");
  EXPECT_EQ(md.status(), 200);
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both texts of about 6 MiB on a
  // failure.
  EXPECT_TRUE(md.body() == big);
  auto js = JSON(Do("GET", "/api/docs/big?format=json"));
  EXPECT_TRUE(js.at("content").as_string() == big);
  EXPECT_EQ(js.at("size").as_int64(), static_cast<std::int64_t>(big.size()));
}

// A writer whose body writes fail, as when the client has gone away.
class BrokenWriter : public http::ResponseRecorder {
 public:
  // getDoc sends Markdown through WriteShared or WriteFileRange, so the test below depends on
  // those reaching this override.
  http::WriteResult Write(std::string_view) override {
    return {0, errors::Error("write tcp 127.0.0.1:8080: broken pipe")};
  }
};

TEST_F(DocsEndpoints, FailedMarkdownWriteIsLogged) {
  BrokenWriter w;
  auto req = http::NewRequest("GET", "/api/docs/My%20Doc");
  handler(w, req);
  // Still 200, as the status goes out before the body and cannot be taken back when the write
  // fails.
  EXPECT_EQ(w.status(), 200);
  // The slug in the log is the one from the path, "My Doc", not the stored "my-doc".
  EXPECT_TRUE(Logged({"\"level\":\"ERROR\"", "write markdown response", "broken pipe", "\"slug\":\"My Doc\""}));
}

}  // namespace
}  // namespace pellor::router
