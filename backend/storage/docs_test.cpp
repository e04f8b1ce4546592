/*
 * Runs the document side of the storage engine against real files in a temporary data root:
 * listings, search, metadata, reads, saves, deletes and the JSON form. Most tests share a fixture
 * that gives each one its own root and engine; they put files, links, directories and FIFOs
 * straight into docs/, behind the engine's back, then check what the engine answers. File times
 * are set by hand where order matters, since listings sort by them. Tests about blocking, locking
 * and concurrent listing add threads, and the crash test runs this same test binary again as a
 * child process and kills it while it saves.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/internal.hpp"
#include "storage/slug.hpp"
#include "storage/storage_testing.hpp"

// Inputs are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellor::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// Sets access and modification time to a whole second. With `link` true the times go to the
// symbolic link itself, otherwise to the file it leads to. The ASSERT returns from this helper
// only, so the calling test goes on after a failure here.
void setMTime(const std::string& path, std::int64_t sec, bool link = false) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// Keeps the order of the listing, so that one comparison checks both which documents are there and
// how they are sorted.
std::vector<std::string> slugsOf(const std::vector<DocMeta>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.Slug);
  return out;
}

// Members are destroyed in reverse order, so the fixture lets go of its engine before the
// directory under it; keep tmp_ declared first.
class DocsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use eng_ without
  // checking it.
  void SetUp() override {
    auto e = New(tmp_.path());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    eng_ = *e;
  }
  // Joins the name as it stands, without making a slug of it, so that tests can also create files
  // whose names the engine does not accept.
  std::string doc(std::string_view name) const { return eng_->DocsDir() + "/" + std::string(name); }

  TempDir tmp_;
  std::shared_ptr<Engine> eng_;
};

// A docs/ that is not there is the same as an empty one, for listings and for Search: an empty
// result and no error.
TEST_F(DocsTest, EmptyOrMissingDirectoryListsNothing) {
  auto docs = eng_->ListDocsDetailed();
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(docs->empty());
  // fs::remove takes away an empty directory only and throws for a full one, so no file may be
  // written into docs/ before this.
  fs::remove(eng_->DocsDir());
  docs = eng_->ListDocs();
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  EXPECT_TRUE(docs->empty());
  auto found = eng_->Search("x");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

// Only absence counts as empty. Something of another kind at the path is an error, and Search
// passes it on even for the empty query, which needs no matching.
TEST_F(DocsTest, UnreadableDirectoryFails) {
  fs::remove(eng_->DocsDir());
  WriteFile(eng_->DocsDir(), "a file where the directory should be");
  auto docs = eng_->ListDocs();
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().message(), "storage: list docs: open " + eng_->DocsDir() + ": not a directory");
  EXPECT_FALSE(eng_->Search("").has_value());
}

// The file system must tell upper from lower case, because Guide.md and guide.md lie side by side
// here and only the second is a document.
TEST_F(DocsTest, ListsOnlyCanonicalMarkdownFilesNewestFirst) {
  // Reasons for being left out: capital letters in the name or the ending, a leading dot, a double
  // hyphen, a blank, another ending, and a place in a subdirectory.
  for (auto name : {"Guide.md", "guide.MD", ".hidden.md", "a--b.md", "README.md", "My Doc.md",
                    "draft.md.bak", "notes.txt", "ops/DEPLOYMENT.md"}) {
    WriteFile(doc(name), "# Not listed");
  }
  // The name would do for a document, but a directory is none.
  fs::create_directory(doc("folder.md"));
  // Written b before a, so that the order expected below cannot come from the order of creation.
  WriteFile(doc("b.md"), "# Bee");
  WriteFile(doc("a.md"), "# Ay");
  WriteFile(doc("z.md"), "# Zed");
  WriteFile(doc("guide.md"), "# Guide");
  // a and b share a time, so the slug decides between them. With z 500 seconds later and guide far
  // earlier the listing must be z, a, b, guide.
  setMTime(doc("a.md"), 1700000000);
  setMTime(doc("b.md"), 1700000000);
  setMTime(doc("z.md"), 1700000500);
  setMTime(doc("guide.md"), 1600000000);
  auto docs = eng_->ListDocs();
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  EXPECT_EQ(slugsOf(*docs), (std::vector<std::string>{"z", "a", "b", "guide"}));
  EXPECT_EQ((*docs)[1].Title, "Ay");
  EXPECT_EQ((*docs)[1].Size, 4);
  EXPECT_EQ((*docs)[1].Modified, (timefmt::Instant{1700000000, 0, 0}));
}

// Fewer files are reported as skipped than are left out of a listing: hidden files, other endings
// and directories are passed over silently. What is reported are visible files ending in .md, in
// either case of letters, whose stem is no slug.
TEST_F(DocsTest, SkippedNamesAreReportedOncePerListing) {
  for (auto name : {"Guide.md", "guide.MD", "a--b.md", "My Doc.md", "ok.md", ".hidden.md",
                    "draft.md.bak", "logo.png", "x.md"}) {
    WriteFile(doc(name), "# A");
  }
  fs::create_directory(doc("Folder.md"));
  auto skipped = eng_->SkippedDocNames();
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  // Sorted by bytes, where capitals come before small letters: "Guide.md" and "My Doc.md" stand
  // before "a--b.md".
  EXPECT_EQ(*skipped, (std::vector<std::string>{"Guide.md", "My Doc.md", "a--b.md", "guide.MD"}));

  std::vector<std::string> lines;
  auto previous = log::Default();
  // Makes a logger that appends to `lines` whatever passes the given level; the sink refers to
  // `lines` and does not copy it.
  auto capture = [&lines](log::Level level) {
    return std::make_shared<const log::Logger>(
        level, log::Format::Text, [&lines](std::string_view l) { lines.emplace_back(l); });
  };
  // At DEBUG the plain listing and the search write one record each, which makes the two lines
  // expected below. The detailed listing then runs at INFO and adds none, although it skips the
  // same files.
  log::SetDefault(capture(log::Level::Debug));
  ASSERT_TRUE(eng_->ListDocs().has_value());
  ASSERT_TRUE(eng_->Search("ok").has_value());
  log::SetDefault(capture(log::Level::Info));
  ASSERT_TRUE(eng_->ListDocsDetailed().has_value());
  log::SetDefault(previous);
  ASSERT_EQ(lines.size(), 2u);  // one per listing at DEBUG, none above it
  EXPECT_NE(lines[0].find(
                "level=DEBUG msg=\"files in docs skipped: names are not document names\" count=4 "
                "names=\"Guide.md, My Doc.md, a--b.md, guide.MD\"\n"),
            std::string::npos)
      << lines[0];

  std::vector<std::string> many;
  // Twelve names, N0 to N11: the text stops after N9, and the last two become the dots.
  for (int i = 0; i < 12; ++i) many.push_back("N" + std::to_string(i) + ".md");
  EXPECT_EQ(SkippedNamesText(many),
            "N0.md, N1.md, N2.md, N3.md, N4.md, N5.md, N6.md, N7.md, N8.md, N9.md, ...");
}

// The four titles come about in different ways: a heading on the second line, no heading, no
// content, and a heading too far down. Where no heading is found the slug gives the title, as
// "release-notes" gives "Release Notes".
TEST_F(DocsTest, TitlesSizesAndSearch) {
  WriteFile(doc("welcome.md"), "Intro\n# Welcome\n");
  WriteFile(doc("release-notes.md"), "no heading at all");
  WriteFile(doc("empty.md"), "");
  // The heading starts at byte 70001, past the first 64 KiB (65536 bytes) in which a title is
  // looked for, so the title is "Late" and not "Hidden". The size still counts the whole file:
  // 70000 + 9 = 70009.
  WriteFile(doc("late.md"), std::string(70000, 'x') + "\n# Hidden");
  setMTime(doc("welcome.md"), 1700000003);
  setMTime(doc("release-notes.md"), 1700000002);
  setMTime(doc("empty.md"), 1700000001);
  setMTime(doc("late.md"), 1700000000);
  auto docs = eng_->ListDocs();
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 4u);
  struct Want {
    std::string slug, title;
    std::int64_t size;
  } want[] = {{"welcome", "Welcome", 16}, {"release-notes", "Release Notes", 17}, {"empty", "Empty", 0},
              {"late", "Late", 70009}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].slug);
    EXPECT_EQ((*docs)[i].Slug, want[i].slug);
    EXPECT_EQ((*docs)[i].Title, want[i].title);
    EXPECT_EQ((*docs)[i].Size, want[i].size);
  }
  // Stat has to stop looking at the same place as the listing, or one document would show two
  // titles.
  auto st = eng_->Stat("late");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Title, "Late");

  // Blanks around the query and the case of its letters do not matter, and a part of a name is
  // enough. A query that is empty once trimmed matches all documents. Results keep the order of
  // the listing, newest first.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"  WELCOME ", {"welcome"}},
      {"notes", {"release-notes"}},
      {"e", {"welcome", "release-notes", "empty", "late"}},
      {"", {"welcome", "release-notes", "empty", "late"}},
      {" \t", {"welcome", "release-notes", "empty", "late"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = eng_->Search(c.query);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(slugsOf(*found), c.want);
  }
}

// Counting comments means looking at another file per document, so only ListDocsDetailed and Stat
// do it; ListDocs and Search leave the count at 0 even where there are comments.
TEST_F(DocsTest, CommentCountsOnlyWhereAsked) {
  WriteFile(doc("counted.md"), "# Counted");
  WriteFile(doc("damaged.md"), "# Damaged");
  // A comments file holds a JSON array, so an object makes the count fail. That must not cost the
  // document its place in the listing, nor make Stat fail.
  WriteFile(eng_->CommentsDir() + "/damaged-comments.json", "{}");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eng_->AppendComment("counted", {.Role = "user", .Content = "hi"}).has_value());
  }
  // Different times fix the order, so that index 0 below is the counted document and index 1 the
  // damaged one.
  setMTime(doc("counted.md"), 1700000001);
  setMTime(doc("damaged.md"), 1700000000);
  auto detailed = eng_->ListDocsDetailed();
  ASSERT_TRUE(detailed.has_value());
  ASSERT_EQ(slugsOf(*detailed), (std::vector<std::string>{"counted", "damaged"}));
  EXPECT_EQ((*detailed)[0].Comments, 2);
  EXPECT_EQ((*detailed)[1].Comments, 0) << "a count that fails is 0";
  auto plain = eng_->ListDocs();
  auto found = eng_->Search("counted");
  ASSERT_TRUE(plain.has_value() && found.has_value());
  EXPECT_EQ((*plain)[0].Comments, 0);
  EXPECT_EQ((*found)[0].Comments, 0);
  auto st = eng_->Stat("Counted");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Comments, 2);
  EXPECT_TRUE(eng_->Stat("damaged").has_value());
}

// What the store keeps of a file is checked against the file on every use: rewritten in place
// twice within a millisecond at the same size (so that size and times may not change), a
// document and a comments file are read afresh; added, replaced and removed files show at
// once in the document, its JSON form (content and count) and the listing.
TEST_F(DocsTest, KeptFilesAreSeenChangedAtOnce) {
  // Opening for both reading and writing does not truncate, so the bytes are replaced in the same
  // inode. The new text must be as long as the old one, or the old tail would remain, and the file
  // must exist already.
  auto rewrite = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  WriteFile(doc("kept.md"), "# One\nAAAA\n");
  // Whether two writes fall into one tick of the file clock is a matter of timing, so one round
  // alone would prove little.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Fills what the store keeps with the present text, so that there is something stale to return
    // after the rewrite.
    ASSERT_TRUE(eng_->OpenDoc("kept").has_value());  // kept now
    ASSERT_TRUE(eng_->ListDocsDetailed().has_value());
    // As long as the text it replaces: "# Two\n" is 6 bytes and "B0BB\n" is 5, the same 11 as "#
    // One\nAAAA\n". The size therefore gives no hint of the change.
    const std::string a = "# Two\nB" + std::to_string(round % 10) + "BB\n";
    const std::string b = "# Six\nC" + std::to_string(round % 10) + "CC\n";
    rewrite(doc("kept.md"), a);
    auto first = eng_->OpenDoc("kept");
    // Asking for the JSON form before the second rewrite matters: a store that refreshed its text
    // but kept the JSON made from it would give the first version's JSON in second_json.
    auto first_json = eng_->OpenDoc("kept", true);  // its JSON form, made now and kept
    rewrite(doc("kept.md"), b);  // same size, well within a millisecond of the first
    auto second = eng_->OpenDoc("kept");
    auto second_json = eng_->OpenDoc("kept", true);
    ASSERT_TRUE(first && second && first_json && second_json);
    ASSERT_TRUE(first->Text && second->Text && first_json->TextJSON && second_json->TextJSON);
    EXPECT_EQ(*first->Text, a);
    EXPECT_EQ(*second->Text, b);
    std::string a_json, b_json;
    json::AppendString(a_json, a);
    json::AppendString(b_json, b);
    EXPECT_EQ(*first_json->TextJSON, a_json);
    EXPECT_EQ(*second_json->TextJSON, b_json);
    EXPECT_EQ(second->Meta.Title, "Six");
    auto docs = eng_->ListDocsDetailed();
    ASSERT_TRUE(docs.has_value());
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0].Title, "Six");
    // Back to the first text, so that the title "One" is what the next round finds and keeps.
    rewrite(doc("kept.md"), "# One\nAAAA\n");
  }
  // Comments: a file written by hand, replaced by another, changed in place, removed.
  const std::string cfile = internal::commentPath(*eng_, "kept");
  const std::string one = R"([{"id":"a","role":"user","content":"x","timestamp":"2024-01-01T00:00:00Z"}])";
  // The count is the number of array elements: the empty object counts as a comment although it
  // has no fields.
  const std::string two = R"([{"id":"a","role":"user","content":"x","timestamp":"2024-01-01T00:00:00Z"},{}])";
  WriteFile(cfile, one);
  EXPECT_EQ((*eng_->ListDocsDetailed())[0].Comments, 1);
  EXPECT_EQ(eng_->CommentCount("kept"), 1);
  // Written beside the old file and renamed over it, so the path leads to another inode; the
  // rewrite further down keeps the inode.
  WriteFile(cfile + ".new", two);
  fs::rename(cfile + ".new", cfile);
  EXPECT_EQ(eng_->CommentCount("kept"), 2);
  EXPECT_EQ((*eng_->ListDocsDetailed())[0].Comments, 2);
  std::string same_size = two;
  // Three blanks take the place of the three bytes ",{}". The array stays valid JSON and the file
  // keeps its size, while the count falls from 2 to 1, so only reading the content again can tell.
  same_size.replace(same_size.find(",{}"), 3, "   ");
  rewrite(cfile, same_size);
  EXPECT_EQ(eng_->CommentCount("kept"), 1);
  EXPECT_EQ((*eng_->ListDocsDetailed())[0].Comments, 1);
  // No comments file means no comments, so the kept count has to fall to 0 and not stay at 1.
  fs::remove(cfile);
  EXPECT_EQ(eng_->CommentCount("kept"), 0);
  EXPECT_EQ((*eng_->ListDocsDetailed())[0].Comments, 0);
  // A document removed, and another added, show in the next listing.
  fs::remove(doc("kept.md"));
  WriteFile(doc("fresh.md"), "# Fresh\n");
  auto docs = eng_->ListDocsDetailed();
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].Slug, "fresh");
  EXPECT_FALSE(eng_->OpenDoc("kept").has_value());
}

// Listings asked for at once share what they find unchanged: a change made before a listing
// is asked for still shows in it while other threads keep listing the same files.
TEST_F(DocsTest, ListingSeesAChangeWhileOthersList) {
  // Overwrites in place without truncating, as in the test above, so all versions of the text must
  // have the same length.
  auto rewrite = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  // More documents make each listing take longer, so that the listers' runs overlap with the one
  // that is checked.
  for (int i = 0; i < 40; ++i) WriteFile(doc("d" + std::to_string(100 + i) + ".md"), "# Same\n");
  WriteFile(doc("moving.md"), "# T00\n");
  const std::string cfile = internal::commentPath(*eng_, "moving");
  const std::string comment =
      R"({"id":"a","role":"user","content":"x","timestamp":"2024-01-01T00:00:00Z"})";
  std::atomic<bool> stop{false};
  std::vector<std::thread> listers;
  for (int t = 0; t < 4; ++t) {
    // Results are thrown away: these threads are there to keep refreshing what concurrent listings
    // share, until `stop` is set.
    listers.emplace_back([&] {
      while (!stop.load()) (void)eng_->ListDocsDetailed();
    });
  }
  // What the listing must show now. Both values outlive the round, because each round changes only
  // one of them.
  std::string title = "T00";
  int count = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Long enough after the last change for the listers to take what they read as current.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // One file changes at a time, so that the other one's check does not hide a stale one.
    if (round % 2 == 0) {
      // Two digits throughout, T10 in round 0 and T38 in round 28, so "# Txx\n" stays at 6 bytes.
      title = "T" + std::to_string(10 + round % 90);
      rewrite(doc("moving.md"), "# " + title + "\n");  // same size as every other version
    } else {
      // The odd rounds give 2, 1, 3 and again 2, 1, 3, so each of them changes the count: round 1
      // gives 1 + 1, round 3 gives 1 + 0, round 5 gives 1 + 2.
      count = 1 + round % 3;
      std::string comments = "[" + comment;
      for (int k = 1; k < count; ++k) comments += "," + comment;
      // The length differs from round to round, so the file is written aside and renamed: a lister
      // sees either the old array or the new one, not half of one.
      WriteFile(cfile + ".new", comments + "]");
      fs::rename(cfile + ".new", cfile);
    }
    auto docs = eng_->ListDocsDetailed();
    ASSERT_TRUE(docs.has_value());
    auto it = std::find_if(docs->begin(), docs->end(),
                           [](const DocMeta& d) { return d.Slug == "moving"; });
    ASSERT_NE(it, docs->end());
    // Checked in all rounds, so the value left alone in this one must still be that of the round
    // before.
    EXPECT_EQ(it->Title, title);
    EXPECT_EQ(it->Comments, count);
  }
  // Must come before the joins, since the listers loop until they see it.
  stop = true;
  for (auto& t : listers) t.join();
}

// Names are turned into slugs before the lookup, so "My Doc" and " My Doc " both find my-doc.md,
// while "not found" messages quote the name as the caller gave it.
TEST_F(DocsTest, ReadDocAndStatErrors) {
  WriteFile(doc("my-doc.md"), "# Mine\ntext");
  fs::create_directory(doc("dir.md"));
  fs::create_directory_symlink(doc("dir.md"), doc("dirlink.md"));
  // Listings keep descriptors of docs/ and comments/ open on purpose (one per thread): the
  // first one opens them before the count.
  ASSERT_TRUE(eng_->ListDocsDetailed().has_value());
  const std::size_t fds = testing::OpenFds();
  auto content = eng_->ReadDoc("My Doc");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "# Mine\ntext");

  auto st = eng_->Stat(" My Doc ");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Slug, "my-doc");
  EXPECT_EQ(st->Title, "Mine");
  EXPECT_EQ(st->Size, 11);

  struct Case {
    std::string what;
    errors::Error err;
    std::string msg;
    const errors::Error* kind;
  } cases[] = {
      {"read missing", eng_->ReadDoc("Other Doc").error(), "storage: not found: doc \"Other Doc\"",
       &ErrNotFound},
      {"stat missing", eng_->Stat("Other Doc").error(), "storage: not found: doc \"Other Doc\"",
       &ErrNotFound},
      {"read traversal", eng_->ReadDoc("../other").error(),
       "storage: invalid slug: slug \"../other\" contains path separators", &ErrInvalidSlug},
      {"stat traversal", eng_->Stat("..").error(),
       "storage: invalid slug: slug \"..\" contains path separators", &ErrInvalidSlug},
      // A directory is no document, nor is a link to one.
      {"read directory", eng_->ReadDoc("dir").error(), "storage: not found: doc \"dir\"",
       &ErrNotFound},
      {"stat directory", eng_->Stat("dir").error(), "storage: not found: doc \"dir\"",
       &ErrNotFound},
      {"read link to directory", eng_->ReadDoc("dirlink").error(),
       "storage: not found: doc \"dirlink\"", &ErrNotFound},
      {"stat link to directory", eng_->Stat("dirlink").error(),
       "storage: not found: doc \"dirlink\"", &ErrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.err.message(), c.msg);
    // Each error must match its own kind and none of the others, so that callers can tell a
    // missing document from a bad name by kind alone.
    for (const auto* kind : {&ErrNotFound, &ErrInvalidSlug, &ErrInvalidRole, &ErrInvalidComment}) {
      EXPECT_EQ(errors::Is(c.err, *kind), kind == c.kind);
    }
  }
  // A separator is refused and not turned into a hyphen, whereas a blank becomes one: "A B" leads
  // to a-b.md.
  auto path = internal::docPath(*eng_, "A/B");
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(*internal::docPath(*eng_, "A B"), eng_->DocsDir() + "/a-b.md");

  // Neither the directory nor the link to it is listed.
  auto docs = eng_->ListDocs();
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].Slug, "my-doc");
  EXPECT_EQ(testing::OpenFds(), fds) << "a failed read left a descriptor open";
}

// A FIFO where a document or a comments file should be: it is never opened, so nothing
// waits for a writer that never comes. In a document's place it is no document (neither
// listed nor found); in a comments file's place reading fails like any file that is not
// regular.
TEST_F(DocsTest, FifoInPlaceOfAFileDoesNotBlock) {
  const std::string fifos[] = {doc("pipe.md"), internal::commentPath(*eng_, "pipe")};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0) << f;
  // std::launch::async is needed: a deferred task would not start by itself, the timed waits would
  // report "deferred" at once, and the release loop below would not end.
  auto reads = std::async(std::launch::async, [&] {
    auto docs = eng_->ListDocsDetailed();
    auto st = eng_->Stat("pipe");
    auto content = eng_->ReadDoc("pipe");
    auto body = eng_->OpenDoc("pipe");
    auto comments = eng_->ListComments("pipe");
    ASSERT_TRUE(docs.has_value());
    EXPECT_EQ(docs->size(), 0u);
    // The three ways to a single document must agree in kind and message.
    for (const errors::Error* err : {&st.error(), &content.error(), &body.error()}) {
      EXPECT_EQ(err->message(), "storage: not found: doc \"pipe\"");
      EXPECT_TRUE(errors::Is(*err, ErrNotFound));
    }
    ASSERT_FALSE(comments.has_value());
    EXPECT_TRUE(comments.error().message().ends_with(": not a regular file")) << comments.error().message();
  });
  const bool finished = reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a read waited for a writer";
  // Release readers stuck in open() so that the test ends either way.
  while (reads.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& f : fifos) {
      // Opening a FIFO for writing without blocking fails when no reader is there. When one waits
      // in open(), this succeeds and lets it go on, and the close then gives it the end of file.
      const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  reads.get();
}

// Logs written on the default logger while it lives.
class DefaultLogCapture {
 public:
  // Takes INFO and above, so DEBUG records do not appear in With. The sink holds `this`, so the
  // object has to stay where it is while it is installed; the destructor puts the former logger
  // back.
  DefaultLogCapture() : previous_(log::Default()) {
    log::SetDefault(std::make_shared<const log::Logger>(log::Level::Info, log::Format::Text, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    }));
  }
  ~DefaultLogCapture() { log::SetDefault(previous_); }
  // Copies the matching lines under the lock, so the result stays valid while other threads go on
  // logging.
  std::vector<std::string> With(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<const log::Logger> previous_;
  // Guards lines_, to which any thread that logs may append.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A link whose target lies outside the data root counts as missing, with a WARN naming the
// link; links inside it, and into docs/ where that is a link itself, work as before.
TEST_F(DocsTest, LinksLeadingOutOfTheRootAreMissing) {
  TempDir outside;
  WriteFile(outside.path() + "/secret.md", "# Secret\nroot:x:0:0\n");
  WriteFile(tmp_.path() + "/shared/inside.md", "# Inside\n");
  fs::create_symlink(outside.path() + "/secret.md", doc("secret.md"));
  // Doubly unfit: it lies outside the root, and it is a device that would supply bytes without
  // end. The second reason is tested by itself below, once outside links are allowed.
  fs::create_symlink("/dev/zero", doc("zero.md"));
  // A relative target is resolved from the directory of the link, docs/, so this one leads to
  // shared/ inside the data root.
  fs::create_symlink("../shared/inside.md", doc("inside.md"));
  DefaultLogCapture logs;
  struct Case {
    const char* slug;
    bool found;
  } kCases[] = {{"secret", false}, {"zero", false}, {"inside", true}};
  // Reading and Stat must agree on each link, and the caller gets the plain "not found" message;
  // where the link leads is told in the log only.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.slug);
    auto content = eng_->ReadDoc(c.slug);
    auto meta = eng_->Stat(c.slug);
    EXPECT_EQ(content.has_value(), c.found);
    EXPECT_EQ(meta.has_value(), c.found);
    if (!c.found) {
      EXPECT_TRUE(errors::Is(content.error(), ErrNotFound)) << content.error().message();
      EXPECT_EQ(content.error().message(), "storage: not found: doc \"" + std::string(c.slug) + "\"");
      EXPECT_TRUE(errors::Is(meta.error(), ErrNotFound)) << meta.error().message();
    }
  }
  auto docs = eng_->ListDocs();
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(slugsOf(*docs), (std::vector<std::string>{"inside"}));
  EXPECT_EQ(docs->front().Title, "Inside");
  // The search text names the link secret.md, so records about zero.md do not count. ReadDoc, Stat
  // and ListDocs each come across the link once, which makes three.
  auto warned = logs.With("level=WARN msg=\"link leads outside the data root; treated as missing\" link=" + doc("secret.md"));
  EXPECT_EQ(warned.size(), 3u) << "one record per read, Stat and listing";
  EXPECT_NE(warned.front().find("target=" + outside.path() + "/secret.md"), std::string::npos) << warned.front();

  // The operator may allow them; what is not a regular file is still never read.
  eng_->FollowExternalLinks = true;
  // Works on the running engine: the same link that was refused a moment ago is followed on the
  // next call, so the earlier answer was not kept.
  auto secret = eng_->ReadDoc("secret");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, "# Secret\nroot:x:0:0\n");
  auto zero = eng_->ReadDoc("zero");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "storage: not found: doc \"zero\"");
  eng_->FollowExternalLinks = false;

  // docs/ itself may be a link placed by the operator: what lies in it may be read.
  TempDir checkout;
  // This file is outside root2, yet it is no stray link: only docs/ is a link, and guide.md is a
  // regular file within it.
  WriteFile(checkout.path() + "/guide.md", "# Guide\n");
  TempDir root2;
  fs::create_symlink(checkout.path(), root2.path() + "/docs");
  auto eng2 = New(root2.path());
  ASSERT_TRUE(eng2.has_value()) << eng2.error().message();
  auto guide = (*eng2)->ReadDoc("guide");
  ASSERT_TRUE(guide.has_value()) << guide.error().message();
  EXPECT_EQ(*guide, "# Guide\n");
}

// Documents are read whole, so one larger than 16 MiB is refused without being read; its
// title still comes from its first 64 KiB.
TEST_F(DocsTest, OversizedDocumentIsRefused) {
  WriteFile(doc("big.md"), "# Big\n");
  // Lengthens the file with zero bytes, which needs no 16 MiB of writing. The limit is inclusive:
  // kMaxReadBytes + 1 is refused here, and exactly kMaxReadBytes is read whole below.
  ASSERT_EQ(::truncate(doc("big.md").c_str(), kMaxReadBytes + 1), 0);
  auto content = eng_->ReadDoc("big");
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().message(),
            "storage: read doc \"big\": read " + doc("big.md") + ": larger than 16777216 bytes");
  // A caller must be able to tell a document that is too large from one that is missing, since
  // this one still shows in Stat.
  EXPECT_FALSE(errors::Is(content.error(), ErrNotFound));
  auto meta = eng_->Stat("big");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Title, "Big");
  EXPECT_EQ(meta->Size, static_cast<std::int64_t>(kMaxReadBytes + 1));
  ASSERT_EQ(::truncate(doc("big.md").c_str(), kMaxReadBytes), 0);
  auto exact = eng_->ReadDoc("big");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxReadBytes);
}

// The two views of a link differ on purpose of this test: a listing gives the size and time of the
// link itself, Stat those of the target. The title comes from the target's text in both.
TEST_F(DocsTest, SymbolicLinkListsItselfButStatFollowsIt) {
  // Outside docs/ but inside the data root, so the link is followed without FollowExternalLinks.
  const std::string target = tmp_.path() + "/outside.md";
  WriteFile(target, "# Linked Target\n" + std::string(100, 'x'));
  setMTime(target, 1600000000);
  fs::create_symlink(target, doc("linked.md"));
  setMTime(doc("linked.md"), 1700000000, true);
  // The size of a symbolic link is the length of the path it holds, so it depends on the temporary
  // directory and is looked up, not written down.
  struct stat lst;
  ASSERT_EQ(::lstat(doc("linked.md").c_str(), &lst), 0);

  auto docs = eng_->ListDocs();
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].Title, "Linked Target");
  EXPECT_EQ((*docs)[0].Size, lst.st_size);
  EXPECT_EQ((*docs)[0].Modified.unix_sec, 1700000000);

  auto st = eng_->Stat("linked");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Title, "Linked Target");
  // The heading line has 16 bytes and the filler 100.
  EXPECT_EQ(st->Size, 116);
  EXPECT_EQ(st->Modified.unix_sec, 1600000000);
}

// A scan takes the same files for documents as a listing does: of these, the regular file with a
// proper name and the link that leads to one. The capitalised and hidden names, the directory, the
// FIFO and the dangling link drop out.
TEST_F(DocsTest, ScanSeesNamesSizesAndTimesWithoutReading) {
  WriteFile(doc("guide.md"), "# Guide\n");
  WriteFile(doc("Guide.md"), "not a document name");
  WriteFile(doc(".hidden.md"), "hidden");
  fs::create_directory(doc("folder.md"));
  ASSERT_EQ(::mkfifo(doc("pipe.md").c_str(), 0644), 0);
  WriteFile(tmp_.path() + "/target.md", "# Target, 19 bytes\n");
  fs::create_symlink(tmp_.path() + "/target.md", doc("linked.md"));
  fs::create_symlink(tmp_.path() + "/missing.md", doc("dangling.md"));
  // A time in the past, so that the rewrite further down gets a different one however coarse the
  // clock of the file system is.
  setMTime(doc("guide.md"), 1700000000);

  auto scan = eng_->ScanDocs();
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  // Sorted here because the test expects no particular order from ScanDocs.
  std::sort(scan->begin(), scan->end(), [](const DocFile& a, const DocFile& b) { return a.Slug < b.Slug; });
  ASSERT_EQ(scan->size(), 2u);
  EXPECT_EQ((*scan)[0].Slug, "guide");
  EXPECT_EQ((*scan)[0].Size, 8);
  EXPECT_EQ((*scan)[0].ModifiedNs, 1'700'000'000'000'000'000);
  EXPECT_EQ((*scan)[1].Slug, "linked");  // the link's target
  // The size of the target, unlike ListDocs, which gives that of the link: a scan has to notice
  // when the target changes.
  EXPECT_EQ((*scan)[1].Size, 19);
  EXPECT_TRUE((*scan)[1].Linked);
  EXPECT_FALSE((*scan)[0].Linked);
  // A second name raises the link count of the inode, and through that name the file could change
  // unseen in docs/. The slug's own path is the same as before.
  fs::create_hard_link(doc("guide.md"), tmp_.path() + "/second-name.md");
  EXPECT_TRUE(eng_->StatDocs(std::vector<std::string>{"guide"})[0]->Linked);
  fs::remove(tmp_.path() + "/second-name.md");

  // A rewrite of the same size is another file (rename) or a later time.
  const DocFile before = (*scan)[0];
  // Also 8 bytes, like "# Guide\n", so the difference has to come from the times or the inode.
  WriteFile(doc("guide.md"), "# Other\n");
  auto again = eng_->ScanDocs();
  ASSERT_TRUE(again.has_value());
  auto it = std::find_if(again->begin(), again->end(), [](const DocFile& f) { return f.Slug == "guide"; });
  ASSERT_NE(it, again->end());
  EXPECT_NE(*it, before);

  // The directory's own stamp changes with its names, not with a document's text.
  auto stamp = eng_->DocsDirStamp();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_NE(stamp->Inode, 0u);
  // Writing into an existing file leaves the directory's time alone; the equality would not hold
  // if WriteFile made a new file and renamed it into place.
  WriteFile(doc("guide.md"), "# Other again\n");
  EXPECT_EQ(eng_->DocsDirStamp().value().ModifiedNs, stamp->ModifiedNs);
  WriteFile(doc("new.md"), "# New\n");
  EXPECT_NE(eng_->DocsDirStamp().value().ModifiedNs, stamp->ModifiedNs);
  // StatDocs answers with one entry per slug in the order asked; a missing file, a FIFO and a
  // directory each give an empty entry, not an error for the whole call.
  const std::string some[] = {"new", "missing", "pipe", "folder"};
  auto stats = eng_->StatDocs(some);
  ASSERT_EQ(stats.size(), 4u);
  ASSERT_TRUE(stats[0].has_value());
  EXPECT_EQ(stats[0]->Slug, "new");
  EXPECT_FALSE(stats[1] || stats[2] || stats[3]);

  // Without docs/ the stamp is a DocFile of default values and the scan is empty, and neither call
  // fails.
  fs::remove_all(eng_->DocsDir());
  EXPECT_EQ(eng_->DocsDirStamp().value(), DocFile{});
  auto none = eng_->ScanDocs();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(DocsTest, SaveCreatesThenReplaces) {
  // Comments can be there before the document is; the save must count this one and leave it in
  // place.
  ASSERT_TRUE(eng_->AppendComment("my-doc", {.Role = "user", .Content = "kept"}));
  WriteFile(doc("my-doc.md"), "old");
  ::chmod(doc("my-doc.md").c_str(), 0600);
  auto replaced = eng_->SaveDoc(" My Doc ", {.Content = "# Mine\n\nnew text\n"});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_FALSE(replaced->Created);
  EXPECT_EQ(replaced->Content, "# Mine\n\nnew text\n");
  EXPECT_EQ(replaced->Meta.Slug, "my-doc");
  EXPECT_EQ(replaced->Meta.Title, "Mine");
  EXPECT_EQ(replaced->Meta.Size, 17);
  EXPECT_EQ(replaced->Meta.Comments, 1);
  auto st = eng_->Stat("my-doc");
  ASSERT_TRUE(st.has_value());
  // The time SaveDoc returns is the one a later Stat reads from the disk, so a client may compare
  // the two.
  EXPECT_EQ(st->Modified, replaced->Meta.Modified);
  EXPECT_EQ(testing::ReadFile(doc("my-doc.md")), "# Mine\n\nnew text\n");

  auto created = eng_->SaveDoc("fresh", {.Content = "", .Title = "Fresh Start"});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(created->Created);
  EXPECT_EQ(created->Meta.Title, "Fresh Start");
  EXPECT_EQ(created->Meta.Comments, 0);
  for (const char* name : {"my-doc.md", "fresh.md"}) {
    struct stat fst;
    ASSERT_EQ(::stat(doc(name).c_str(), &fst), 0);
    // The mode is the same for a replaced and a new document: the 0600 set above is not carried
    // over to the file that takes its place.
    EXPECT_EQ(fst.st_mode & 07777, 0644u) << name;
  }
  // Only the documents themselves: no temporary file is left, and no comments file is made.
  std::set<std::string> names;
  // The iterator also gives names that start with a dot, so a temporary file left behind would
  // show up here.
  for (const auto& e : fs::directory_iterator(eng_->DocsDir()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"fresh.md", "my-doc.md"}));
  EXPECT_FALSE(fs::exists(internal::commentPath(*eng_, "fresh")));
}

// A title is put in front, followed by an empty line, only when the content has no heading of its
// own that ExtractTitle finds; otherwise the text is stored byte for byte.
TEST_F(DocsTest, SaveGivesAHeadingForTheTitle) {
  const std::string late = std::string(70000, 'x') + "\n# Late\n";  // past what titles look at
  // A heading without text does not count and stays behind the new one. The title is trimmed and
  // each line break character in it becomes a blank, so "Two\r\nlines\n" loses its last break and
  // gets two blanks in the middle. A title that is blank adds nothing.
  struct Case {
    std::string what, content, title, stored;
  } cases[] = {
      {"own heading wins", "intro\n## Own ##\nbody", "Other", "intro\n## Own ##\nbody"},
      {"no heading", "body only\n", "  Core API  ", "# Core API\n\nbody only\n"},
      {"blank title", "body", " \t ", "body"},
      {"no title", "body", "", "body"},
      {"empty content", "", "T", "# T\n\n"},
      {"blank first heading", "##   \nbody", "T", "# T\n\n##   \nbody"},
      {"line breaks in the title", "body", "Two\r\nlines\n", "# Two  lines\n\nbody"},
      {"heading beyond 64 KiB", late, "Early", "# Early\n\n" + late},
  };
  // One slug serves all rows, so from the second on each save replaces the text of the row before,
  // and nothing of that may remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = eng_->SaveDoc("titled", {.Content = c.content, .Title = c.title});
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->Content, c.stored);
    EXPECT_EQ(testing::ReadFile(doc("titled.md")), c.stored);
    // The title returned must be the one found in the text as stored, with the heading added, or
    // the slug's where there is none.
    EXPECT_EQ(saved->Meta.Title, ExtractTitle(c.stored, "titled"));
  }
}

TEST_F(DocsTest, SaveCheckSeesTheStoredTextAndCanRefuse) {
  const errors::Error refused("refused");
  // What each call of the check was given, in order; nullopt stands for the null pointer, that is,
  // for no document.
  std::vector<std::optional<std::string>> seen;
  // Makes a check that notes the text it is shown and then agrees or refuses. `ok` is copied,
  // because the check is used after this call has returned.
  auto check = [&](bool ok) {
    return [&, ok](const std::string* current) -> errors::Result<void> {
      seen.push_back(current ? std::optional<std::string>(*current) : std::nullopt);
      if (ok) return {};
      return errors::Fail(refused);
    };
  };
  auto first = eng_->SaveDoc("checked", {.Content = "one"}, check(false));
  ASSERT_FALSE(first.has_value());
  // The very error of the check comes back, without a prefix, so callers can recognise their own
  // refusal.
  EXPECT_TRUE(first.error().SameAs(refused));
  EXPECT_FALSE(fs::exists(doc("checked.md")));
  ASSERT_TRUE(eng_->SaveDoc("checked", {.Content = "two"}, check(true)));
  auto third = eng_->SaveDoc("checked", {.Content = "three"}, check(false));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(testing::ReadFile(doc("checked.md")), "two");
  // The refused first save left nothing behind, so the second check sees no document either; the
  // third sees what the second stored.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "two"}));

  // A directory or FIFO in the document's place is no document, with a check or without:
  // the write does not happen and the thing stays.
  fs::create_directory(doc("dir.md"));
  ASSERT_EQ(::mkfifo(doc("pipe.md").c_str(), 0644), 0);
  fs::create_symlink(doc("dir.md"), doc("dirlink.md"));
  for (const std::string slug : {"dir", "pipe", "dirlink"}) {
    for (bool checked : {true, false}) {
      SCOPED_TRACE(slug + (checked ? " with a check" : " without"));
      auto r = eng_->SaveDoc(slug, {.Content = "x"}, checked ? check(true) : DocCheck{});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "storage: not found: doc \"" + slug + "\"");
      EXPECT_TRUE(errors::Is(r.error(), ErrNotFound));
    }
  }
  // Still three: for a directory, a FIFO or a link to a directory the save gives up before it asks
  // the check, which could only have been told that there is no document.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(fs::is_directory(doc("dir.md")));
  EXPECT_TRUE(fs::is_fifo(doc("pipe.md")));
  EXPECT_TRUE(fs::is_symlink(doc("dirlink.md")));
}

// Returns the size in bytes of the document removed, and takes its comments file along.
TEST_F(DocsTest, DeleteRemovesTheDocumentAndItsComments) {
  WriteFile(doc("gone.md"), "# Gone\n");
  ASSERT_TRUE(eng_->AppendComment("gone", {.Role = "user", .Content = "bye"}));
  WriteFile(doc("alone.md"), "12345");
  auto size = eng_->DeleteDoc(" Gone ");
  ASSERT_TRUE(size.has_value()) << size.error().message();
  EXPECT_EQ(*size, 7);
  EXPECT_FALSE(fs::exists(doc("gone.md")));
  EXPECT_FALSE(fs::exists(internal::commentPath(*eng_, "gone")));
  // A failure would give -1, which no file size can be.
  EXPECT_EQ(eng_->DeleteDoc("alone").value_or(-1), 5);  // no comments file is fine

  // A link goes, what it points to stays.
  const std::string target = tmp_.path() + "/outside.md";
  WriteFile(target, "# Outside\n");
  fs::create_symlink(target, doc("linked.md"));
  // The root of the link's target does not matter to the delete: it removes the name in docs/ and
  // does not touch the file behind it.
  ASSERT_TRUE(eng_->DeleteDoc("linked").has_value());
  EXPECT_FALSE(fs::is_symlink(doc("linked.md")));
  EXPECT_EQ(testing::ReadFile(target), "# Outside\n");

  fs::create_directory(doc("dir.md"));
  ASSERT_EQ(::mkfifo(doc("pipe.md").c_str(), 0644), 0);
  // A link that leads nowhere is no document, so deleting it fails and the link stays.
  fs::create_symlink(tmp_.path() + "/missing.md", doc("dangling.md"));
  ASSERT_TRUE(eng_->AppendComment("other", {.Role = "user", .Content = "stays"}));
  // "Gone" was deleted above, so a second delete finds nothing and says so, quoting the name as it
  // was sent. Where there is no document nothing is removed, neither the odd thing at its path nor
  // comments under its slug.
  struct Case {
    std::string slug, msg;
    const errors::Error* kind;
  } cases[] = {
      {"Gone", "storage: not found: doc \"Gone\"", &ErrNotFound},
      {"other", "storage: not found: doc \"other\"", &ErrNotFound},  // comments but no document
      {"dir", "storage: not found: doc \"dir\"", &ErrNotFound},
      {"pipe", "storage: not found: doc \"pipe\"", &ErrNotFound},
      {"dangling", "storage: not found: doc \"dangling\"", &ErrNotFound},
      {"../other", "storage: invalid slug: slug \"../other\" contains path separators",
       &ErrInvalidSlug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    auto r = eng_->DeleteDoc(c.slug);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.msg);
    EXPECT_TRUE(errors::Is(r.error(), *c.kind));
  }
  EXPECT_TRUE(fs::is_directory(doc("dir.md")));
  EXPECT_TRUE(fs::is_fifo(doc("pipe.md")));
  EXPECT_TRUE(fs::is_symlink(doc("dangling.md")));
  EXPECT_EQ(eng_->ListComments("other")->size(), 1u);
}

TEST_F(DocsTest, WritesHoldTheSlugsLock) {
  WriteFile(doc("held.md"), "old");
  // The test itself holds the lock of this slug, which stands for a write in progress.
  auto held = internal::lockFor(*eng_, "held");
  ASSERT_TRUE(held.has_value());
  // "Held" has to wait for the lock of "held": the lock belongs to the slug, not to the name as
  // the caller wrote it.
  auto save = std::async(std::launch::async,
                         [&] { return eng_->SaveDoc("Held", {.Content = "new"}).has_value(); });
  auto del = std::async(std::launch::async, [&] { return eng_->DeleteDoc("held").has_value(); });
  auto other = std::async(std::launch::async,
                          [&] { return eng_->SaveDoc("other", {.Content = "x"}).has_value(); });
  // Another slug's save must get through in the meantime, which shows that locks are per slug and
  // that the two waiting calls do not hold up the whole engine.
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready)
      << "a save waited for another slug's lock";
  EXPECT_TRUE(other.get());
  // Gives both blocked calls time to go ahead wrongly; without the pause they might merely not
  // have started yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(save.wait_for(0s), std::future_status::ready)
      << "a save went ahead without its slug's lock";
  EXPECT_NE(del.wait_for(0s), std::future_status::ready)
      << "a delete went ahead without its slug's lock";
  EXPECT_EQ(testing::ReadFile(doc("held.md")), "old");
  held->unlock();
  // Either call may get the lock first. The save succeeds in both orders, since it creates the
  // document again if the delete came before it, so what is in docs/ afterwards is not checked.
  EXPECT_TRUE(save.get());
  del.get();
  // Nobody holds or waits for a lock any more, so the table is empty again.
  EXPECT_EQ(internal::lockTableSize(*eng_), 0u);
}

// Crash safety of saves: a child process saves one document over and over, each time a
// text of another length whose every line names its version, and acknowledges each save
// that returned; it is killed at random moments. After every kill the document is exactly
// the last acknowledged text or the one being saved, never a mix, a cut or empty.
constexpr const char* kSaveChildEnv = "PELLOR_STORAGE_SAVE_CRASH_ROOT";
// The descriptor on which the child finds the write end of the pipe. The parent puts it there with
// dup2, whose copy does not have the close-on-exec flag and so survives execve.
constexpr int kSaveAckFd = 3;

// Depends on `v` alone, so the parent can build the expected text again. Version 0 has 500 lines
// of the letter a; version 1 has 500 + 7919 % 1500 = 919 lines of the letter b. Neighbouring
// versions thus differ in length and in each line, and a mix of two or a cut cannot equal either.
std::string versionText(int v) {
  std::string line = "version " + std::to_string(v) + " " + std::string(60, 'a' + v % 26) + "\n";
  std::string out;
  const int lines = 500 + (v * 7919) % 1500;  // 35 to 140 KB
  out.reserve(line.size() * static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) out += line;
  return out;
}

// Not a test by itself: without the variable it is skipped, and with it the loop ends only by a
// kill or by _Exit. The exit codes 3, 4 and 5 tell a failed start, save and acknowledgement apart
// in the status the parent prints.
TEST(SaveCrash, ChildSaveLoop) {
  const char* root = std::getenv(kSaveChildEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of KilledSaverLeavesAWholeText";
  auto eng = New(root);
  if (!eng) std::_Exit(3);
  auto start = (*eng)->ReadDoc("crash");
  int v = 0;
  // Goes on after the stored version. The text begins with "version ", 8 characters, and the
  // number runs to the next blank: from "version 12 mmm" it takes "12" and starts at 13.
  if (start) v = std::stoi(start->substr(8, start->find(' ', 8) - 8)) + 1;
  for (;; ++v) {
    // The save has to return before the number is written. Acknowledged earlier, a version could
    // be reported that is not in the file yet, and the parent would take a correct store for a
    // broken one.
    if (!(*eng)->SaveDoc("crash", {.Content = versionText(v)})) std::_Exit(4);
    const std::string line = std::to_string(v) + "\n";
    // So short a write to a pipe is done whole or not at all, so a kill does not leave half a
    // number for the parent to read.
    if (::write(kSaveAckFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::_Exit(5);
  }
}

TEST(SaveCrash, KilledSaverLeavesAWholeText) {
  TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  std::vector<std::string> envStore;
  // Drops a value inherited from outside, so that the child finds the variable once, with this
  // test's root.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kSaveChildEnv)) envStore.emplace_back(*e);
  }
  envStore.push_back(std::string(kSaveChildEnv) + "=" + tmp.path());
  std::vector<char*> envp;
  // The pointers lead into the strings of envStore, so all strings must be in it first: a later
  // push_back could move them.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = "storage_test", filter = "--gtest_filter=SaveCrash.ChildSaveLoop";
  char* argv[] = {arg0.data(), filter.data(), nullptr};

  std::mt19937 rng(std::random_device{}());
  int lastAcked = -1;
  int inFlight = 0;  // rounds killed while a later version than the acknowledged one was stored
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    // Close-on-exec keeps the original ends out of the child's program, which is left with its
    // copy at kSaveAckFd. Once the child is dead and the parent has closed its own write end,
    // reading comes to an end.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // argv and envp are built before the fork, so the child has only plain system calls to make
    // before it becomes another program.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], kSaveAckFd);
      ::dup2(devnull, 1);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(devnull);
    std::string got;
    char buf[4096];
    // Waits for a first acknowledgement, so that the kill falls into the save loop and not into
    // the start of the program. If the child ends before that, read returns 0 and the status check
    // below reports it.
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Between 0 and 8 ms, so that over the rounds the kills land at different stages of a save.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Numbers written before the kill are still in the pipe. Left unread, they would make
    // lastAcked too old, and a correct document would look two or more versions ahead.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child ended early, status " << status;
    // Only numbers that end in a line break count: "12\n13\n" gives 12, then 13.
    for (std::size_t pos = 0, nl; (nl = got.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      lastAcked = std::max(lastAcked, std::stoi(got.substr(pos, nl - pos)));
    }
    ASSERT_GE(lastAcked, 0);

    auto stored = (*eng)->ReadDoc("crash");
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // With 13 acknowledged the document holds 13, or 14 if the kill came between its storing and
    // its acknowledgement. It cannot hold 15, because that save starts only after 14 was
    // acknowledged.
    const bool old = *stored == versionText(lastAcked);
    const bool next = *stored == versionText(lastAcked + 1);
    ASSERT_TRUE(old || next) << "after version " << lastAcked << " the document holds "
                             << stored->size() << " bytes beginning " << stored->substr(0, 80);
    if (next) {
      ++inFlight;
      lastAcked++;  // the next child starts after the stored version
    }
    for (const auto& e : fs::directory_iterator((*eng)->DocsDir())) {
      const std::string name = e.path().filename().string();
      // A killed save may leave its temporary file, since nobody was there to remove it; any other
      // name in docs/ is an error.
      EXPECT_TRUE(name == "crash.md" || name.starts_with(".pellor-tmp-")) << name;
    }
  }
  std::cout << "[          ] killed 50 times; " << inFlight
            << " kills fell after a rename and before its acknowledgement\n";
}

TEST(DocMetaJSON, MembersInOrder) {
  DocMeta d{"guide", "Guide <1> & more", 42, 3, timefmt::Instant{1700000000, 500000000, 0}};
  auto v = ToJSON(d);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*json::Encode(*v), R"({
  "slug": "guide",
  "title": "Guide \u003c1\u003e \u0026 more",
  "size": 42,
  "comments": 3,
  "modified": "2023-11-14T22:13:20.5Z"
}
)");
}

}  // namespace
}  // namespace pellor::storage
