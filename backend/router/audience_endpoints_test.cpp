// The audience features of the API: coverage in the listing, per-audience statistics,
// searching the content, and the Atom feed of comments.
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/testutil/testutil.hpp"
#include "router/endpoints_testing.hpp"
#include "search/index.hpp"

namespace pellor::router {
namespace {

using namespace std::chrono_literals;
using testing::EndpointTest;

// Sends requests through the fixture's Do and checks the status, headers and bodies that come
// back, with documents written under root and comments appended straight to engine. The text below
// gives guide.md one section for each audience value: Internals carries a marker for developers,
// the other three have none. The expected counts, section numbers and search hits follow from it,
// so a changed heading or word here shifts them. The search tests pass an index to Build before
// they ask; the feed tests check both the schema and the texts picked out by pattern.
constexpr std::string_view kGuide =
    "# Service Guide\n\nIntro.\n\n"
    "## For Users\nOpen the dashboard.\n\n"
    "## Deployment\nDeploying needs systemd.\n\n"
    "## Internals <!-- pellor:developer -->\nThe endpoint returns JSON.\n\n"
    "## Troubleshooting\nRestart the dashboard.\n";

// Both documents exist before each test body runs. guide.md covers every audience, while
// ops-only.md has a single operator section and so supplies the zero counts.
class AudienceEndpoints : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    root.WriteFile("docs/guide.md", std::string(kGuide));
    root.WriteFile("docs/ops-only.md", "# Ops\n\n## Backup\nNightly.\n");
  }

  // Minute 0 is 2023-11-14T22:13:20Z, so at(5) is 22:18:20 and at(100) is 23:53:20 on the same
  // day. Fixed instants let the tests compare timestamps as literal strings.
  timefmt::Instant at(int minute) { return timefmt::Instant{1'700'000'000 + minute * 60, 0, 0}; }

  // The feed as the xmllint command line validates it against the Atom schema; "" when valid.
  std::string schemaErrors(const std::string& body) {
    const std::string file = root.path() + "/feed.xml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before xmllint opens it. Each call overwrites the same file.
    std::ofstream(file, std::ios::binary) << body;
    // libxml2-utils (scripts/bootstrap) installs it there.
    auto p = testutil::Process::Start("/usr/bin/xmllint", {"--noout", "--relaxng", PELLOR_SOURCE_DIR "/testdata/atom.rng", file});
    const auto status = p.Wait(30s);
    // A failure never yields an empty string, even when xmllint printed nothing, because the
    // status is appended. Status -1 stands for a Wait that gave none.
    return status == 0 ? "" : p.Stderr() + " (status " + std::to_string(status.value_or(-1)) + ")";
  }

  // Collects the first capture group of each match, in the order of the text. The pattern needs a
  // capturing group, so grouping for other purposes has to be written as (?:...) or (?s:...). No
  // match gives an empty vector.
  static std::vector<std::string> all(const std::string& body, const char* pattern) {
    std::vector<std::string> out;
    // FindAndConsume moves this view past each match, which is what ends the loop. It points into
    // body and copies nothing.
    re2::StringPiece in(body);
    std::string m;
    const RE2 re(pattern);
    while (RE2::FindAndConsume(&in, re, &m)) out.push_back(m);
    return out;
  }
};

TEST_F(AudienceEndpoints, ListingCountsSectionsOnlyWhenAsked) {
  auto plain = JSON(Do("GET", "/api/docs?counts=1"));
  for (const auto& d : plain.at("docs").as_array()) {
    // Keys are compared as an ordered list, so this pins the order of the members as well as the
    // absence of "audiences".
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"slug", "title", "size", "comments", "modified"}));
  }
  // Both "1" and "true" switch the counts on, with or without comment counts, and a filtered
  // listing carries them too.
  for (const char* target : {"/api/docs?counts=1&audiences=1", "/api/docs?audiences=true", "/api/docs?q=ops&audiences=1"}) {
    SCOPED_TRACE(target);
    auto rec = Do("GET", target);
    auto v = JSON(rec);
    // However it is kept, the text is what the JSON writer writes.
    EXPECT_EQ(json::Encode(v).value(), rec.body());
    for (const auto& d : v.at("docs").as_array()) {
      EXPECT_EQ(Keys(d).back(), "audiences");
      const auto& a = d.at("audiences");
      EXPECT_EQ(Keys(a), (std::vector<std::string>{"user", "operator", "developer", "common"}));
      if (d.at("slug") == "guide") {
        EXPECT_EQ(a.at("user").as_int64(), 1);
        EXPECT_EQ(a.at("operator").as_int64(), 1);
        EXPECT_EQ(a.at("developer").as_int64(), 1);
        // Only Troubleshooting is common here: the introduction under the title is not counted as
        // a section.
        EXPECT_EQ(a.at("common").as_int64(), 1);
      } else {
        EXPECT_EQ(a.at("operator").as_int64(), 1);
        // An audience without sections is present with 0 rather than left out.
        EXPECT_EQ(a.at("user").as_int64(), 0);
      }
    }
  }
  // A value other than the accepted ones leaves the counts off; the listing itself is still
  // answered.
  auto no = JSON(Do("GET", "/api/docs?audiences=yes"));
  EXPECT_FALSE(no.at("docs").as_array()[0].as_object().contains("audiences"));
}

TEST_F(AudienceEndpoints, StatisticsOfOneAudience) {
  // The user comments lie on both sides of the operator ones in time, so a filter that failed to
  // apply would change the total and also the latest instant.
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("user", "a", "", at(1))));
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("operator", "b", "", at(2))));
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("operator", "c", "", at(5))));
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("user", "d", "", at(9))));

  auto all = JSON(Do("GET", "/api/docs/guide/stats"));
  EXPECT_EQ(all.at("total").as_int64(), 4);
  // The value is sent with blanks around it and a capital letter, and still selects the operator
  // comments.
  auto ops = Do("GET", "/api/docs/guide/stats?audience=%20Operator%20");
  ASSERT_EQ(ops.status(), 200) << ops.body();
  auto v = JSON(ops);
  EXPECT_EQ(v.at("total").as_int64(), 2);
  EXPECT_EQ(Keys(v.at("by_role")), std::vector<std::string>{"operator"});
  // This is at(5), the later operator comment. Without the filter it would be at(9), 22:22:20.
  EXPECT_EQ(v.at("latest_at").as_string(), "2023-11-14T22:18:20Z");
  EXPECT_EQ(v.at("most_active").as_string(), "operator");
  auto dev = JSON(Do("GET", "/api/docs/guide/stats?audience=developer"));
  EXPECT_EQ(dev.at("total").as_int64(), 0);
  // With no comments left after filtering there is no latest instant, and the member is missing
  // rather than null.
  EXPECT_FALSE(dev.as_object().contains("latest_at"));

  ExpectError(Do("GET", "/api/docs/guide/stats?audience=admin"), 400, "invalid_audience",
              "invalid audience \"admin\" (want user, operator or developer)");
  // The audience is valid here, so docStats gets past that check and the error comes from the
  // store refusing the slug.
  ExpectError(Do("GET", "/api/docs/a..b/stats?audience=user"), 400, "invalid_slug");
}

TEST_F(AudienceEndpoints, SearchAnswersSectionsBestFirst) {
  search::Options options;
  options.tempDir = root.path();
  // The index is shared between the test and the config, because the test calls Refresh on it
  // later.
  auto index = std::shared_ptr<search::Index>(search::Index::Open(engine, options));
  Config cfg;
  cfg.Search = index;
  Build(cfg);
  auto rec = Do("GET", "/api/search?q=dashboard&audience=user");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  auto v = JSON(rec);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"audience", "count", "query", "results"}));
  EXPECT_EQ(v.at("audience").as_string(), "user");
  EXPECT_EQ(v.at("count").as_int64(), 2);
  const auto& first = v.at("results").as_array()[0];
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"slug", "title", "heading", "audience", "section", "snippet", "score"}));
  // A set is used because the two hits may rank either way; only which sections match is fixed.
  std::set<std::string> headings;
  for (const auto& h : v.at("results").as_array()) headings.insert(std::string(h.at("heading").as_string()));
  EXPECT_EQ(headings, (std::set<std::string>{"For Users", "Troubleshooting"}));

  // An operator does not get "For Users", which also mentions the dashboard, but does get the
  // common section. Its number is 4, as Troubleshooting is the fourth "##" heading.
  auto ops = JSON(Do("GET", "/api/search?q=dashboard&audience=operator"));
  ASSERT_EQ(ops.at("count").as_int64(), 1);
  EXPECT_EQ(ops.at("results").as_array()[0].at("audience").as_string(), "common");
  EXPECT_EQ(ops.at("results").as_array()[0].at("section").as_int64(), 4);

  // The echoed query is trimmed, and "deployed" finds "Deploying" because words match by their
  // stem. The mark surrounds the word as the document has it, not as it was asked for.
  auto any = JSON(Do("GET", "/api/search?q=%20deployed%20"));
  EXPECT_EQ(any.at("query").as_string(), "deployed");
  EXPECT_EQ(any.at("audience").as_string(), "");
  ASSERT_EQ(any.at("count").as_int64(), 1);
  EXPECT_NE(any.at("results").as_array()[0].at("snippet").as_string().find("<mark>Deploying</mark>"), std::string::npos);

  // A document written on disk is found once the index has looked at docs/ (as it does on
  // its own within a second).
  root.WriteFile("docs/new.md", "# New\n\n## Operations\nThe zeppelin lands.\n");
  // An explicit Refresh spares the test from waiting for the index to look by itself.
  ASSERT_TRUE(index->Refresh().has_value());
  EXPECT_EQ(JSON(Do("GET", "/api/search?q=zeppelin&audience=operator")).at("count").as_int64(), 1);
  EXPECT_EQ(JSON(Do("GET", "/api/search?q=")).at("count").as_int64(), 0);
  // Two sections match without the limit, so count is the number of results returned, not of all
  // matches.
  EXPECT_EQ(JSON(Do("GET", "/api/search?q=dashboard&limit=1")).at("count").as_int64(), 1);

  ExpectError(Do("GET", "/api/search?q=x&audience=guest"), 400, "invalid_audience");
  // The accepted range is 1 to 50: 0 and 51 are its nearest neighbours outside, the others a word
  // and a negative number.
  for (const char* limit : {"0", "51", "ten", "-1"}) {
    SCOPED_TRACE(limit);
    ExpectError(Do("GET", std::string("/api/search?q=x&limit=") + limit), 400, "invalid_query");
  }
  ExpectError(Do("GET", "/api/search?q=" + std::string(501, 'a')), 400, "invalid_query");
}

// An index that cannot be written: every search answers 503 at once, and the log has one
// record of why, not one for each search.
TEST_F(AudienceEndpoints, SearchWithoutAnIndexIsUnavailable) {
  search::Options options;
  // This directory is never created, which is what keeps the index from being written.
  options.tempDir = root.path() + "/missing";
  options.logger = std::make_shared<log::Logger>(log::Level::Debug, log::Format::Json,
                                                 [this](std::string_view line) {
                                                   // The lock guards logLines, since the logger may be
                                                   // called from a thread other than the test's.
                                                   std::lock_guard lock(logMu);
                                                   logLines.emplace_back(line);
                                                 });
  auto index = std::shared_ptr<search::Index>(search::Index::Open(engine, options));
  // The index has already failed once before the first request, so the searches below must not add
  // further records of it.
  ASSERT_FALSE(index->Refresh().has_value());
  Config cfg;
  cfg.Search = index;
  Build(cfg);
  for (int i = 0; i < 3; ++i) {
    auto rec = Do("GET", "/api/search?q=dashboard");
    ExpectError(rec, 503, "search_unavailable",
                "search: unavailable: the index cannot be written; the server's log says why");
    EXPECT_EQ(rec.header().Get("Retry-After"), "1");
  }
  // The parameters are checked before the index is asked, so a bad limit is a 400 even while
  // search is unavailable.
  ExpectError(Do("GET", "/api/search?q=x&limit=0"), 400, "invalid_query");
  int why = 0;
  for (const auto& line : Logs()) {
    // Counts error records other than those with the message "http", which belong to the requests
    // themselves. The comparison adds 0 or 1 for each line.
    why += line.find("\"level\":\"ERROR\"") != std::string::npos &&
           line.find("\"msg\":\"http\"") == std::string::npos;
  }
  EXPECT_EQ(why, 1);
  EXPECT_TRUE(Logged({"\"msg\":\"search index unavailable\"", options.tempDir}));
  EXPECT_FALSE(Logged({"storage failure"}));
  // Everything else goes on.
  EXPECT_EQ(Do("GET", "/api/docs/guide").status(), 200);
}

TEST_F(AudienceEndpoints, SearchAndTheWholeStoreReadsLeaveTheIOThreads) {
  // No index is set: the choice depends on the request's path and query, not on whether search
  // could answer.
  Config cfg;
  EXPECT_TRUE(RunsLong(cfg, http::NewRequest("GET", "/api/search?q=x")));
  EXPECT_FALSE(RunsHeavy(cfg, http::NewRequest("GET", "/api/search?q=x")));
  for (const char* target : {"/api/feed.atom?slug=guide", "/api/docs?audiences=1"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(RunsLong(cfg, http::NewRequest("GET", target)));
    EXPECT_TRUE(RunsHeavy(cfg, http::NewRequest("GET", target)));
  }
  // The parameter's value decides, not its presence: "0" leaves the listing off the long path.
  EXPECT_FALSE(RunsLong(cfg, http::NewRequest("GET", "/api/docs?audiences=0")));
}

TEST_F(AudienceEndpoints, FeedIsValidAtomOfTheNewestComments) {
  // 55 comments over two documents and all three audiences, one of them hostile.
  for (int i = 0; i < 55; ++i) {
    const char* roles[] = {"user", "operator", "developer"};
    // The periods 2 and 3 together run through all six pairs of document and role.
    ASSERT_TRUE(engine->AppendComment(i % 2 ? "guide" : "ops-only", testing::Input(roles[i % 3], "note " + std::to_string(i), "", at(i))));
  }
  // The bytes cover three cases: \x01 is not allowed in XML, \x7f is allowed and stays, and \xff
  // is not valid UTF-8. The minute 100 makes this comment the newest, so it must survive the cut
  // to 50 entries.
  auto hostile = testing::Input("operator", "]]> <script>alert(1)</script> & \"quoted\" \x01\x7f \xff end", "", at(100));
  hostile.Author = "<b>Mallory</b> & co";
  ASSERT_TRUE(engine->AppendComment("guide", hostile));

  auto rec = Do("GET", "/api/feed.atom");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/atom+xml; charset=utf-8");
  const std::string body = rec.body();
  EXPECT_EQ(schemaErrors(body), "");

  const auto ids = all(body, "<entry>\\s*<id>([^<]*)</id>");
  // 56 comments exist; the feed keeps the hostile one and notes 54 down to 6.
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "ids repeat";
  const auto updated = all(body, "<entry>(?s:.*?)<updated>([^<]*)</updated>");
  ASSERT_EQ(updated.size(), 50u);
  EXPECT_EQ(updated.front(), "2023-11-14T23:53:20Z");  // the hostile one, newest
  // Read from the back, the times must ascend. Comparing them as text works because they share one
  // format and zone.
  EXPECT_TRUE(std::is_sorted(updated.rbegin(), updated.rend()));  // newest first (all in Z)
  // The lazy match stops at the first updated element after the feed tag, so the feed's own time
  // must equal that of its newest entry.
  EXPECT_EQ(all(body, "<feed[^>]*>(?s:.*?)<updated>([^<]*)</updated>").front(), updated.front());

  // Hostile text is character data, never markup; what XML cannot carry becomes U+FFFD.
  EXPECT_NE(body.find("<content type=\"text\">]]&gt; &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quoted&quot; "
                      "\xEF\xBF\xBD\x7f \xEF\xBF\xBD end</content>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<name>&lt;b&gt;Mallory&lt;/b&gt; &amp; co</name>"), std::string::npos);
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("<link rel=\"alternate\" type=\"text/html\" href=\"/docs/guide?audience=operator\"/>"),
            std::string::npos);
  // The title uses the document's heading, not its slug.
  EXPECT_NE(body.find("<title>Operator feedback on Service Guide</title>"), std::string::npos);
}

TEST_F(AudienceEndpoints, FeedFilters) {
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("user", "u1", "", at(1))));
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("developer", "d1", "", at(2))));
  ASSERT_TRUE(engine->AppendComment("ops-only", testing::Input("developer", "d2", "", at(3))));
  // Contents are compared in order, so each case checks the sorting along with the filter.
  struct Case {
    const char* target;
    std::vector<std::string> contents;  // newest first
    const char* title;
  };
  const Case kCases[] = {
      {"/api/feed.atom", {"d2", "d1", "u1"}, "Feedback on every document"},
      {"/api/feed.atom?slug=guide", {"d1", "u1"}, "Feedback on Service Guide"},
      {"/api/feed.atom?audience=developer", {"d2", "d1"}, "Feedback from developers on every document"},
      {"/api/feed.atom?slug=Guide&audience=USER", {"u1"}, "Feedback from users on Service Guide"},
      {"/api/feed.atom?slug=no-such-doc", {}, "Feedback on No Such Doc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto rec = Do("GET", c.target);
    ASSERT_EQ(rec.status(), 200) << rec.body();
    EXPECT_EQ(all(rec.body(), "<content type=\"text\">([^<]*)</content>"), c.contents);
    // Anchoring on the feed tag and its id keeps the entries' titles out of the result.
    EXPECT_EQ(all(rec.body(), "<feed[^>]*>\\s*<id>[^<]*</id>\\s*<title>([^<]*)</title>"), std::vector<std::string>{c.title});
    EXPECT_EQ(schemaErrors(rec.body()), "");
  }
  // The user view is the reader's address without a query.
  EXPECT_NE(Do("GET", "/api/feed.atom?slug=guide&audience=user").body().find("href=\"/docs/guide\"/>"), std::string::npos);
  // A feed without comments has no newest instant, yet Atom requires the element, so it carries
  // the epoch.
  EXPECT_NE(Do("GET", "/api/feed.atom?slug=no-such-doc").body().find("<updated>1970-01-01T00:00:00Z</updated>"),
            std::string::npos);
  ExpectError(Do("GET", "/api/feed.atom?audience=admin"), 400, "invalid_audience");
  ExpectError(Do("GET", "/api/feed.atom?slug=a..b"), 400, "invalid_slug");
}

TEST_F(AudienceEndpoints, FeedShowsASignedInUserOnlyTheOwnTenant) {
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("user", "mine", "t1", at(1))));
  ASSERT_TRUE(engine->AppendComment("guide", testing::Input("user", "theirs", "t2", at(2))));
  auth::User user;
  user.ID = "u";
  user.TenantID = "t1";
  // The admin belongs to the same tenant as the user, so the role alone accounts for the wider
  // view.
  auth::User admin = user;
  admin.Role = "admin";
  auto contents = [&](const char* target, const auth::User& who) {
    return all(Do("GET", target, {}, {}, who).body(), "<content type=\"text\">([^<]*)</content>");
  };
  // Asked for in turns, each reader gets the text of their own scope.
  for (int round = 0; round < 2; ++round) {
    // The second round repeats requests already answered for both readers, so an answer reused
    // across scopes would show up as a wrong list.
    SCOPED_TRACE(round);
    EXPECT_EQ(contents("/api/feed.atom", admin), (std::vector<std::string>{"theirs", "mine"}));
    EXPECT_EQ(contents("/api/feed.atom", user), std::vector<std::string>{"mine"});
    EXPECT_EQ(contents("/api/feed.atom?slug=guide", admin),
              (std::vector<std::string>{"theirs", "mine"}));
    EXPECT_EQ(contents("/api/feed.atom?slug=guide", user), std::vector<std::string>{"mine"});
  }
  // A new comment shows at once in the feeds it belongs to.
  ASSERT_TRUE(engine->AppendComment("ops-only", testing::Input("user", "also mine", "t1", at(3))));
  EXPECT_EQ(contents("/api/feed.atom", user), (std::vector<std::string>{"also mine", "mine"}));
  EXPECT_EQ(contents("/api/feed.atom?slug=guide", user), std::vector<std::string>{"mine"});
}

}  // namespace
}  // namespace pellor::router
