// The audience features on the real executable: `pellor check` and its exit statuses, and a
// search of the content answered from the blocking pool while documents change on disk.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(Check, PrintsTheCoverageTableAndFailsOnAMissingAudience) {
  testutil::TempDir root;
  root.WriteFile("docs/full.md", "# Full\n\n## For Users\nu\n## Deployment\no\n## API\nd\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a line of standard output, or of standard error when status is 2
  };
  const std::string dir = root.path();
  {
    auto p = StartPellor({"check", "-data", dir});
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_EQ(p.Stdout(),
              "document  user  operator  developer  common  missing\n"
              "full         1         1          1       0  -\n"
              "1 document, 0 lack a section for some audience\n");
  }
  root.WriteFile("docs/half.md", "# Half\n\n## For Users\nu\n");
  {
    auto p = StartPellor({"check", "-data", dir});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_THAT(p.Stdout(), HasSubstr("half         1         0          0       0  operator, developer\n"));
    EXPECT_THAT(p.Stdout(), HasSubstr("2 documents, 1 lack"));
  }
  {
    // Found through PELLOR_DATA_DIR as the service finds it.
    auto p = StartPellor({"check"}, {"PELLOR_DATA_DIR=" + dir});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_THAT(p.Stdout(), HasSubstr("half "));
  }
  {
    // Nothing to check is a failure, and nothing is created.
    auto p = StartPellor({"check", "-data", dir + "/nowhere"});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr("nowhere/docs is not a directory"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/comments"));
  }
  {
    auto p = StartPellor({"check", "-bogus"});
    EXPECT_EQ(p.Wait(20s), 2);
    EXPECT_THAT(p.Stderr(), HasSubstr("-data"));
  }
}

TEST(Search, FindsWhatChangedOnDiskFromTheRealServer) {
  testutil::TempDir root;
  root.WriteFile("docs/guide.md", "# Guide\n\n## Deployment\nThe zeppelin lands at noon.\n");
  root.WriteFile("tmp/.keep", "");
  const std::string tmp = root.path() + "/tmp";
  auto p = StartPellor({"-addr", "127.0.0.1:0", "-data", root.path(), "-log-format", "json", "-log-level", "debug"},
                       {"TMPDIR=" + tmp});
  auto line = p.WaitForLine("pellor listening", 20s);
  ASSERT_TRUE(line.has_value()) << p.Stdout();
  const int port = testutil::PortFromListenLine(*line);
  // The index is built beside serving (its record, at DEBUG, may come after requests).
  for (int i = 0; i < 200 && p.Stdout().find("search index ready") == std::string::npos; ++i) {
    p.WaitForLine("search index ready", 100ms);
  }
  EXPECT_THAT(p.Stdout(), HasSubstr("\"msg\":\"search index ready\",\"documents\":1,\"sections\":2,"));

  auto count = [&](const std::string& target) -> std::int64_t {
    auto res = testutil::Request(port, "GET", target);
    if (!res || res->status != 200) {
      ADD_FAILURE() << target << ": " << (res ? res->raw : "no answer");
      return -1;
    }
    return boost::json::parse(res->body).at("count").as_int64();
  };
  EXPECT_EQ(count("/api/search?q=zeppelins&audience=operator"), 1);
  EXPECT_EQ(count("/api/search?q=zeppelin&audience=developer"), 0);
  root.WriteFile("docs/guide.md", "# Guide\n\n## API\nThe blimp lands at noon.\n");
  EXPECT_EQ(count("/api/search?q=zeppelin"), 0);
  EXPECT_EQ(count("/api/search?q=blimp&audience=developer"), 1);
  std::filesystem::remove(root.path() + "/docs/guide.md");
  EXPECT_EQ(count("/api/search?q=blimp"), 0);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  // The index's directory (in TMPDIR) goes with the process.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".keep"});
}

}  // namespace
}  // namespace pellor::tests
