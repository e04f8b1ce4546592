/*
 * Runs the sweeper's real thread against a real store in a temporary directory, with files
 * backdated to look abandoned. One test uses a 20 ms interval and polls until each old file is
 * gone; the other uses an hour's interval, so that it ends before a first sweep.
 */
#include "storage/sweep.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "storage/engine.hpp"
#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets both access and modification time into the past; 7200 seconds puts a file beyond the
// one-hour age used below.
void Age(const std::string& path, int seconds) {
  const struct timespec ts[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Files left behind after the sweeper started go too, sweep after sweep; a young one stays.
TEST(TempSweeper, RemovesWhatTurnsUpWhileRunning) {
  testing::TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  // Atomic because the callback runs on the sweeper's thread.
  std::atomic<std::size_t> reported{0};
  std::atomic<int> sweeps{0};
  const std::string fresh = (*eng)->CommentsDir() + "/.pellor-tmp-fresh";
  testing::WriteFile(fresh, "x");
  {
    // The enclosing block matters: leaving it joins the thread, so the counters are final when
    // checked.
    TempSweeper sweeper(*eng, std::chrono::hours(1), 20ms, [&](std::size_t n) {
      reported += n;
      ++sweeps;
    });
    // The second file is written after the wait for the first has ended, so the two fall to
    // separate sweeps: two files, two reports.
    for (const std::string& dir : {(*eng)->CommentsDir(), (*eng)->DocsDir()}) {
      const std::string old = dir + "/.pellor-tmp-old";
      testing::WriteFile(old, "x");
      Age(old, 7200);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (fs::exists(old) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(fs::exists(old)) << old;
    }
  }
  EXPECT_EQ(reported.load(), 2u);
  EXPECT_EQ(sweeps.load(), 2) << "only sweeps that removed something are reported";
  EXPECT_TRUE(fs::exists(fresh));
}

// Destruction does not wait for the next sweep to come round.
TEST(TempSweeper, StopsAtOnce) {
  testing::TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  const std::string old = (*eng)->CommentsDir() + "/.pellor-tmp-old";
  testing::WriteFile(old, "x");
  Age(old, 7200);
  { TempSweeper sweeper(*eng, std::chrono::hours(1), std::chrono::hours(1), nullptr); }
  EXPECT_TRUE(fs::exists(old)) << "no sweep before the first interval has passed";
}

}  // namespace
}  // namespace pellor::storage
