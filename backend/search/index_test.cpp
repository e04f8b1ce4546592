#include "search/index.hpp"
#include "search/watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/testutil/testutil.hpp"
#include "storage/engine.hpp"

// Queries are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellor::search {
namespace {

using namespace std::chrono_literals;

// The records an index writes, kept for the test to look at.
struct Records {
  std::shared_ptr<const log::Logger> logger = std::make_shared<const log::Logger>(
      log::Level::Debug, log::Format::Text, [this](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      });
  // The records whose line contains `text`.
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(PlainText, WhatAReaderSees) {
  struct Case {
    const char* markdown;
    const char* want;
  };
  const Case kCases[] = {
      {"## Installing <!-- pellor:operator -->\nRun it.", "Installing Run it."},
      {"# Title\n\nSee [the guide](setup.md) and ![a diagram](d.png).", "Title See the guide and a diagram."},
      {"A [ref link][r] here", "A ref link here"},
      {"**bold**, *em*, `code`, ~~gone~~ and snake_case", "bold , em , code , gone and snake_case"},
      {"> quoted\n> > twice\n- item\n* other\n12. twelfth", "quoted twice item other twelfth"},
      {"```sh\nmake run\n```\n---\n| a | b |", "make run a b"},
      {"<p class=\"note\">Styled</p> 3 < 4 > 2", "Styled 3 < 4 > 2"},
      {"<!-- open comment never closed", "<!-- open comment never closed"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(PlainText(c.markdown), c.want);
  }
}

constexpr std::string_view kGuide =
    "# Service Guide\n\nWhat the service is for.\n\n"
    "## For Users\nOpen the dashboard and export a report.\n\n"
    "## Deployment\nDeploying uses systemd. Restoring a backup takes a minute.\n\n"
    "## Internals <!-- pellor:developer -->\nThe endpoint returns JSON & <b>escaped</b> text.\n\n"
    "## Troubleshooting\nWhen the dashboard hangs, restart it.\n";

// Each case runs twice: with the kernel's change notices (the default on a local file system)
// and comparing every file on every look (as on a network file system).
class IndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_.WriteFile("docs/guide.md", std::string(kGuide));
    root_.WriteFile("docs/notes.md", "# Notes\n\nNothing about the board.\n");
    auto eng = storage::New(root_.path());
    ASSERT_TRUE(eng.has_value()) << eng.error().message();
    engine_ = *eng;
    index_ = Index::Open(
        engine_, {.tempDir = root_.path(), .watchDocs = GetParam(), .logger = records_.logger});
  }

  std::vector<Hit> find(std::string text, std::string audience = {}) {
    auto hits = index_->Search({.text = std::move(text), .audience = std::move(audience)});
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    return hits.value_or(std::vector<Hit>{});
  }

  // "slug#section" of each hit, best first.
  std::vector<std::string> where(std::string text, std::string audience = {}) {
    std::vector<std::string> out;
    for (const Hit& h : find(std::move(text), std::move(audience))) {
      out.push_back(h.slug + "#" + std::to_string(h.section));
    }
    return out;
  }

  // Has the updater look at docs/ now, as it would on its own within a second.
  void look() {
    auto r = index_->Refresh();
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  testutil::TempDir root_;
  Records records_;
  std::shared_ptr<storage::Engine> engine_;
  std::unique_ptr<Index> index_;
};

TEST_P(IndexTest, StemsFiltersByAudienceAndRanks) {
  struct Case {
    const char* text;
    const char* audience;
    std::vector<std::string> want;  // in any order when `ordered` is false
    bool ordered = false;
  };
  const Case kCases[] = {
      {"deployed", "", {"guide#2"}},                 // "Deploying" and "Deployment" share the stem
      {"restores backups", "", {"guide#2"}},         // every word must occur
      {"restores kittens", "", {}},
      {"dashboard", "", {"guide#1", "guide#4"}},
      {"dashboard", "user", {"guide#1", "guide#4"}},  // its own section and a shared one
      {"dashboard", "operator", {"guide#4"}},
      {"dashboard -export", "", {"guide#4"}},
      {"\"returns JSON\"", "", {"guide#3"}},
      {"\"JSON returns\"", "", {}},
      {"dashb", "", {"guide#1", "guide#4"}},          // the last word as a prefix, as one types
      {"service", "", {"guide#0"}},                   // the intro carries the title
      {"internals", "developer", {"guide#3"}},        // heading words
      {"board", "", {"notes#0"}},
      {"   ", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.audience);
    auto got = where(c.text, c.audience);
    if (!c.ordered) {
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_P(IndexTest, HitsCarryTheSectionAndAMarkedSnippet) {
  auto hits = find("escaped endpoint");
  ASSERT_EQ(hits.size(), 1u);
  const Hit& h = hits[0];
  EXPECT_EQ(h.slug, "guide");
  EXPECT_EQ(h.title, "Service Guide");
  EXPECT_EQ(h.heading, "Internals <!-- pellor:developer -->");
  EXPECT_EQ(h.audience, "developer");
  EXPECT_EQ(h.section, 3);
  EXPECT_GT(h.score, 0);
  EXPECT_NE(h.snippet.find("<mark>endpoint</mark>"), std::string::npos) << h.snippet;
  EXPECT_NE(h.snippet.find("JSON &amp; <mark>escaped</mark> text"), std::string::npos) << h.snippet;  // tags gone, text escaped
  EXPECT_EQ(h.snippet.find("pellor:"), std::string::npos) << h.snippet;

  auto intro = find("service");
  ASSERT_EQ(intro.size(), 1u);
  EXPECT_EQ(intro[0].heading, "");
  EXPECT_EQ(intro[0].audience, "common");

  // The section whose words are in its heading comes first.
  auto ranked = find("deployment");
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked[0].section, 2);
}

TEST_P(IndexTest, SeesChangesOnDiskAtTheNextLook) {
  ASSERT_EQ(where("zeppelin"), std::vector<std::string>{});
  auto first = index_->Refresh();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->documents, 2u);
  EXPECT_EQ(first->sections, 6u);

  // Added, then edited in place, then removed: each seen by the next look.
  root_.WriteFile("docs/airships.md", "# Airships\n\n## Operations\nThe zeppelin lands.\n");
  look();
  EXPECT_EQ(where("zeppelin"), std::vector<std::string>{"airships#1"});
  EXPECT_EQ(where("zeppelin", "operator"), std::vector<std::string>{"airships#1"});
  EXPECT_EQ(where("zeppelin", "user"), std::vector<std::string>{});

  root_.WriteFile("docs/airships.md", "# Airships\n\n## For Users\nThe blimp lands.\n");
  look();
  EXPECT_EQ(where("zeppelin"), std::vector<std::string>{});
  EXPECT_EQ(where("blimp", "user"), std::vector<std::string>{"airships#1"});

  root_.WriteFile("docs/guide.md", "# Guide\n\nShort now.\n");
  look();
  EXPECT_EQ(where("dashboard"), std::vector<std::string>{});

  std::filesystem::remove(root_.path() + "/docs/airships.md");
  look();
  EXPECT_EQ(where("blimp"), std::vector<std::string>{});

  auto after = index_->Refresh();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->documents, 2u);
  EXPECT_EQ(after->sections, 2u);
  EXPECT_EQ(after->removed, 0u);  // the removal was seen by the look before

  // Nothing changed: nothing is indexed again (recent files are read again, not re-indexed).
  EXPECT_EQ(after->indexed, 0u);

  std::filesystem::remove_all(root_.path() + "/docs");
  look();
  EXPECT_EQ(where("board"), std::vector<std::string>{});
}

// Nobody asks: the updater finds a change on its own (from the kernel's notice, or from the
// look it makes every second without one), and searches meanwhile answer from the last commit.
TEST_P(IndexTest, FindsChangesWithoutBeingAsked) {
  ASSERT_EQ(where("dashboard").size(), 2u);
  root_.WriteFile("docs/airships.md", "# Airships\n\n## Operations\nThe zeppelin lands.\n");
  std::vector<std::string> found;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       found.empty() && std::chrono::steady_clock::now() < deadline;) {
    EXPECT_EQ(where("dashboard").size(), 2u);
    found = where("zeppelin");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(found, std::vector<std::string>{"airships#1"});
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_P(IndexTest, RefusesQueriesPastTheirBounds) {
  struct Case {
    std::string text;
    std::string audience;
    bool refused;
  };
  const Case kCases[] = {
      {std::string(kMaxQueryBytes + 1, 'a'), "", true},
      {"x", "admin", true},
      {std::string(kMaxQueryBytes, 'a'), "", false},
      {repeated("a ", kMaxTerms - 2) + "a", "", false},  // the last word as itself and as a prefix
      {repeated("a ", kMaxTerms - 1) + "a", "", true},
      {repeated("w* ", 166), "", false},  // the wildcards share what is left
      {repeated("a ", 120) + repeated("w* ", 40), "", false},
      {repeated("a ", 120) + repeated("\"a b\" ", 41), "", true},  // phrases count their words
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 40) + "... / " + c.audience);
    ASSERT_LE(c.text.size(), kMaxQueryBytes + 1);
    auto hits = index_->Search({.text = c.text, .audience = c.audience});
    if (c.refused) {
      ASSERT_FALSE(hits.has_value());
      EXPECT_TRUE(errors::Is(hits.error(), ErrInvalidQuery)) << hits.error().message();
    } else {
      EXPECT_TRUE(hits.has_value()) << hits.error().message();
    }
  }
}

TEST_P(IndexTest, WildcardsShareTheTermsOfAQuery) {
  for (int i = 0; i < 100; ++i)
    root_.WriteFile("docs/w" + std::to_string(i) + ".md", "# W\n\nwide" + std::to_string(i) + "\n");
  look();
  // One wildcard expands to its 40 most frequent words; 80 of them to 2 each.
  EXPECT_EQ(index_->Search({.text = "wide*", .limit = kMaxLimit})->size(), 40u);
  EXPECT_EQ(index_->Search({.text = repeated("wide* ", 80), .limit = kMaxLimit})->size(), 2u);
}

TEST_P(IndexTest, ASearchPastItsTimeIsUnavailable) {
  auto hurried = Index::Open(engine_, {.tempDir = root_.path(),
                                       .watchDocs = GetParam(),
                                       .searchTime = 0ms,
                                       .logger = records_.logger});
  auto hits = hurried->Search({.text = "dashboard"});
  ASSERT_FALSE(hits.has_value());
  EXPECT_TRUE(errors::Is(hits.error(), ErrUnavailable)) << hits.error().message();
  EXPECT_EQ(hits.error().message(), "search: unavailable: the search took longer than 0 ms");
  EXPECT_EQ(where("dashboard").size(), 2u);  // the other index, with the default time
}

TEST_P(IndexTest, KeepsItsDatabaseInADirectoryOfItsOwn) {
  ASSERT_FALSE(find("dashboard").empty());
  const std::string dir = index_->Dir();
  EXPECT_EQ(dir.rfind(root_.path() + "/pellor-search-", 0), 0u) << dir;
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  index_.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A directory that no living index holds (its process was killed) goes when the next opens;
  // one that is held stays.
  std::filesystem::create_directories(root_.path() + "/pellor-search-dead/db");
  root_.WriteFile("pellor-search-dead/owner.lock", "");
  auto live = Index::Open(
      engine_, {.tempDir = root_.path(), .watchDocs = GetParam(), .logger = records_.logger});
  ASSERT_TRUE(live->Refresh().has_value());
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/pellor-search-dead"));
  auto other = Index::Open(engine_, {.tempDir = root_.path(), .logger = records_.logger});
  ASSERT_TRUE(other->Refresh().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(live->Dir()));
  EXPECT_NE(live->Dir(), other->Dir());
}

TEST_P(IndexTest, LimitsTheHits) {
  for (int i = 0; i < 60; ++i) root_.WriteFile("docs/d" + std::to_string(i) + ".md", "# D\n\nwidget\n");
  look();
  EXPECT_EQ(index_->Search({.text = "widget", .limit = 3})->size(), 3u);
  EXPECT_EQ(index_->Search({.text = "widget"})->size(), kDefaultLimit);
  EXPECT_EQ(index_->Search({.text = "widget", .limit = 1000})->size(), kMaxLimit);
}

TEST_P(IndexTest, SearchesWhileDocumentsChange) {
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      root_.WriteFile("docs/churn.md", "# Churn\n\n## Deployment\nround " + std::to_string(i) + " quokka\n");
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto hits = index_->Search({.text = "dashboard"});
        if (!hits || hits->size() != 2) ++failures;
        (void)index_->Search({.text = "quokka", .audience = "operator"});
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  look();
  EXPECT_EQ(where("quokka round 199"), std::vector<std::string>{"churn#1"});
}

TEST_P(IndexTest, SeesFilesBehindLinksAndADirectoryPutInPlace) {
  // A link to a file elsewhere in the data root, and a second name for a document: both can
  // change without anything happening to the name in docs/.
  // Their times are set well in the past, so that no look reads them again for being recent.
  auto write = [&](const std::string& rel, const std::string& text, long sec) {
    root_.WriteFile(rel, text);
    const struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_.path() + "/" + rel).c_str(), ts, 0), 0);
  };
  write("shared/linked.md", "# Linked\n\n## Deployment\nalpha\n", 1'600'000'000);
  write("docs/notes.md", "# Notes\n\nNothing about the board.\n", 1'600'000'000);
  std::filesystem::create_symlink(root_.path() + "/shared/linked.md", root_.path() + "/docs/linked.md");
  std::filesystem::create_hard_link(root_.path() + "/docs/notes.md", root_.path() + "/shared/notes-too.md");
  look();
  EXPECT_EQ(where("alpha"), std::vector<std::string>{"linked#1"});
  EXPECT_EQ(where("board"), std::vector<std::string>{"notes#0"});
  write("shared/linked.md", "# Linked\n\n## Deployment\nbravo\n", 1'600'000'100);
  look();
  EXPECT_EQ(where("alpha"), std::vector<std::string>{});
  EXPECT_EQ(where("bravo"), std::vector<std::string>{"linked#1"});
  write("shared/notes-too.md", "# Notes\n\ncharlie\n", 1'600'000'100);  // in place: the same file
  look();
  EXPECT_EQ(where("charlie"), std::vector<std::string>{"notes#0"});

  // docs/ moved away and another put in its place.
  std::filesystem::rename(root_.path() + "/docs", root_.path() + "/docs-old");
  root_.WriteFile("docs/other.md", "# Other\n\ndelta\n");
  look();
  EXPECT_EQ(where("dashboard"), std::vector<std::string>{});
  EXPECT_EQ(where("delta"), std::vector<std::string>{"other#0"});
  root_.WriteFile("docs/other.md", "# Other\n\necho\n");
  look();
  EXPECT_EQ(where("echo"), std::vector<std::string>{"other#0"});
}

INSTANTIATE_TEST_SUITE_P(Looks, IndexTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Watched" : "EveryFile"; });

// Processes opening indexes side by side in one directory (as the tests and a host's several
// instances do) each keep their own: none takes another's, still being set up, for abandoned.
TEST(IndexDirectory, OpensBesideOthersOpeningAtOnce) {
  testutil::TempDir root;
  root.WriteFile("docs/a.md", "# A\n\nquokka\n");
  auto eng = storage::New(root.path());
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  std::atomic<int> failures = 0;
  std::vector<std::thread> openers;
  for (int t = 0; t < 8; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto index = Index::Open(*eng, {.tempDir = root.path(), .watchDocs = false});
        auto hits = index->Search({.text = "quokka"});
        if (!hits || hits->size() != 1 || !std::filesystem::is_directory(index->Dir())) {
          ADD_FAILURE() << (hits ? "" : hits.error().message());
          ++failures;
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(failures, 0);
}

// An index whose directory cannot be made answers no search, says so once, and is built once
// the directory can be made.
TEST(IndexDirectory, UnavailableUntilItCanBeMade) {
  testutil::TempDir root;
  root.WriteFile("docs/a.md", "# A\n\nquokka\n");
  auto eng = storage::New(root.path());
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  Records records;
  const std::string missing = root.path() + "/not-yet";
  auto index = Index::Open(*eng, {.tempDir = missing, .logger = records.logger});
  EXPECT_FALSE(index->Refresh().has_value());
  for (int i = 0; i < 5; ++i) {
    auto hits = index->Search({.text = "quokka"});
    ASSERT_FALSE(hits.has_value());
    EXPECT_TRUE(errors::Is(hits.error(), ErrUnavailable)) << hits.error().message();
    EXPECT_EQ(hits.error().message().find(missing), std::string::npos) << "a search names no file";
    EXPECT_FALSE(index->Refresh().has_value());  // tried again, and failed again
  }
  EXPECT_EQ(index->Dir(), "");
  auto errors = records.With("level=ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("search index unavailable"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(missing), std::string::npos) << errors[0];

  std::filesystem::create_directories(missing);
  ASSERT_TRUE(index->Refresh().has_value());
  auto hits = index->Search({.text = "quokka"});
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_EQ(records.With("search index available again").size(), 1u);
  EXPECT_EQ(records.With("level=ERROR").size(), 1u);
}

// The index's directory removed underneath (as a cleaner of old temporary files might): the
// index makes another one and builds itself again there.
TEST(IndexDirectory, RemovedUnderneathIsMadeAgain) {
  testutil::TempDir root;
  root.WriteFile("docs/a.md", "# A\n\nquokka\n");
  auto eng = storage::New(root.path());
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  Records records;
  auto index = Index::Open(*eng, {.tempDir = root.path(), .logger = records.logger});
  ASSERT_EQ(index->Search({.text = "quokka"})->size(), 1u);
  const std::string first = index->Dir();
  std::filesystem::remove_all(first);
  root.WriteFile("docs/b.md", "# B\n\nwombat\n");
  // The look that meets the missing files fails (this one, or one the updater made on its
  // own); the next one starts afresh.
  auto looked = index->Refresh();
  if (!looked) looked = index->Refresh();
  ASSERT_TRUE(looked.has_value()) << looked.error().message();
  auto hits = index->Search({.text = "wombat"});
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_EQ(index->Search({.text = "quokka"})->size(), 1u);
  EXPECT_NE(index->Dir(), first);
  EXPECT_TRUE(std::filesystem::is_directory(index->Dir()));
  EXPECT_LE(records.With("level=ERROR").size(), 1u);
}

// Past the bound on searches at once, a search is refused at once; those within it answer.
TEST(IndexSearches, PastTheirBoundAreRefusedAtOnce) {
  testutil::TempDir root;
  std::string text = "# Many\n\n";
  for (int i = 0; i < 2000; ++i) text += "wide" + std::to_string(i) + " ";
  for (int d = 0; d < 40; ++d) root.WriteFile("docs/d" + std::to_string(d) + ".md", text);
  auto eng = storage::New(root.path());
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  auto index = Index::Open(*eng, {.tempDir = root.path(), .maxSearches = 1});
  ASSERT_TRUE(index->Refresh().has_value());
  std::atomic<int> answered = 0, refused = 0, other = 0;
  std::vector<std::thread> searchers;
  for (int t = 0; t < 8; ++t) {
    searchers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto hits = index->Search({.text = "w* w* w* w*", .limit = kMaxLimit});
        if (hits) {
          ++answered;
        } else if (hits.error().message() == "search: unavailable: too many searches at once") {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : searchers) t.join();
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0);
}

TEST(DirWatch, NamesWhatChanged) {
  testutil::TempDir dir;
  dir.WriteFile("a.md", "a");
  auto watch = DirWatch::Start(dir.path());
  ASSERT_NE(watch, nullptr) << "the test directory's file system gives no change notices";
  auto none = watch->Take();
  EXPECT_TRUE(none.names.empty());
  EXPECT_FALSE(none.everything || none.namesChanged);

  dir.WriteFile("a.md", "b");
  auto edited = watch->Take();
  EXPECT_EQ(edited.names, std::vector<std::string>{"a.md"});
  EXPECT_FALSE(edited.namesChanged);

  dir.WriteFile("b.md", "new");
  std::filesystem::rename(dir.path() + "/b.md", dir.path() + "/c.md");
  auto renamed = watch->Take();
  EXPECT_EQ(renamed.names, (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_TRUE(renamed.namesChanged);

  std::filesystem::remove_all(dir.path());
  auto gone = watch->Take();
  EXPECT_TRUE(gone.everything);
  EXPECT_FALSE(watch->Alive());
}

}  // namespace
}  // namespace pellor::search
