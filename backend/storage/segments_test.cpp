/*
 * Checks how documents are split by audience, partly against JSON vectors and partly against
 * literal cases. The vector tests share one parsed object and convert its strings through str,
 * which turns null into empty text. The literal cases cover what is easiest to see in place: the
 * order and trimming of parts, broken UTF-8, and the counts for each kind of section.
 */
#include "storage/segments.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

// The shared segment vectors, also read by the web client's tests (segments.test.ts): the
// server and the browser must split every document alike.
const json::Object& vectors() {
  // Parsed once, on first use. The lambda returns the object by value, so it outlives the
  // temporary parse result it is taken from.
  static const json::Object v = [] {
    std::string text = testing::ReadFile(PELLOR_SOURCE_DIR "/testdata/segments.json");
    EXPECT_FALSE(text.empty()) << "testdata/segments.json missing";
    return json::Parse(text).value().as_object();
  }();
  return v;
}

std::string str(const json::Value& v) { return v.is_null() ? std::string() : std::string(v.as_string()); }

TEST(ClassifyHeading, Vectors) {
  for (const auto& c : vectors().at("classifyHeading").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(str(o.at("heading")));
    auto got = ClassifyHeading(str(o.at("heading")));
    // A null audience stands for nullopt, the result when neither marker nor keyword matches; only
    // SplitSections turns that into "common".
    if (o.at("audience").is_null()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, str(o.at("audience")));
    }
  }
}

TEST(ParseSegments, Vectors) {
  for (const auto& c : vectors().at("parseSegments").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(str(o.at("name")));
    const Segments got = ParseSegments(str(o.at("markdown")));
    const auto& want = o.at("segments").as_object();
    EXPECT_EQ(got.intro, str(want.at("intro")));
    EXPECT_EQ(got.common, str(want.at("common")));
    EXPECT_EQ(got.user, str(want.at("user")));
    EXPECT_EQ(got.operator_, str(want.at("operator")));
    EXPECT_EQ(got.developer, str(want.at("developer")));
    std::vector<OutlineEntry> order;
    for (const auto& e : want.at("order").as_array()) {
      order.push_back({str(e.at("heading")), ""});
      const std::string role = str(e.at("role"));
      // OutlineEntry::role is a view, and the string holding the JSON role dies with this
      // iteration, so the entry takes its view from the matching literal. A role outside the four
      // stays "" and fails the comparison below.
      for (std::string_view r : {"user", "operator", "developer", "common"}) {
        if (r == role) order.back().role = r;
      }
    }
    EXPECT_EQ(got.order, order);
  }
}

TEST(AudienceMarkdown, Vectors) {
  for (const auto& c : vectors().at("audienceMarkdown").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(o.at("audience").is_null() ? "(null)" : str(o.at("audience")));
    // A null audience arrives as "", which is no audience, so the expected view is the whole
    // markdown unchanged.
    EXPECT_EQ(AudienceMarkdown(str(o.at("markdown")), str(o.at("audience"))), str(o.at("view")));
  }
}

// The last heading holds the operator keyword "Deploy" but its marker says developer, and the
// marker wins. It also follows "F." directly: a section needs no blank line before it.
TEST(SplitSections, PartsInDocumentOrder) {
  const auto parts = SplitSections("# Guide\n\nIntro.\n\n## For Users\nU.\n\n## FAQ\nF.\n## Deploy <!-- pellor:developer -->\nD.\n");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_FALSE(parts[0].has_heading);
  EXPECT_EQ(parts[0].text, "# Guide\n\nIntro.");
  EXPECT_EQ(parts[0].audience, kCommon);
  EXPECT_EQ(parts[1].heading, "For Users");
  EXPECT_EQ(parts[1].audience, "user");
  EXPECT_EQ(parts[1].text, "## For Users\nU.");
  EXPECT_EQ(parts[2].audience, kCommon);
  EXPECT_EQ(parts[3].heading, "Deploy <!-- pellor:developer -->");
  EXPECT_EQ(parts[3].audience, "developer");
}

TEST(SplitSections, BytesThatAreNotUTF8) {
  // Never white space and never part of a keyword; a heading may start with one.
  EXPECT_TRUE(IsSectionHeading("## \xff"));
  // The literal is in two pieces because the "a" of "api" would otherwise be read as another hex
  // digit of \xff.
  EXPECT_EQ(ClassifyHeading("\xff" "api\xfe"), "developer");
  // E2 80 begins several white-space characters, such as U+2028, but is incomplete here, so
  // trimming must leave it alone.
  const auto parts = SplitSections("\xe2\x80\n## x\xe2");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].text, "\xe2\x80");
  EXPECT_EQ(parts[1].heading, "x\xe2");
}

TEST(CountSections, EveryHeadingOnce) {
  struct Case {
    const char* markdown;
    AudienceCounts want;
  };
  // Counts are listed as user, operator, developer, common. In the third case the two "For Users"
  // headings give 2, Backup and Restore 2, API 1 and FAQ 1; the opening section counts although it
  // is also the intro. In the last, the fenced heading counts as common and "### Deeper" does not
  // count, having a third "#" where a blank is needed.
  const Case kCases[] = {
      {"", {}},
      {"# Plain\n\nNo sections.\n", {}},
      {"## For Users\nfirst, the intro\n## For Users again\n## FAQ\n## API\n## Backup\n## Restore\n", {2, 2, 1, 1}},
      {"intro\n```\n## In a fence\n```\n### Deeper\n", {0, 0, 0, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.markdown);
    const AudienceCounts got = CountSections(c.markdown);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.operator_, c.want.operator_);
    EXPECT_EQ(got.developer, c.want.developer);
    EXPECT_EQ(got.common, c.want.common);
    for (std::string_view a : kAudiences) EXPECT_GE(got.Of(a), 0);
  }
}

}  // namespace
}  // namespace pellor::storage
