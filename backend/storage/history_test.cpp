// The documents' history: every write a commit on one branch that plain git reads, the
// import at the first open, changes made on disk recorded once per version, deletes that keep
// the comments and can be undone, both or neither of a delete's files, the reads (pages,
// revisions, diffs, the deleted documents), packing and the repair after a crash.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/history.hpp"
#include "storage/history_testing.hpp"
#include "storage/internal.hpp"
#include "storage/storage_testing.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellor::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fsck;
using testing::Git;
using testing::Lines;
using testing::TempDir;
using testing::WriteFile;

const Author kAda{.Name = "Ada Lovelace", .Email = "ada@example.com"};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_.path() + "/docs/guide.md", "# Guide\n\nfirst\n");
    WriteFile(tmp_.path() + "/docs/notes.md", "# Notes\n");
    WriteFile(tmp_.path() + "/docs/My Doc.md", "not a document\n");
    Open();
  }
  // A fresh engine on the root, as a new process would have.
  void Open() {
    eng_.reset();
    auto e = New(tmp_.path());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    eng_ = *e;
    // Commit times a second apart, so that the order of the revisions shows in them too.
    eng_->Now = [this] { return timefmt::Instant::FromTimespec(1'700'000'000 + clock_++, 0); };
    auto h = eng_->OpenHistory();
    ASSERT_TRUE(h.has_value()) << h.error().message();
  }
  History& history() { return *eng_->DocHistory(); }
  std::string doc(std::string_view slug) const {
    return tmp_.path() + "/docs/" + std::string(slug) + ".md";
  }
  std::string comments(std::string_view slug) const {
    return tmp_.path() + "/comments/" + std::string(slug) + "-comments.json";
  }
  // The kinds of the slug's revisions, newest first.
  std::vector<std::string> kinds(std::string_view slug) {
    auto page = history().List(slug, kMaxHistoryLimit, "");
    EXPECT_TRUE(page.has_value()) << page.error().message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& r : page->Revisions) out.push_back(r.Kind);
    }
    return out;
  }
  // git fsck of the repository, with the engine closed first: its packing removes loose
  // objects as it packs them, which a git fsck running beside it would miss.
  std::string closedFsck() {
    eng_.reset();
    return Fsck(tmp_.path());
  }
  std::vector<Revision> revisions(std::string_view slug) {
    auto page = history().List(slug, kMaxHistoryLimit, "");
    EXPECT_TRUE(page.has_value()) << page.error().message();
    return page ? page->Revisions : std::vector<Revision>{};
  }
  std::string gitLog(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"log", "--format=%s|%an|%ae"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Git(tmp_.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir tmp_;
  std::int64_t clock_ = 0;
  std::shared_ptr<Engine> eng_;
};

TEST_F(HistoryTest, FirstOpenImportsEveryDocumentOnce) {
  EXPECT_EQ(gitLog(), "import|anonymous|anonymous\n");
  EXPECT_EQ(Git(tmp_.path(), {"symbolic-ref", "HEAD"}).out, "refs/heads/main\n");
  EXPECT_EQ(Git(tmp_.path(), {"ls-tree", "-r", "--name-only", "main"}).out,
            "docs/guide.md\ndocs/notes.md\n");
  EXPECT_EQ(Git(tmp_.path(), {"show", "main:docs/guide.md"}).out, "# Guide\n\nfirst\n");
  auto r = revisions("guide");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Kind, "import");
  EXPECT_EQ(r[0].Author, "anonymous");
  EXPECT_EQ(r[0].Size, 15);
  EXPECT_EQ(r[0].ID.size(), 40u);
  EXPECT_EQ(r[0].Time, timefmt::Instant::FromTimespec(1'700'000'000, 0));
  // The next start finds the branch and imports nothing.
  Open();
  EXPECT_EQ(gitLog(), "import|anonymous|anonymous\n");
  EXPECT_EQ(closedFsck(), "");
}

TEST_F(HistoryTest, EveryWriteIsOneCommitThatGitReads) {
  ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\nsecond\n", .Summary = "Second words"},
                            {}, kAda));
  ASSERT_TRUE(eng_->SaveDoc("Fresh Start", {.Content = "body\n", .Title = "Fresh Start"}));
  ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\nsecond\n"}, {},
                            {.Name = "Bo <b>", .Email = "x<y>"}));
  ASSERT_TRUE(eng_->AppendComment("guide", {.Role = "user", .Content = "keep me"}));
  ASSERT_TRUE(eng_->DeleteDoc("guide", kAda));
  EXPECT_EQ(gitLog(),
            "delete guide|Ada Lovelace|ada@example.com\n"
            "save guide|Bo b|xy\n"
            "create fresh-start|anonymous|anonymous\n"
            "save guide|Ada Lovelace|ada@example.com\n"
            "import|anonymous|anonymous\n");
  // One document's whole life, as git tells it.
  auto life = Git(tmp_.path(), {"log", "-p", "--format=%s", "--", "docs/guide.md"});
  EXPECT_NE(life.out.find("delete guide\n"), std::string::npos) << life.out;
  EXPECT_NE(life.out.find("-second\n"), std::string::npos) << life.out;
  EXPECT_NE(life.out.find("+second\n"), std::string::npos) << life.out;
  // The delete keeps the comments file in its tree; the summary is the message's body.
  EXPECT_NE(Git(tmp_.path(), {"show", "main:comments/guide-comments.json"}).out.find("keep me"),
            std::string::npos);
  EXPECT_EQ(Git(tmp_.path(), {"log", "-1", "--skip=3", "--format=%b"}).out, "Second words\n\n");

  auto r = revisions("guide");
  ASSERT_EQ(r.size(), 4u);
  const std::string want[][3] = {{"delete", "Ada Lovelace", ""},
                                 {"save", "Bo b", ""},
                                 {"save", "Ada Lovelace", "Second words"},
                                 {"import", "anonymous", ""}};
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].Kind, want[i][0]);
    EXPECT_EQ(r[i].Author, want[i][1]);
    EXPECT_EQ(r[i].Summary, want[i][2]);
    EXPECT_EQ(r[i].Size, i == 3 ? 15 : 16);  // a delete tells the size of what it removed
    if (i > 0) {
      EXPECT_LT(r[i].Time, r[i - 1].Time);
    }
  }
  EXPECT_TRUE(r[0].Removed);
  EXPECT_EQ(kinds("fresh-start"), (std::vector<std::string>{"create"}));
  EXPECT_EQ(Git(tmp_.path(), {"rev-list", "--count", "--merges", "main"}).out, "0\n");
  EXPECT_EQ(closedFsck(), "");
}

TEST_F(HistoryTest, ChangesOnDiskAreRecordedOncePerVersion) {
  struct Case {
    std::string name;
    std::function<void()> notice;  // how the store comes to see the document
  } cases[] = {
      {"read", [&] { ASSERT_TRUE(eng_->ReadDoc("guide")); }},
      {"served", [&] { ASSERT_TRUE(eng_->OpenDoc("guide", true)); }},
      {"listing", [&] { ASSERT_TRUE(eng_->Listing(true)); }},
      {"history", [&] {}},
  };
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = revisions("guide").size();
    WriteFile(doc("guide"), "# Guide\n\nedited by hand " + std::to_string(++version) + "\n");
    for (int i = 0; i < 3; ++i) {
      c.notice();
      history().Settle();
    }
    auto r = revisions("guide");
    ASSERT_EQ(r.size(), before + 1) << "not once per version";
    EXPECT_EQ(r[0].Kind, "external");
    EXPECT_EQ(r[0].Author, "anonymous");
    EXPECT_FALSE(r[0].Removed);
    auto text = history().Text("guide", r[0].ID);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->Text, "# Guide\n\nedited by hand " + std::to_string(version) + "\n");
  }
  // A document added and one removed by hand: the listing sees both.
  WriteFile(doc("added"), "# Added\n");
  fs::remove(doc("notes"));
  ASSERT_TRUE(eng_->Listing(false));
  history().Settle();
  EXPECT_EQ(kinds("added"), (std::vector<std::string>{"external"}));
  auto notes = revisions("notes");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Kind, "external");
  EXPECT_TRUE(notes[0].Removed);
  EXPECT_EQ(notes[0].Size, 8);
  auto deleted = history().Deleted();
  ASSERT_TRUE(deleted.has_value());
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].Slug, "notes");
  EXPECT_EQ((*deleted)[0].Title, "Notes");
  // A save over a text changed by hand keeps that text as its own revision first.
  WriteFile(doc("guide"), "# Guide\n\nunseen\n");
  ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\nsaved\n"}));
  auto r = revisions("guide");
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0].Kind, "save");
  EXPECT_EQ(r[1].Kind, "external");
  EXPECT_EQ(history().Text("guide", r[1].ID)->Text, "# Guide\n\nunseen\n");
  // Missing slugs leave nothing behind.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(eng_->OpenDoc("missing-" + std::to_string(i)));
  history().Settle();
  EXPECT_TRUE(errors::Is(history().List("missing-1", 10, "").error(), ErrNotFound));
  EXPECT_EQ(closedFsck(), "");
}

TEST_F(HistoryTest, DeletedDocumentComesBackWithItsComments) {
  ASSERT_TRUE(eng_->AppendComment("guide", {.Role = "user", .Content = "first comment"}));
  ASSERT_TRUE(eng_->AppendComment("guide", {.Role = "operator", .Content = "second comment"}));
  ASSERT_TRUE(eng_->DeleteDoc("guide"));
  EXPECT_FALSE(fs::exists(doc("guide")));
  EXPECT_FALSE(fs::exists(comments("guide")));
  auto deleted = history().Deleted();
  ASSERT_TRUE(deleted.has_value());
  ASSERT_EQ(deleted->size(), 1u);
  const DeletedDoc gone = (*deleted)[0];
  EXPECT_EQ(gone.Slug, "guide");
  EXPECT_EQ(gone.Title, "Guide");
  EXPECT_EQ(gone.Rev.Kind, "delete");
  // Its revision shows the text it removed.
  EXPECT_EQ(history().Text("guide", gone.Rev.ID)->Text, "# Guide\n\nfirst\n");

  // A comment posted meanwhile stays beside the ones that come back.
  ASSERT_TRUE(eng_->AppendComment("guide", {.Role = "developer", .Content = "posted while gone"}));
  auto restored = eng_->RestoreDoc("guide", gone.Rev.ID, {}, kAda);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_TRUE(restored->Created);
  EXPECT_EQ(restored->Content, "# Guide\n\nfirst\n");
  EXPECT_EQ(restored->Meta.Comments, 3);
  EXPECT_EQ(testing::ReadFile(doc("guide")), "# Guide\n\nfirst\n");
  std::vector<std::string> contents;
  const auto listed = eng_->ListComments("guide");
  ASSERT_TRUE(listed.has_value());
  for (const auto& c : *listed) contents.push_back(c.Content);
  EXPECT_EQ(contents,
            (std::vector<std::string>{"first comment", "second comment", "posted while gone"}));
  EXPECT_TRUE(history().Deleted()->empty());
  auto r = revisions("guide");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Kind, "restore");
  EXPECT_EQ(r[0].Summary, "restored from " + gone.Rev.ID.substr(0, 12));
  EXPECT_EQ(r[0].Author, "Ada Lovelace");
  // The tree no longer keeps the comments: the document has them again.
  EXPECT_NE(Git(tmp_.path(), {"show", "main:comments/guide-comments.json"}).status, 0);

  // A restore over a present document replaces its text, conditions apply, comments stay.
  ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\nthird\n"}));
  const std::string imported = r.back().ID;
  auto refused =
      eng_->RestoreDoc("guide", imported, [](const std::string*) -> errors::Result<void> {
        return errors::Fail(errors::Error("refused"));
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refused");
  auto again = eng_->RestoreDoc("guide", imported, {}, {}, "back to the start");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(testing::ReadFile(doc("guide")), "# Guide\n\nfirst\n");
  EXPECT_EQ(revisions("guide")[0].Summary, "back to the start");
  EXPECT_EQ(eng_->ListComments("guide")->size(), 3u);

  struct Case {
    std::string slug, id;
    const errors::Error* kind;
    std::string message;
  } cases[] = {
      {"guide", "nothex", &ErrInvalidRevision,
       "storage: invalid revision: \"nothex\" is not 40 hexadecimal digits"},
      {"guide", std::string(40, '0'), &ErrNotFound,
       "storage: not found: revision \"" + std::string(40, '0') + "\" of doc \"guide\""},
      {"notes", r[0].ID, &ErrNotFound,
       "storage: not found: revision \"" + r[0].ID + "\" of doc \"notes\""},
      {"never", imported, &ErrNotFound, "storage: not found: history of doc \"never\""},
      {"a..b", imported, &ErrInvalidSlug, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.id);
    auto res = eng_->RestoreDoc(c.slug, c.id);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(errors::Is(res.error(), *c.kind)) << res.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(res.error().message(), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(doc("never")));
  EXPECT_EQ(closedFsck(), "");
}

// Sets or clears the immutable attribute, which keeps even root from removing a file; false
// where the file system has none.
bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A delete whose document or comments file cannot go leaves both as they were, the history
// too; a later document of that name starts without the old comments.
TEST(DeleteBothOrNeither, WithAndWithoutHistory) {
  for (const bool withHistory : {false, true}) {
    SCOPED_TRACE(withHistory ? "history on" : "history off");
    TempDir tmp;
    WriteFile(tmp.path() + "/docs/alpha.md", "# Alpha\n");
    auto eng = New(tmp.path());
    ASSERT_TRUE(eng.has_value());
    if (withHistory) {
      ASSERT_TRUE((*eng)->OpenHistory());
    }
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(
          (*eng)->AppendComment("alpha", {.Role = "user", .Content = "c" + std::to_string(i)}));
    const std::string docFile = tmp.path() + "/docs/alpha.md";
    const std::string commentsFile = tmp.path() + "/comments/alpha-comments.json";
    const std::string commentsBefore = testing::ReadFile(commentsFile);
    for (const std::string& stuck : {commentsFile, docFile}) {
      SCOPED_TRACE(stuck);
      if (!setImmutable(stuck, true)) GTEST_SKIP() << "no immutable attribute here";
      auto r = (*eng)->DeleteDoc("alpha");
      setImmutable(stuck, false);
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(errors::Is(r.error(), ErrNotFound)) << r.error().message();
      EXPECT_EQ(testing::ReadFile(docFile), "# Alpha\n");
      EXPECT_EQ(testing::ReadFile(commentsFile), commentsBefore);
      if (withHistory) {
        EXPECT_EQ(Git(tmp.path(), {"log", "--format=%s"}).out, "import\n");
        EXPECT_TRUE((*eng)->DocHistory()->Deleted()->empty());
      }
    }
    ASSERT_TRUE((*eng)->DeleteDoc("alpha"));
    ASSERT_TRUE((*eng)->SaveDoc("alpha", {.Content = "# Alpha again\n"}));
    EXPECT_TRUE((*eng)->ListComments("alpha")->empty());
    if (withHistory) {
      eng->reset();
      EXPECT_EQ(Fsck(tmp.path()), "");
    }
  }
}

TEST_F(HistoryTest, PagesAndErrors) {
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\n" + std::to_string(i) + "\n"}));
  }
  const auto all = revisions("guide");
  ASSERT_EQ(all.size(), 8u);
  std::vector<std::string> seen;
  std::string before;
  int pages = 0;
  for (;; ++pages) {
    auto page = history().List("Guide", 3, before);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& r : page->Revisions) seen.push_back(r.ID);
    if (page->Next.empty()) break;
    EXPECT_EQ(page->Next, page->Revisions.back().ID);
    before = page->Next;
  }
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(seen.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(seen[i], all[i].ID);
  // The oldest revision as `before`: nothing older, no next page.
  auto end = history().List("guide", 3, all.back().ID);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->Revisions.empty());
  EXPECT_TRUE(end->Next.empty());
  // Upper-case hexadecimal names the same revision.
  EXPECT_EQ(history().Text("guide", text::ToUpper(all[2].ID))->Rev.ID, all[2].ID);

  struct Case {
    std::string slug, before;
    const errors::Error* kind;
  } cases[] = {
      {"guide", "abc", &ErrInvalidRevision},
      {"guide", std::string(40, 'g'), &ErrInvalidRevision},
      {"guide", std::string(40, 'a'), &ErrNotFound},
      {"nobody", "", &ErrNotFound},
      {"../x", "", &ErrInvalidSlug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.before);
    auto r = history().List(c.slug, 10, c.before);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), *c.kind)) << r.error().message();
    auto t = history().Text(c.slug, c.before.empty() ? all[0].ID : c.before);
    ASSERT_FALSE(t.has_value());
  }
}

TEST_F(HistoryTest, Diffs) {
  ASSERT_TRUE(eng_->SaveDoc("fresh", {.Content = "one\ntwo\n"}));
  ASSERT_TRUE(eng_->SaveDoc("fresh", {.Content = "one\n2\n"}));
  ASSERT_TRUE(eng_->SaveDoc("fresh", {.Content = "one\n2\n"}));
  ASSERT_TRUE(eng_->DeleteDoc("fresh"));
  const auto r = revisions("fresh");  // delete, save (unchanged), save, create
  ASSERT_EQ(r.size(), 4u);
  auto diff = [&](const std::string& id, const std::string& to = {}) {
    auto d = history().Diff("fresh", id, to);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or("");
  };
  const std::string created = diff(r[3].ID);
  EXPECT_NE(created.find("--- /dev/null\n+++ b/docs/fresh.md\n"), std::string::npos) << created;
  EXPECT_NE(created.find("+one\n+two\n"), std::string::npos) << created;
  const std::string changed = diff(r[2].ID);
  EXPECT_NE(
      changed.find("--- a/docs/fresh.md\n+++ b/docs/fresh.md\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n"),
      std::string::npos)
      << changed;
  EXPECT_EQ(diff(r[1].ID), "");  // a save that changed nothing
  const std::string removed = diff(r[0].ID);
  EXPECT_NE(removed.find("+++ /dev/null\n"), std::string::npos) << removed;
  EXPECT_NE(removed.find("-one\n-2\n"), std::string::npos) << removed;
  // From one revision to another, either way round.
  EXPECT_EQ(diff(r[3].ID, r[1].ID), changed);
  const std::string back = diff(r[1].ID, r[3].ID);
  EXPECT_NE(back.find("-2\n+two\n"), std::string::npos) << back;
  EXPECT_EQ(diff(r[2].ID, r[1].ID), "");
  ASSERT_FALSE(history().Diff("fresh", r[0].ID, "zz").has_value());
  EXPECT_TRUE(
      errors::Is(history().Diff("fresh", r[0].ID, std::string(40, 'b')).error(), ErrNotFound));
}

TEST_F(HistoryTest, PackingKeepsEveryRevisionAndFewPacks) {
  const std::string objects = tmp_.path() + "/history.git/objects";
  auto loose = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(objects)) {
      if (e.is_regular_file() && e.path().parent_path().filename() != "pack" &&
          e.path().filename().string().size() == 38)
        ++n;
    }
    return n;
  };
  auto packs = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(objects + "/pack"))
      n += e.path().extension() == ".idx";
    return n;
  };
  std::size_t saves = 0;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 20; ++i, ++saves) {
      ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\n" + std::string(2000, 'x') +
                                                     std::to_string(saves) + "\n"}));
    }
    auto stats = history().Pack();
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
    EXPECT_EQ(loose(), 0u);
    EXPECT_LE(packs(), 5u) << "round " << round;
  }
  EXPECT_EQ(revisions("guide").size(), std::min<std::size_t>(saves + 1, kMaxHistoryLimit));
  EXPECT_EQ(*history().Commits(), saves + 1);
  EXPECT_EQ(Git(tmp_.path(), {"rev-list", "--count", "main"}).out,
            std::to_string(saves + 1) + "\n");
  EXPECT_EQ(closedFsck(), "");
  // Another engine reads it all too, and the next packing there finds nothing to do.
  Open();
  EXPECT_EQ(*history().Commits(), saves + 1);
  auto stats = history().Pack();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->packed, 0u);
}

// A crash of the machine loses loose objects that had not reached the disk: the next open
// removes what is damaged and puts the branch back to the newest commit that is whole.
TEST_F(HistoryTest, RepairAfterACrashOfTheMachine) {
  ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\npacked\n"}));
  ASSERT_TRUE(history().Pack());
  const std::string durable = Git(tmp_.path(), {"rev-parse", "main"}).out;
  ASSERT_TRUE(eng_->SaveDoc("guide", {.Content = "# Guide\n\nlost\n"}));
  ASSERT_TRUE(eng_->SaveDoc("notes", {.Content = "# Notes\n\nlost too\n"}));
  eng_.reset();
  // The newest commit's tree, as a crash may leave a file that never got its data.
  const std::string tree = Git(tmp_.path(), {"rev-parse", "main^{tree}"}).out.substr(0, 40);
  const std::string path =
      tmp_.path() + "/history.git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2);
  ASSERT_TRUE(fs::exists(path));
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(path, 0);
  Open();
  EXPECT_EQ(Git(tmp_.path(), {"rev-parse", "main"}).out, durable);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(closedFsck(), "");
  Open();
  // What the disk holds is recorded again when seen.
  auto r = revisions("guide");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Kind, "external");
  EXPECT_EQ(history().Text("guide", r[0].ID)->Text, "# Guide\n\nlost\n");
}

// Writers in several threads and in two engines (as two processes would be) on one root:
// as many commits as writes, on one line.
TEST_F(HistoryTest, ConcurrentWritersKeepOneLine) {
  auto second = New(tmp_.path());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->OpenHistory());
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Engine& e = t % 2 == 0 ? *eng_ : **second;
      for (int i = 0; i < 15; ++i) {
        const std::string slug = t < 4 ? "guide" : "doc-" + std::to_string(t);
        if (e.SaveDoc(slug, {.Content = "# " + slug + "\n\n" + std::to_string(t) + "." +
                                        std::to_string(i) + "\n"}))
          ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 120);
  EXPECT_EQ(Git(tmp_.path(), {"rev-list", "--count", "main"}).out, "121\n");
  EXPECT_EQ(Git(tmp_.path(), {"rev-list", "--count", "--merges", "main"}).out, "0\n");
  EXPECT_EQ(*history().Commits(), 121u);
  EXPECT_EQ(*(*second)->DocHistory()->Commits(), 121u);
  EXPECT_EQ(revisions("guide").size(), 61u);
  second->reset();
  EXPECT_EQ(closedFsck(), "");
}

}  // namespace
}  // namespace pellor::storage
