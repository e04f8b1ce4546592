// What the store keeps for the heavy reads, the feed (Engine::Newest) and the listing with
// section counts (Engine::AudienceListing), checked against what a fresh reading of the
// files gives, after every change a user or an operator can make.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/engine.hpp"
#include "storage/internal.hpp"
#include "storage/segments.hpp"
#include "storage/slug.hpp"
#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// The feed as a fresh reading of every file gives it.
std::vector<FeedEntry> freshFeed(Engine& eng, const std::string& slug, const CommentScope& scope,
                                 const std::string& role, std::size_t n) {
  std::vector<FeedEntry> all;
  auto add = [&](const std::string& s, const std::string& title) {
    auto comments = eng.ListComments(s, scope);
    if (!comments) return;
    for (Comment& c : *comments) {
      if (role.empty() || c.Role == role) all.push_back({std::move(c), s, title});
    }
  };
  if (!slug.empty()) {
    auto content = eng.ReadDoc(slug);
    add(slug, content ? ExtractTitle(*content, slug) : TitleizeSlug(slug));
  } else {
    auto docs = eng.ListDocs();
    for (const DocMeta& d : *docs) add(d.Slug, d.Title);
  }
  std::sort(all.begin(), all.end(), FeedNewer);
  if (all.size() > n) all.resize(n);
  return all;
}

std::string describe(const std::vector<FeedEntry>& entries) {
  std::string out;
  for (const FeedEntry& e : entries) out += e.slug + "/" + e.comment.ID + " (" + e.title + ") ";
  return out;
}

class HeavyReads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = New(tmp_.path());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    eng_ = *e;
  }
  std::string doc(std::string_view slug) const {
    return eng_->DocsDir() + "/" + std::string(slug) + ".md";
  }
  // Writes `text` over the file in place, as an editor that does not rename does.
  static void Rewrite(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  TempDir tmp_;
  std::shared_ptr<Engine> eng_;
};

// Random changes of every kind, each followed by the feeds of several scopes, roles and
// documents, which must be what a fresh reading gives; and without a change, the very feed
// kept.
TEST_F(HeavyReads, FeedIsWhatTheFilesSayAfterEveryChange) {
  std::mt19937 rng(20);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> slugs = {"alpha", "beta", "gamma", "delta"};
  const char* roles[] = {"user", "operator", "developer"};
  const char* tenants[] = {"", "t1", "t2"};
  std::set<std::string> present;
  auto comment = [&](const std::string& slug, std::int64_t second) {
    CommentInput in;
    in.Role = roles[pick(3)];
    in.Content = "note " + std::to_string(second);
    in.TenantID = tenants[pick(3)];
    in.Timestamp = timefmt::Instant::FromTimespec(1'700'000'000 + second, 0);
    (void)eng_->AppendComment(slug, in);  // refused while the file is damaged
  };
  for (const std::string& s : slugs) {
    WriteFile(doc(s), "# Title of " + s + "\n\nText.\n");
    present.insert(s);
    for (int i = 0; i < 6; ++i) comment(s, pick(1000));
  }
  struct Key {
    std::string slug;
    CommentScope scope;
    std::string role;
    std::size_t n;
  };
  const std::vector<Key> keys = {
      {"", {}, "", 5},     {"", {}, "operator", 3}, {"", {"t1"}, "", 4},  {"", {""}, "user", 2},
      {"beta", {}, "", 4}, {"beta", {"t2"}, "", 2}, {"nodoc", {}, "", 3},
  };
  std::int64_t clock = 1000;
  for (int step = 0; step < 150; ++step) {
    // Now and then long enough after the last changes for what was read of the files to be
    // kept, so that feeds are also merged from what was kept and what changed.
    if (step % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string s = slugs[pick(4)];
    std::string what;
    switch (pick(9)) {
      case 0:
      case 1:
        what = "a new comment on " + s;
        comment(s, clock++);
        break;
      case 2:
        what = "an old comment on " + s;
        comment(s, pick(1000));
        break;
      case 3: {
        what = "a comment of " + s + " deleted";
        auto list = eng_->ListComments(s);
        if (list && !list->empty()) {
          ASSERT_TRUE(eng_->DeleteComment(s, (*list)[pick(static_cast<int>(list->size()))].ID));
        }
        break;
      }
      case 4:
        what = "the title of " + s + " changed in place";
        if (present.contains(s))
          Rewrite(doc(s), "# Now " + std::to_string(step % 10) + " of " + s + "\n");
        break;
      case 5:
        what = s + " removed, or back";
        if (present.erase(s)) {
          fs::remove(doc(s));
        } else {
          WriteFile(doc(s), "# Back: " + s + "\n");
          present.insert(s);
        }
        break;
      case 6: {
        what = "the comments of " + s + " rewritten by hand in place";
        auto list = eng_->ListComments(s);
        if (!list) break;
        if (!list->empty()) list->erase(list->begin() + pick(static_cast<int>(list->size())));
        auto text = internal::encodeComments(*list);
        ASSERT_TRUE(text.has_value());
        Rewrite(internal::commentPath(*eng_, s), *text);
        break;
      }
      case 7:
        what = "the comments file of " + s + " damaged, or removed";
        if (pick(2) == 0) {
          Rewrite(internal::commentPath(*eng_, s), "[{\"id\": ");
        } else {
          fs::remove(internal::commentPath(*eng_, s));
        }
        break;
      default:
        what = "comments of a slug without document";
        comment("nodoc", clock++);
        break;
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    for (const Key& k : keys) {
      SCOPED_TRACE("feed of '" + k.slug + "', tenant " + k.scope.tenant.value_or("(all)") +
                   ", role '" + k.role + "'");
      auto got = eng_->Newest(k.slug, k.scope, k.role, k.n);
      auto want = freshFeed(*eng_, k.slug, k.scope, k.role, k.n);
      // Only a feed of one document fails, when its comments file cannot be read.
      const bool unreadable = !k.slug.empty() && !eng_->ListComments(k.slug).has_value();
      ASSERT_EQ(got.has_value(), !unreadable) << (got ? "" : got.error().message());
      if (!got) continue;
      EXPECT_EQ(describe((*got)->entries), describe(want));
      if (!k.slug.empty()) {
        auto content = eng_->ReadDoc(k.slug);
        EXPECT_EQ((*got)->title, content ? ExtractTitle(*content, k.slug) : TitleizeSlug(k.slug));
      }
    }
  }
  // Nothing changed: the feed kept, not another.
  sleep(1);  // long enough after the last change for the files' stamps to be taken as they are
  for (const Key& k : keys) {
    auto first = eng_->Newest(k.slug, k.scope, k.role, k.n);
    auto again = eng_->Newest(k.slug, k.scope, k.role, k.n);
    if (!first) continue;
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(first->get(), again->get()) << "feed of '" << k.slug << "' made again";
  }
}

// The listing with section counts: each document's counts are those of the file as it is,
// whatever changed, and an unchanged listing is the one kept.
TEST_F(HeavyReads, AudienceListingIsWhatTheFilesSay) {
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (bool withComments : {false, true}) {
      auto l = eng_->AudienceListing(withComments);
      ASSERT_TRUE(l.has_value()) << l.error().message();
      auto plain = eng_->Listing(withComments);
      ASSERT_EQ((*l)->Docs.size(), (*plain)->Docs.size());
      ASSERT_EQ((*l)->Audiences.size(), (*l)->Docs.size());
      for (std::size_t i = 0; i < (*l)->Docs.size(); ++i) {
        const std::string& slug = (*l)->Docs[i].Slug;
        EXPECT_EQ(slug, (*plain)->Docs[i].Slug);
        auto content = eng_->ReadDoc(slug);
        ASSERT_EQ((*l)->Audiences[i].has_value(), content.has_value()) << slug;
        if (!content) continue;
        const AudienceCounts want = CountSections(*content);
        const AudienceCounts& got = *(*l)->Audiences[i];
        EXPECT_EQ(got.user, want.user) << slug;
        EXPECT_EQ(got.operator_, want.operator_) << slug;
        EXPECT_EQ(got.developer, want.developer) << slug;
        EXPECT_EQ(got.common, want.common) << slug;
        EXPECT_NE(
            (*l)->DocsJSON.find("\"audiences\": {\n        \"user\": " + std::to_string(want.user)),
            std::string::npos);
      }
    }
  };
  WriteFile(doc("ops"), "# Ops\n\n## Deployment\nx\n## Rollback\ny\n");
  WriteFile(doc("dev"), "# Dev\n\n## API\nx\n## Notes\ny\n");
  WriteFile(doc("big"), "# Big\n\n" + std::string(1 << 20, 'x') + "\n## For users\nz\n");
  check("at first");
  // In place, same size, well within one tick of the file's clock.
  Rewrite(doc("ops"), "# Ops\n\n## Deployment\nx\n## Notesaaa\ny\n");
  check("a section of ops no longer for operators");
  Rewrite(doc("big"), "# Big\n\n" + std::string(1 << 20, 'x') + "\n## The API\nz\n");
  check("the large document's last section for developers");
  fs::remove(doc("dev"));
  WriteFile(doc("fresh"), "# Fresh\n\n## For users\n");
  check("one removed, one added");
  fs::create_symlink(doc("ops"), doc("linked"));
  fs::create_symlink("/etc/hostname", doc("outside"));
  check("a link inside the root counts, one leading out is not listed");
  ::chmod(doc("fresh").c_str(), 0);
  if (::access(doc("fresh").c_str(), R_OK) != 0)
    check("a document that cannot be read has no counts");
  ::chmod(doc("fresh").c_str(), 0644);
  fs::remove(doc("linked"));
  fs::remove(doc("outside"));

  sleep(1);
  auto first = eng_->AudienceListing(true);
  auto again = eng_->AudienceListing(true);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get()) << "made again without a change";
  EXPECT_FALSE(eng_->SectionCounts("missing").has_value());
}

}  // namespace
}  // namespace pellor::storage
