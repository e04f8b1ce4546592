/*
 * Exercises the test helpers against real children, sample log lines and a real directory. The
 * process tests start a program, wait for a line or an exit under a deadline, and only then
 * compare the captured output and status.
 */
#include "platform/testutil/testutil.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellor::testutil {
namespace {

using namespace std::chrono_literals;

TEST(Process, EnvironmentOutputAndExit) {
  ::setenv("PELLOR_TESTUTIL_DROP", "x", 1);
  // The third argument adds A=1 and the fourth removes the variable set just above, so the shell
  // falls back to printing gone.
  auto p = Process::Start("/bin/sh",
                          {"-c", "echo start $A ${PELLOR_TESTUTIL_DROP:-gone}; echo err >&2; read x; exit 3"},
                          {"A=1"}, {"PELLOR_TESTUTIL_DROP"});
  auto line = p.WaitForLine("start", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "start 1 gone");
  // Standard input is /dev/null, so `read` returns at once.
  EXPECT_EQ(p.Wait(5s), 3);
  EXPECT_EQ(p.Stderr(), "err\n");
  EXPECT_FALSE(p.WaitForLine("never", 100ms));
}

TEST(Process, SignalAndTimeout) {
  auto p = Process::Start("/bin/sleep", {"30"});
  EXPECT_FALSE(p.Wait(50ms));
  p.Signal(SIGTERM);
  // A child ended by a signal reports 128 plus the signal number, here 128 + 15 = 143.
  EXPECT_EQ(p.Wait(5s), 128 + SIGTERM);
}

TEST(PortFromListenLine, Forms) {
  struct Case {
    std::string_view in;
    int want;
  };
  const Case kCases[] = {
      {"127.0.0.1:8080", 8080},
      {"[::1]:9", 9},
      {"time=x level=INFO msg=\"pellor listening\" addr=127.0.0.1:43210 frontend_embedded=false", 43210},
      {R"({"time":"x","msg":"pellor listening","addr":"0.0.0.0:1234","cors_origins":"*"})", 1234},
      {"no port here", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PortFromListenLine(c.in), c.want);
  }
}

TEST(TempDir, WriteReadAndRemove) {
  std::string path;
  {
    TempDir d;
    // The path is copied out because d is destroyed at the closing brace, before the check that
    // nothing is left there.
    path = d.path();
    d.WriteFile("a/b/c.txt", "hello");
    EXPECT_EQ(d.ReadFile("a/b/c.txt"), "hello");
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pellor::testutil
