/*
 * Exercises the store's set-up and its lower layers against real temporary directories: finding
 * and opening a data root, the per-slug locks, removal of stale temporary files, the clock hook,
 * and the atomic write and directory flush underneath. Lock tests hold a slug in one place, start
 * a second taker on another thread, and read a timeout on its future as proof that it waits;
 * releasing the first must then let it through. Several tests change state of the whole process
 * (environment, working directory, umask, file-size limit) and put it back, so they cannot share a
 * process with tests running in parallel.
 */
#include "storage/engine.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/errors.hpp"
#include "storage/internal.hpp"
#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets (or unsets) an environment variable and changes the working directory for one scope.
class EnvAndCwd {
 public:
  // The old directory and the old variable are both saved before anything changes. A nullopt
  // `dataDir` removes the variable, which is a different case from setting it to a blank string.
  EnvAndCwd(std::optional<std::string> dataDir, const std::string& cwd) : oldCwd_(fs::current_path()) {
    if (const char* v = std::getenv("PELLOR_DATA_DIR")) oldEnv_ = v;
    if (dataDir) {
      ::setenv("PELLOR_DATA_DIR", dataDir->c_str(), 1);
    } else {
      ::unsetenv("PELLOR_DATA_DIR");
    }
    fs::current_path(cwd);
  }
  // Locals are destroyed in reverse order, so a scope declared after its TempDir has left that
  // directory by the time the TempDir's destructor runs. Keep the two in that order.
  ~EnvAndCwd() {
    fs::current_path(oldCwd_);
    if (oldEnv_) {
      ::setenv("PELLOR_DATA_DIR", oldEnv_->c_str(), 1);
    } else {
      ::unsetenv("PELLOR_DATA_DIR");
    }
  }

 private:
  fs::path oldCwd_;
  // Empty when the variable was not set at all, so that the destructor unsets it again instead of
  // leaving an empty value behind.
  std::optional<std::string> oldEnv_;
};

// Resolves symbolic links, since the working directory is reported with links resolved: expected
// strings built on an unresolved temporary path would not match where a parent of it is a link.
// The path must exist, or fs::canonical throws.
std::string canonical(const std::string& p) { return fs::canonical(p).string(); }

// The mask drops the file type but keeps set-user-ID, set-group-ID and sticky along with the nine
// rwx bits, so a stray special bit fails a comparison with 0755 too. Links are followed.
mode_t permOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Full paths of the entries carrying the temporary-file prefix; tests expect none once a write has
// ended, whether it succeeded or failed.
std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".pellor-tmp-")) out.push_back(e.path().string());
  }
  return out;
}

// Neither path exists below the working directory, so the variable's value is returned without
// looking for docs/ in it, and a relative one stays relative.
TEST(ResolveRoot, EnvironmentVariableWinsAndIsTrimmed) {
  TempDir tmp;
  struct Case {
    std::string env, want;
  } cases[] = {
      {"relative/dir", "relative/dir"},
      {"  /srv/pellor\t", "/srv/pellor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    EnvAndCwd scope(c.env, tmp.path());
    EXPECT_EQ(ResolveRoot(), c.want);
  }
}

// Each case starts ResolveRoot in `cwd` and names the directory whose data/docs should be found
// first on the way up.
TEST(ResolveRoot, DiscoversDataDocsUpToEightLevels) {
  TempDir tmp;
  const std::string t = canonical(tmp.path());
  fs::create_directories(t + "/a/b/c/d");
  fs::create_directories(t + "/a/data/docs");
  // Lies nearer to the starting directory a/b/c/d than a/data/docs does, so the search has to
  // reject it and go on up to a.
  WriteFile(t + "/a/b/data/docs", "a regular file is no marker");
  // Counting from the working directory, .../8 is the first directory examined and .../1 the
  // eighth, so deep/1/data is just within reach. The same start below deeper/ needs a ninth step
  // to reach deeper/data and falls back to plain "data".
  fs::create_directories(t + "/deep/1/2/3/4/5/6/7/8");
  fs::create_directories(t + "/deep/1/data/docs");
  fs::create_directories(t + "/deeper/1/2/3/4/5/6/7/8");
  fs::create_directories(t + "/deeper/data/docs");
  // Symbolic links are followed, for "data" as for "data/docs"; a dangling one marks nothing.
  fs::create_directories(t + "/real/docs");
  fs::create_directories(t + "/linkdata/w");
  fs::create_directory_symlink(t + "/real", t + "/linkdata/w/data");
  fs::create_directories(t + "/linkdocs/w/data");
  fs::create_directory_symlink(t + "/real/docs", t + "/linkdocs/w/data/docs");
  fs::create_directories(t + "/dangling/w/data");
  fs::create_symlink(t + "/nowhere", t + "/dangling/w/data/docs");
  // A valid marker one level above the dangling one, showing that the search continues past a bad
  // candidate and does not stop there.
  fs::create_directories(t + "/dangling/data/docs");
  struct Case {
    std::optional<std::string> env;
    std::string cwd, want;
  } cases[] = {
      {std::nullopt, t + "/a/b/c/d", t + "/a/data"},
      {"   ", t + "/a/b/c/d", t + "/a/data"},  // blank counts as unset
      {std::nullopt, t + "/a/data", t + "/a/data"},
      {std::nullopt, t + "/deep/1/2/3/4/5/6/7/8", t + "/deep/1/data"},  // the eighth directory
      {std::nullopt, t + "/deeper/1/2/3/4/5/6/7/8", "data"},            // the ninth is not examined
      {std::nullopt, t + "/linkdata/w", t + "/linkdata/w/data"},        // the link itself, not its target
      {std::nullopt, t + "/linkdocs/w", t + "/linkdocs/w/data"},
      {std::nullopt, t + "/dangling/w", t + "/dangling/data"},
  };
  // The scope is rebuilt for each case, so every search starts from its own directory and the
  // previous one is restored in between.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    EnvAndCwd scope(c.env, c.cwd);
    EXPECT_EQ(ResolveRoot(), c.want);
  }
}

TEST(New, MakesTheRootAbsoluteAndCreatesBothDirectories) {
  TempDir tmp;
  const std::string t = canonical(tmp.path());
  // Relative roots are resolved against this directory, which is why the expected paths begin with
  // `t`.
  EnvAndCwd scope(std::nullopt, t);
  struct Case {
    std::string root, want;
  } cases[] = {
      {"relative/dir", t + "/relative/dir"},
      {" x", t + "/ x"},  // surrounding white space is part of the name
      {t + "//p/./q/../r/", t + "/p/r"},
      {"data", t + "/data"},
  };
  // Without a umask the bits show exactly what New asks for.
  const mode_t oldMask = ::umask(0);
  // For "//p/./q/../r/" the doubled slash, the dot, the q/.. pair and the trailing slash all go,
  // leaving /p/r.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto eng = New(c.root);
    ASSERT_TRUE(eng.has_value()) << eng.error().message();
    EXPECT_EQ((*eng)->Root(), c.want);
    EXPECT_EQ((*eng)->DocsDir(), c.want + "/docs");
    EXPECT_EQ((*eng)->CommentsDir(), c.want + "/comments");
    for (const std::string& dir : {c.want, c.want + "/docs", c.want + "/comments"}) {
      EXPECT_EQ(permOf(dir), 0755) << dir;
    }
    EXPECT_TRUE((*eng)->Now) << "New installs the system clock";
  }
  ::umask(oldMask);
  // An existing tree is used as it is.
  WriteFile(t + "/data/docs/keep.md", "# Keep");
  // The earlier case already made data/ with both subdirectories, so this call meets existing
  // directories and must neither fail nor touch their contents.
  ASSERT_TRUE(New("data").has_value());
  EXPECT_EQ(ReadFile(t + "/data/docs/keep.md"), "# Keep");
}

// A root of nothing but white space is refused, although white space around a name is kept. In the
// other two cases a regular file sits where a directory is needed, and the message tells which of
// the two steps failed.
TEST(New, Failures) {
  TempDir tmp;
  const std::string t = canonical(tmp.path());
  WriteFile(t + "/docsfile/docs", "");
  WriteFile(t + "/commentsfile/comments", "");
  struct Case {
    std::string root, msg;
  } cases[] = {
      {"", "storage: empty data root"},
      {"  ", "storage: empty data root"},
      {"\t\n", "storage: empty data root"},
      {t + "/docsfile", "storage: create docs dir: mkdir " + t + "/docsfile/docs: not a directory"},
      {t + "/commentsfile",
       "storage: create comments dir: mkdir " + t + "/commentsfile/comments: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto eng = New(c.root);
    ASSERT_FALSE(eng.has_value());
    EXPECT_EQ(eng.error().message(), c.msg);
    // Set-up failures carry none of the store's error kinds, so a caller that sorts errors by kind
    // cannot take one for a missing document or bad input.
    for (const auto* kind : {&ErrNotFound, &ErrInvalidSlug, &ErrInvalidRole, &ErrInvalidComment}) {
      EXPECT_FALSE(errors::Is(eng.error(), *kind));
    }
  }
  // docs/ is made before comments/, so it exists when the second step fails, and nothing rolls it
  // back.
  EXPECT_TRUE(fs::is_directory(t + "/commentsfile/docs")) << "directories already created stay";
}

// Default() runs once per process; this is the only test that calls it.
TEST(Default, KeepsItsFirstFailure) {
  // The root itself is a regular file here, so the mkdir error names the root and not root/docs.
  TempDir tmp;
  const std::string root = canonical(tmp.path()) + "/root";
  WriteFile(root, "not a directory");
  EnvAndCwd scope(root, tmp.path());
  auto first = Default();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "storage: create docs dir: mkdir " + root + ": not a directory");
  // Takes away the cause of the failure: opening this root afresh would now work, so the same
  // error on the second call can only be the kept one.
  fs::remove(root);
  fs::create_directory(root);
  auto again = Default();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().SameAs(first.error()));
  EXPECT_FALSE(fs::exists(root + "/docs")) << "nothing is retried";
}

// Follows the lock table's size through holding, waiting and releasing; an entry must live exactly
// as long as somebody holds or waits for its slug.
TEST(Engine, LockForGivesOneLockPerSlugAndForgetsItWhenUnused) {
  TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  Engine& e = **eng;
  auto a = internal::lockFor(e, "a");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(a->owns_lock());
  {
    // `b` is released at the end of this block, which takes the table from two entries back to
    // one.
    auto b = internal::lockFor(e, "b");  // another slug does not wait
    EXPECT_TRUE(b.has_value() && b->owns_lock());
    EXPECT_EQ(internal::lockTableSize(e), 2u);
  }
  EXPECT_EQ(internal::lockTableSize(e), 1u);
  // The same slug waits for the holder; its entry stays while someone waits.
  auto waiter = std::async(std::launch::async, [&] {
    auto l = internal::lockFor(e, "a");
    return l.has_value() && l->owns_lock();
  });
  // Until `a` is unlocked, use only EXPECT here. A future from std::async waits for its thread
  // when destroyed, and `waiter` is destroyed before `a`, so an ASSERT that returned early would
  // leave the thread waiting for a lock that is never released.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  // Holder and waiter share one entry, so the count is 1 and not 2.
  EXPECT_EQ(internal::lockTableSize(e), 1u);
  a->unlock();
  EXPECT_TRUE(waiter.get());
  a->unlock();  // a second release changes nothing
  // The waiter's own lock was destroyed as its lambda returned, before get() could deliver the
  // result, so the table must already be empty.
  EXPECT_EQ(internal::lockTableSize(e), 0u);
}

// Two engines on one root stand for two processes: their locks are the lock file's, which
// the kernel keeps per open file description, as it would between processes.
TEST(Engine, LockForExcludesOtherEnginesOnTheRoot) {
  TempDir tmp;
  auto one = New(tmp.path());
  auto two = New(tmp.path());
  ASSERT_TRUE(one.has_value() && two.has_value());
  // The lock table is a member of each Engine, so nothing in memory connects these two; only the
  // lock file can make the second one wait.
  auto a = internal::lockFor(**one, "a");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto waiter = std::async(std::launch::async, [&] { return internal::lockFor(**two, "a").has_value(); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "the other engine did not wait";
  // Relies on "a" and "b" mapping to different bytes of the lock file; slugs that share a byte
  // would wait for each other.
  auto b = internal::lockFor(**two, "b");
  EXPECT_TRUE(b.has_value()) << "another slug waited";
  a->unlock();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // Two slugs on one byte exclude each other within one process as well.
  internal::LockFile file((*one)->CommentsDir() + "/.pellor-lock");
  // Uses the lock file without the slug table above it. Lock returns the descriptor that holds the
  // byte, and Unlock needs that descriptor together with the same byte.
  auto first = file.Lock(7);
  ASSERT_TRUE(first.has_value());
  auto second = std::async(std::launch::async, [&] {
    auto fd = file.Lock(7);
    if (fd) file.Unlock(*fd, 7);
    return fd.has_value();
  });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "one description served two holders";
  // Byte 8 is free while 7 is held and another taker waits for 7, so a waiting call must not block
  // the whole object.
  auto other = file.Lock(8);
  ASSERT_TRUE(other.has_value());
  file.Unlock(*other, 8);
  file.Unlock(*first, 7);
  EXPECT_TRUE(second.get());
  // Processes agree on a slug's byte only by computing it, so the mapping has to give the same
  // result for the same slug. The bound below keeps the offset at 2147483647 or less, within a
  // signed 32-bit number.
  EXPECT_EQ(internal::lockByte("guide"), internal::lockByte("guide"));
  EXPECT_NE(internal::lockByte("guide"), internal::lockByte("guides"));
  EXPECT_LT(internal::lockByte("guide"), off_t{1} << 31);
}

// A lock file removed while an engine keeps descriptions of it (an operator cleaning up, a
// restore moving comments/ aside) must not leave that engine locking a file nobody else sees.
TEST(Engine, LockForFollowsALockFileThatWasReplaced) {
  TempDir tmp;
  auto one = New(tmp.path());
  auto two = New(tmp.path());
  ASSERT_TRUE(one.has_value() && two.has_value());
  const std::string lockPath = (*one)->CommentsDir() + "/.pellor-lock";
  // The result is a temporary, so the lock is released at the end of this statement.
  ASSERT_TRUE(internal::lockFor(**one, "a").has_value());  // leaves an idle description
  ASSERT_TRUE(fs::exists(lockPath));
  // Only the name goes: a description already open still refers to the old file. A lock on that
  // would succeed at once and exclude nobody who opened the new file.
  fs::remove(lockPath);
  auto a = internal::lockFor(**two, "a");  // creates the file anew
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // To wait here, the first engine has to notice that the path now leads to another file and lock
  // that one instead.
  auto waiter = std::async(std::launch::async, [&] { return internal::lockFor(**one, "a").has_value(); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "locked the removed file";
  a->unlock();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// A process that dies holding a slug's lock, however it dies, frees it for the others at
// once: the kernel drops the locks of a description when its last descriptor closes. The
// child is this test binary run again (the multi-process tests on GlusterFS run it too).
constexpr const char* kHolderEnv = "PELLOR_STORAGE_LOCK_HOLDER_ROOT";

// In an ordinary run the variable is unset and the test skips. Exit codes 3 and 4 tell a failed
// open from a failed lock, and _Exit ends the child without destructors or a test report.
TEST(LockHolder, Child) {
  const char* root = std::getenv(kHolderEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of AKilledHolderFreesTheLockAtOnce";
  auto eng = New(root);
  if (!eng) std::_Exit(3);
  auto held = internal::lockFor(**eng, "held");
  if (!held) std::_Exit(4);
  std::printf("pellor lock held\n");
  // Standard output to a pipe is fully buffered, so without the flush the parent would never see
  // the line while the child sleeps.
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop; the child is meant to end only by
  // being killed.
  for (;;) ::pause();
}

TEST(Engine, AKilledHolderFreesTheLockAtOnce) {
  TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  // The filter limits the child to LockHolder.Child, and the variable hands it this test's root,
  // so both processes compete for the same lock file.
  auto child = testutil::Process::Start("/proc/self/exe", {"--gtest_filter=LockHolder.Child"},
                                        {std::string(kHolderEnv) + "=" + tmp.path()});
  ASSERT_TRUE(child.WaitForLine("pellor lock held", 30s)) << child.Stdout() << child.Stderr();
  // An empty string means the lock was obtained; otherwise the text is the error, which the last
  // check then prints.
  auto waiter = std::async(std::launch::async, [&] {
    auto l = internal::lockFor(**eng, "held");
    return l.has_value() ? std::string() : l.error().message();
  });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the child's lock excluded nobody";
  // SIGKILL cannot be caught, so no unlocking code runs in the child and only the kernel's closing
  // of its descriptors can free the lock.
  child.Signal(SIGKILL);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the lock outlived its holder";
  EXPECT_EQ(waiter.get(), "");
}

// Drops the value and keeps the error, so that operations with different result types fit the one
// function type of a case table; nullopt means success.
template <class T>
std::optional<errors::Error> errorOf(const errors::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A lock that cannot be had fails every change with a message of no kind, and nothing is
// written: never a change without the lock.
TEST(Engine, ALockFileThatCannotBeOpenedFailsEveryChange) {
  TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  Engine& e = **eng;
  CommentInput comment;
  comment.Role = "user";
  comment.Content = "kept";
  // Besides storing a comment to compare later, this first change creates the lock file that is
  // replaced below.
  ASSERT_TRUE(e.AppendComment("doc", comment).has_value());
  WriteFile(e.DocsDir() + "/doc.md", "# Doc\n");
  // The engine has already locked through the old file, so this also checks that it does not carry
  // on with a description opened earlier.
  fs::remove(e.CommentsDir() + "/.pellor-lock");
  fs::create_directory(e.CommentsDir() + "/.pellor-lock");  // open(O_RDWR) fails, even as root
  const std::string comments = ReadFile(e.CommentsDir() + "/doc-comments.json");
  const std::string want =
      "storage: lock \"doc\": open " + e.CommentsDir() + "/.pellor-lock: is a directory";
  struct Case {
    std::string_view what;
    std::function<std::optional<errors::Error>()> run;
  };
  comment.Content = "x";
  DocInput doc;
  doc.Content = "# New\n";
  // The id "anything" matches no comment, yet the call must fail instead of returning false: the
  // lock comes before the lookup. The lambdas capture by reference and see `comment` and `doc` as
  // they are when run.
  const std::vector<Case> cases = {
      {"append", [&] { return errorOf(e.AppendComment("doc", comment)); }},
      {"delete", [&] { return errorOf(e.DeleteComment("doc", "anything")); }},
      {"delete all", [&] { return errorOf(e.DeleteAllComments("doc")); }},
      {"save", [&] { return errorOf(e.SaveDoc("doc", doc)); }},
      {"delete doc", [&] { return errorOf(e.DeleteDoc("doc")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = c.run();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), want);
    for (const errors::Error* kind : {&ErrNotFound, &ErrInvalidSlug, &ErrInvalidRole, &ErrInvalidComment}) {
      EXPECT_FALSE(errors::Is(*err, *kind));
    }
  }
  EXPECT_EQ(ReadFile(e.CommentsDir() + "/doc-comments.json"), comments);
  EXPECT_EQ(ReadFile(e.DocsDir() + "/doc.md"), "# Doc\n");
  // A failed attempt must also give up its entry in the table, or each failure would leave one
  // behind.
  EXPECT_EQ(internal::lockTableSize(e), 0u);
  EXPECT_EQ(e.ListComments("doc")->size(), 1u) << "reads take no lock";
}

TEST(Engine, RemoveStaleTempFilesTakesOnlyOldTemporaryFiles) {
  TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  const std::string comments = (*eng)->CommentsDir(), docs = (*eng)->DocsDir();
  // AT_SYMLINK_NOFOLLOW dates the link itself; without it the link's target would be aged and the
  // link would stay fresh.
  auto age = [](const std::string& path, int seconds) {
    struct timespec ts[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  testing::WriteFile(comments + "/.pellor-tmp-old", "x");
  testing::WriteFile(docs + "/.pellor-tmp-old", "x");
  testing::WriteFile(comments + "/.pellor-tmp-fresh", "x");     // may belong to a write in progress
  testing::WriteFile(comments + "/old-comments.json", "[]\n");  // not temporary
  testing::WriteFile(comments + "/.pellor-other", "x");
  fs::create_directory(comments + "/.pellor-tmp-dir");
  fs::create_symlink(comments + "/old-comments.json", comments + "/.pellor-tmp-link");
  for (auto name : {"/.pellor-tmp-old", "/old-comments.json", "/.pellor-other", "/.pellor-tmp-dir", "/.pellor-tmp-link"}) {
    age(comments + name, 7200);
  }
  age(docs + "/.pellor-tmp-old", 7200);
  age(comments + "/.pellor-tmp-fresh", 600);
  // The limit is 3600 seconds: files aged 7200 are past it, the one aged 600 is not. The two
  // removed are one .pellor-tmp-old from each directory. The directory and the link have the
  // prefix and the age but stay, as neither is a regular file.
  EXPECT_EQ((*eng)->RemoveStaleTempFiles(std::chrono::hours(1)), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(comments)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".pellor-tmp-fresh", "old-comments.json", ".pellor-other", ".pellor-tmp-dir",
                                         ".pellor-tmp-link"}));
  EXPECT_FALSE(fs::exists(docs + "/.pellor-tmp-old"));
  EXPECT_EQ((*eng)->RemoveStaleTempFiles(std::chrono::hours(1)), 0u);
}

TEST(Engine, NowUsesTheHookOrTheSystemClock) {
  // The constructor takes paths as given and touches no disk, so /r need not exist. It also leaves
  // Now empty, which is the case where internal::now falls back to the system clock.
  Engine eng("/r", "/r/docs", "/r/comments");
  const auto before = timefmt::Instant::Now();
  EXPECT_GE(internal::now(eng), before);
  const timefmt::Instant fixed{1700000000, 5, 7200};
  eng.Now = [&] { return fixed; };
  EXPECT_EQ(internal::now(eng), fixed);
  EXPECT_EQ(internal::now(eng).offset_sec, 7200) << "no time-zone conversion";
}

TEST(WriteFileAtomic, ReplacesWithExactPermissions) {
  TempDir tmp;
  const std::string path = tmp.path() + "/file.json";
  WriteFile(path, "old content");
  ::chmod(path.c_str(), 0600);
  // With this umask a mode passed at creation would be cut from 0644 to 0600, which is also the
  // old file's mode. Ending at 0644 shows that neither the umask nor the replaced file decides the
  // result.
  const mode_t oldMask = ::umask(077);
  auto r = internal::writeFileAtomic(path, "new", 0644);
  ::umask(oldMask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(permOf(path), 0644);
  EXPECT_TRUE(tempFilesIn(tmp.path()).empty());

  // The target need not exist beforehand, and empty content still produces a file.
  ASSERT_TRUE(internal::writeFileAtomic(tmp.path() + "/fresh", "", 0640).has_value());
  EXPECT_EQ(ReadFile(tmp.path() + "/fresh"), "");
  EXPECT_EQ(permOf(tmp.path() + "/fresh"), 0640);
}

TEST(WriteFileAtomic, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  TempDir tmp;
  const std::string t = tmp.path();
  // Counted before the first failure and compared after the last, so a descriptor leaked on any of
  // the three error paths shows up.
  const std::size_t fds = testing::OpenFds();
  {
    // The temporary file is created beside its target, so a missing parent fails at the very first
    // step and is not created on the way.
    auto r = internal::writeFileAtomic(t + "/missing/f", "x", 0644);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("storage: create temp file: open " + t + "/missing/.pellor-tmp-"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": no such file or directory"));
    EXPECT_FALSE(fs::exists(t + "/missing"));
  }
  {
    // A file cannot be renamed over a directory, so this fails at the last step, when the
    // temporary file is already complete and has to be removed again.
    fs::create_directory(t + "/adir");
    auto r = internal::writeFileAtomic(t + "/adir", "x", 0644);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("storage: rename into place: rename " + t + "/.pellor-tmp-"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(" " + t + "/adir: is a directory"));
    EXPECT_TRUE(fs::is_directory(t + "/adir"));
    EXPECT_TRUE(tempFilesIn(t).empty());
  }
  {
    // A file-size limit makes the write itself fail.
    WriteFile(t + "/big", "old");
    // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 100 bytes
    // cannot fit in 16, while the old 3-byte file was written before. The limit covers every file
    // the process writes, so it is restored before the checks.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = internal::writeFileAtomic(t + "/big", std::string(100, 'x'), 0644);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("storage: write temp file: write " + t + "/.pellor-tmp-"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": file too large"));
    EXPECT_EQ(ReadFile(t + "/big"), "old");
    EXPECT_TRUE(tempFilesIn(t).empty());
  }
  EXPECT_EQ(testing::OpenFds(), fds) << "a failure left a descriptor open";
}

TEST(SyncDir, ReturnsTheSystemErrorUnwrapped) {
  TempDir tmp;
  const std::size_t fds = testing::OpenFds();
  // A successful flush must close the directory it opened, which the descriptor count after it
  // confirms.
  EXPECT_TRUE(internal::syncDir(tmp.path()).has_value());
  EXPECT_EQ(testing::OpenFds(), fds);
  auto r = internal::syncDir(tmp.path() + "/missing");
  ASSERT_FALSE(r.has_value());
  // There is no "storage:" prefix, unlike the errors of writeFileAtomic; a caller that wants
  // context has to add it.
  EXPECT_EQ(r.error().message(), "open " + tmp.path() + "/missing: no such file or directory");
}

}  // namespace
}  // namespace pellor::storage
