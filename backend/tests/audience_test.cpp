// The audience features on the real executable: `pellor check` and its exit statuses, and a
// search of the content answered from the blocking pool while documents change on disk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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
  // The count `target` answers once the index has caught up (within a second; a change is
  // not searchable at once).
  auto settled = [&](const std::string& target, std::int64_t want) {
    std::int64_t got = count(target);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         got != want && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      got = count(target);
    }
    return got;
  };
  EXPECT_EQ(count("/api/search?q=zeppelins&audience=operator"), 1);
  EXPECT_EQ(count("/api/search?q=zeppelin&audience=developer"), 0);
  root.WriteFile("docs/guide.md", "# Guide\n\n## API\nThe blimp lands at noon.\n");
  EXPECT_EQ(settled("/api/search?q=blimp&audience=developer", 1), 1);
  EXPECT_EQ(count("/api/search?q=zeppelin"), 0);
  std::filesystem::remove(root.path() + "/docs/guide.md");
  EXPECT_EQ(settled("/api/search?q=blimp", 0), 0);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  // The index's directory (in TMPDIR) goes with the process.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".keep"});
}

// The feed and the listing with audience figures are kept between requests, yet every change,
// through the API or by hand on disk, shows in the very next answer.
TEST(HeavyReads, FeedAndAudienceFiguresSeeEveryChangeAtOnce) {
  testutil::TempDir root;
  root.WriteFile("docs/guide.md", "# Guide\n\n## Deployment\nx\n");
  root.WriteFile("docs/notes.md", "# Notes\n\n## For users\ny\n");
  auto comments = [](const std::string& id, const std::string& when) {
    return R"([{"id":")" + id + R"(","author":"A","role":"operator","content":")" + id +
           R"(","timestamp":")" + when + R"("}])";
  };
  root.WriteFile("comments/guide-comments.json", comments("first", "2024-01-01T00:00:00Z"));
  auto p = StartPellor({"-addr", "127.0.0.1:0", "-data", root.path()});
  auto line = p.WaitForLine("pellor listening", 20s);
  ASSERT_TRUE(line.has_value()) << p.Stdout();
  const int port = testutil::PortFromListenLine(*line);
  auto get = [&](const std::string& target) {
    auto r = testutil::Request(port, "GET", target);
    EXPECT_TRUE(r && r->status == 200) << target << ": " << (r ? r->raw : "no answer");
    return r ? r->body : std::string();
  };
  // The first entry's content and title, and the audience figures of one document.
  auto newest = [&] {
    const std::string feed = get("/api/feed.atom");
    auto part = [&](const std::string& open, const std::string& close) {
      const std::size_t at = feed.find(open, feed.find("<entry>"));
      if (at == std::string::npos) return std::string();
      const std::size_t from = at + open.size();
      return feed.substr(from, feed.find(close, from) - from);
    };
    return part("<content type=\"text\">", "<") + " / " + part("<title>", "<");
  };
  auto figures = [&](const std::string& slug) -> std::string {
    auto v = boost::json::parse(get("/api/docs?counts=1&audiences=1"));
    for (const auto& d : v.at("docs").as_array()) {
      if (d.at("slug").as_string() == slug) return boost::json::serialize(d.at("audiences"));
    }
    return "not listed";
  };
  EXPECT_EQ(newest(), "first / Operator feedback on Guide");
  EXPECT_EQ(get("/api/feed.atom"), get("/api/feed.atom"));
  EXPECT_EQ(figures("guide"), R"({"user":0,"operator":1,"developer":0,"common":0})");

  auto posted = testutil::Request(port, "POST", "/api/docs/notes/comments",
                                  R"({"role":"user","content":"posted"})",
                                  {{"Content-Type", "application/json"}});
  ASSERT_TRUE(posted && posted->status == 201);
  EXPECT_EQ(newest(), "posted / User feedback on Notes");
  // Replaced by hand, as an operator restoring a backup would.
  root.WriteFile("comments/guide-comments.json.new", comments("restored", "2999-01-01T00:00:00Z"));
  std::filesystem::rename(root.path() + "/comments/guide-comments.json.new",
                          root.path() + "/comments/guide-comments.json");
  EXPECT_EQ(newest(), "restored / Operator feedback on Guide");
  // Edited in place, same size: another title and the section now for users.
  {
    std::ofstream out(root.path() + "/docs/guide.md",
                      std::ios::in | std::ios::out | std::ios::binary);
    out << "# Tutor\n\n## For users!\nx\n";
  }
  EXPECT_EQ(newest(), "restored / Operator feedback on Tutor");
  EXPECT_EQ(figures("guide"), R"({"user":1,"operator":0,"developer":0,"common":0})");
  std::filesystem::remove(root.path() + "/docs/guide.md");
  EXPECT_EQ(figures("guide"), "not listed");
  EXPECT_EQ(newest(), "posted / User feedback on Notes");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
}

}  // namespace
}  // namespace pellor::tests
