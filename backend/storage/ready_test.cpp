#include "storage/ready.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A probe writes its file, reads it back and is ready; within `keep` a second check takes the
// first one's outcome (the file still holds the first probe's token); the file goes with the
// probe.
TEST(ReadyProbe, ReadyWhenTheFileGoesAndComesBackAndKeepsTheOutcome) {
  testing::TempDir dir;
  std::string path;
  {
    ReadyProbe probe(dir.path(), 10s, 1h);
    path = probe.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir.path()));
    EXPECT_THAT(fs::path(path).filename().string(), StartsWith(".pellor-tmp-ready-"));
    const Readiness first = probe.Check();
    EXPECT_TRUE(first.ready) << first.reason;
    EXPECT_EQ(first.reason, "");
    const std::string token = testing::ReadFile(path);
    EXPECT_THAT(token, HasSubstr(" 1\n"));
    EXPECT_TRUE(probe.Check().ready);
    EXPECT_EQ(testing::ReadFile(path), token) << "a second probe within the keep time";
  }
  EXPECT_FALSE(fs::exists(path));
}

// A directory that is gone: not ready, with the failing step and the system's reason; ready
// again, by itself, once the directory is back.
TEST(ReadyProbe, NotReadyWithTheReasonThenReadyAgain) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/comments";
  ReadyProbe probe(dir, 10s, 0ms);
  const Readiness gone = probe.Check();
  EXPECT_FALSE(gone.ready);
  EXPECT_EQ(gone.reason, "open probe " + probe.path() + ": no such file or directory");
  fs::create_directories(dir);
  const Readiness back = probe.Check();
  EXPECT_TRUE(back.ready) << back.reason;
}

// A probe that cannot finish (its file is a FIFO nobody reads, where the open waits as it would
// on a filesystem that stopped answering) makes the check not ready at the deadline, and the
// checks after it at once, without a second probe beside it; when it ends, its own failure
// counts, and the next probe is ready.
TEST(ReadyProbe, AStuckProbeIsNotReadyAtTheDeadlineAndNotStartedTwice) {
  testing::TempDir dir;
  ReadyProbe probe(dir.path(), 200ms, 0ms);
  ASSERT_EQ(::mkfifo(probe.path().c_str(), 0600), 0);
  const Readiness stuck = probe.Check();
  EXPECT_FALSE(stuck.ready);
  EXPECT_THAT(stuck.reason, StartsWith("the data root has not answered for "));
  EXPECT_THAT(stuck.reason, HasSubstr("within 0.2s"));
  EXPECT_GE(stuck.took, 200ms);
  EXPECT_FALSE(probe.Check().ready);
  // The one waiting writer gets its reader: its open ends, and so the probe, which cannot
  // flush a FIFO.
  const int reader = ::open(probe.path().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Readiness ended;
  for (int i = 0; i < 500; ++i) {
    ended = probe.Check();
    if (ended.reason.starts_with("sync probe") || ended.ready) break;
    std::this_thread::sleep_for(10ms);
  }
  ::close(reader);
  EXPECT_FALSE(ended.ready);
  EXPECT_THAT(ended.reason, StartsWith("sync probe " + probe.path() + ": "));
  ASSERT_EQ(::unlink(probe.path().c_str()), 0);
  const Readiness after = probe.Check();
  EXPECT_TRUE(after.ready) << after.reason;
}

}  // namespace
}  // namespace pellor::storage
