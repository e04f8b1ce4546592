/*
 * Runs the coverage report against a real engine on a temporary data root: files written straight
 * into docs/ are counted by CoverageOf, and the same rows then go through FormatCoverage. The
 * table is compared as exact text, so any change to column widths or wording shows up here.
 */
#include "storage/coverage.hpp"

#include <string>

#include <gtest/gtest.h>

#include "storage/engine.hpp"
#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

TEST(Coverage, CountsAndTheTableOfCheck) {
  testing::TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  const std::string docs = (*eng)->DocsDir();
  testing::WriteFile(docs + "/full.md", "# Full\n\n## For Users\n## Deployment\n## API\n## FAQ\n## Usage\n");
  testing::WriteFile(docs + "/api-only.md", "# API\n\nintro\n## Endpoints\n## Troubleshooting\n");
  testing::WriteFile(docs + "/plain.md", "# Plain\n\nNo sections.\n");
  // Not a canonical slug, so the listing passes over it and three rows remain, although the file
  // has a user section.
  testing::WriteFile(docs + "/Bad Name.md", "## For Users\n");

  auto rows = CoverageOf(**eng);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Slug, "api-only");
  EXPECT_EQ((*rows)[0].Missing(), (std::vector<std::string_view>{"user", "operator"}));
  EXPECT_EQ((*rows)[1].Slug, "full");
  EXPECT_TRUE((*rows)[1].Missing().empty());
  EXPECT_EQ((*rows)[1].Counts->user, 2);
  EXPECT_EQ((*rows)[2].Missing().size(), 3u);

  // Added after the sort, so it stays below "plain": FormatCoverage prints rows in the order
  // given. It raises the lacking count from 2 to 3.
  rows->push_back({.Slug = "gone", .Counts = std::nullopt, .Error = "storage: not found: doc \"gone\""});
  EXPECT_EQ(FormatCoverage(*rows),
            "document  user  operator  developer  common  missing\n"
            "api-only     0         0          1       1  user, operator\n"
            "full         2         1          1       1  -\n"
            "plain        0         0          0       0  user, operator, developer\n"
            "gone         -         -          -       -  unreadable: storage: not found: doc \"gone\"\n"
            "4 documents, 3 lack a section for some audience\n");
  // Without rows the name column keeps the width of its heading, and zero takes the plural.
  EXPECT_EQ(FormatCoverage({}), "document  user  operator  developer  common  missing\n"
                                "0 documents, 0 lack a section for some audience\n");
}

}  // namespace
}  // namespace pellor::storage
