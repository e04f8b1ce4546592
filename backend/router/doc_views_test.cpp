// GET /api/docs/{slug}?audience=...: one audience's view of a document, on the segment vectors
// the web client's tests share (testdata/segments.json), in both forms.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "router/endpoints_testing.hpp"
#include "storage/segments.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

// Documents are written straight into the data root, so these tests need neither the save route
// nor its permission check, and the stored bytes are exactly those given.
class AudienceViews : public EndpointTest {
 protected:
  // The slug becomes the file name unchanged, so pass it in its final form. A second call with the
  // same slug replaces the text.
  void Save(std::string_view slug, std::string_view markdown) {
    root.WriteFile("docs/" + std::string(slug) + ".md", markdown);
  }
};

TEST_F(AudienceViews, SharedVectors) {
  std::ifstream in(std::string(PELLOR_SOURCE_DIR) + "/testdata/segments.json");
  std::ostringstream text;
  text << in.rdbuf();
  auto vectors = json::Parse(text.str());
  // Ends the test when the text did not parse, because the loop below dereferences the result.
  ASSERT_TRUE(vectors.has_value());
  int checked = 0;
  for (const auto& v : vectors->at("audienceMarkdown").as_array()) {
    const auto& o = v.as_object();
    if (!o.at("audience").is_string()) continue;
    const std::string audience(o.at("audience").as_string());
    // The vectors may hold other audience values, which this endpoint does not render as a view.
    // Skipped ones do not count as checked.
    if (audience != "user" && audience != "operator" && audience != "developer") continue;
    const std::string markdown(o.at("markdown").as_string());
    const std::string view(o.at("view").as_string());
    SCOPED_TRACE(audience + " of " + markdown);
    Save("vector", markdown);
    auto raw = Do("GET", "/api/docs/vector?audience=" + audience);
    ASSERT_EQ(raw.status(), 200) << raw.body();
    EXPECT_EQ(raw.header().Get("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(raw.body(), view);
    // The tag is hashed from the view, not from the stored file, so it changes with the audience
    // whenever the views differ.
    EXPECT_EQ(raw.header().Get("ETag"), docETag(view));
    auto js = Do("GET", "/api/docs/vector?format=json&audience=" + audience);
    ASSERT_EQ(js.status(), 200) << js.body();
    auto body = JSON(js);
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"audience", "comments", "content", "modified", "size", "slug", "title"}));
    EXPECT_EQ(body.at("audience").as_string(), audience);
    EXPECT_EQ(body.at("content").as_string(), view);
    EXPECT_EQ(body.at("size").as_int64(), static_cast<std::int64_t>(markdown.size()));  // the file's
    ++checked;
  }
  // Without a minimum, a vectors file whose entries were all skipped would let the test pass with
  // nothing compared.
  EXPECT_GE(checked, 4);
}

TEST_F(AudienceViews, Parameter) {
  // One section for users, one shared (FAQ) and one for operators. The user view puts the shared
  // FAQ before "For Users" although the file has them the other way round, and a view drops the
  // file's last newline.
  const std::string guide = "# Guide\n\nIntro.\n\n## For Users\nU.\n\n## FAQ\nF.\n\n## Deployment\nD.\n";
  Save("guide", guide);
  struct Case {
    std::string_view query;
    int status;
    std::string_view body;  // the Markdown answered, or the error's code
  };
  // The bodies are string views, so the one taken from guide relies on that string outliving the
  // array.
  const Case kCases[] = {
      {"", 200, guide},
      {"?audience=", 200, guide},  // empty: as without it
      {"?audience=operator", 200, "# Guide\n\nIntro.\n\n## FAQ\nF.\n\n## Deployment\nD."},
      {"?audience=%20Operator%20", 200, "# Guide\n\nIntro.\n\n## FAQ\nF.\n\n## Deployment\nD."},
      {"?audience=user", 200, "# Guide\n\nIntro.\n\n## FAQ\nF.\n\n## For Users\nU."},
      {"?audience=developer", 200, "# Guide\n\nIntro.\n\n## FAQ\nF."},
      {"?audience=admin", 400, "invalid_audience"},
      {"?audience=common", 400, "invalid_audience"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    auto rec = Do("GET", "/api/docs/guide" + std::string(c.query));
    if (c.status != 200) {
      ExpectError(rec, c.status, c.body);
      continue;
    }
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), c.body);
  }
  ExpectError(Do("GET", "/api/docs/guide?audience=admin"), 400, "invalid_audience",
              "invalid audience \"admin\" (want user, operator or developer)");
  // The parameter is checked before the document is looked for.
  ExpectError(Do("GET", "/api/docs/missing?audience=nobody"), 400, "invalid_audience");
  // A valid audience passes the parameter check, so the same missing slug now gets as far as the
  // lookup.
  ExpectError(Do("GET", "/api/docs/missing?audience=user"), 404, "not_found");
  // Without the parameter the JSON form has no audience member.
  EXPECT_EQ(Keys(JSON(Do("GET", "/api/docs/guide?format=json"))),
            (std::vector<std::string>{"comments", "content", "modified", "size", "slug", "title"}));
  // The guide has no section for developers, so their view is the intro and the FAQ, and HEAD must
  // carry that view's tag.
  auto head = Do("HEAD", "/api/docs/guide?audience=developer");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.header().Get("ETag"), docETag("# Guide\n\nIntro.\n\n## FAQ\nF."));
}

}  // namespace
}  // namespace pellor::router
