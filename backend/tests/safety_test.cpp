// The real executable against what a hostile page, a hostile client or an odd data root
// throws at it: things that are no documents in documents' places, methods and request lines
// the service does not take, and directories that lead out of the data root.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Process;

// A service on a free loopback port over `root`, started with `args` after the address and
// the data root.
struct Service {
  Process proc;
  int port = 0;
};

Service Serve(const std::string& root, std::vector<std::string> args = {},
              const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"-addr", "127.0.0.1:0", "-data", root};
  all.insert(all.end(), args.begin(), args.end());
  Service s{StartPellor(all, env)};
  auto listening = s.proc.WaitForLine("pellor listening", 20s);
  EXPECT_TRUE(listening.has_value()) << s.proc.Stdout() << s.proc.Stderr();
  if (listening) s.port = testutil::PortFromListenLine(*listening);
  return s;
}

// A directory and a FIFO named like documents are none: every method finds nothing there,
// the listing leaves them out, and they stay as they were.
TEST(Safety, NoDocumentWhereADirectoryOrFifoIs) {
  testutil::TempDir root;
  root.WriteFile("docs/guide.md", "# Guide\n");
  fs::create_directory(root.path() + "/docs/folder.md");
  ASSERT_EQ(::mkfifo((root.path() + "/docs/pipe.md").c_str(), 0644), 0);
  auto s = Serve(root.path(), {"-doc-editing", "on"});
  ASSERT_GT(s.port, 0);
  for (std::string slug : {"folder", "pipe"}) {
    for (std::string method : {"GET", "HEAD", "POST", "DELETE"}) {
      SCOPED_TRACE(method + " " + slug);
      auto r = testutil::Request(s.port, method, "/api/docs/" + slug,
                                 method == "POST" ? R"({"content":"# Replaced\n"})" : "",
                                 {{"Content-Type", "application/json"}});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 404) << r->raw;
      if (method != "HEAD") {
        EXPECT_THAT(r->body, HasSubstr("\"code\": \"not_found\"")) << r->body;
      }
    }
  }
  auto list = testutil::Request(s.port, "GET", "/api/docs");
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(list->body, HasSubstr("\"count\": 1,"));
  EXPECT_THAT(list->body, Not(HasSubstr("folder")));
  EXPECT_THAT(list->body, Not(HasSubstr("pipe")));
  EXPECT_TRUE(fs::is_directory(root.path() + "/docs/folder.md"));
  EXPECT_TRUE(fs::is_fifo(root.path() + "/docs/pipe.md"));
  EXPECT_THAT(s.proc.Stdout(), Not(HasSubstr("status=500")));
}

// Outside "/api/" the web client's pages take GET and HEAD only; a method HTTP does not
// define gets 501 anywhere, and a request line past 8 KiB (a 100,000-byte method, say) is
// refused before anything serves it.
TEST(Safety, MethodsAndRequestLinesTheServiceDoesNotTake) {
  testutil::TempDir root;
  auto s = Serve(root.path());
  ASSERT_GT(s.port, 0);
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  } kCases[] = {
      {"PUT", "/docs/guide", 405, "GET, HEAD, OPTIONS"},
      {"PATCH", "/", 405, "GET, HEAD, OPTIONS"},
      {"TRACE", "/", 405, "GET, HEAD, OPTIONS"},
      {"DELETE", "/auth/logout", 405, "GET, HEAD, OPTIONS, POST"},
      {"BREW", "/", 501, ""},
      {"BREW", "/api/docs", 501, ""},
      {"PUT", "/api/health", 404, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = testutil::Request(s.port, c.method, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->raw;
    EXPECT_EQ(r->Header("Allow"), c.allow);
  }
  for (std::size_t n : {10'000, 100'000}) {
    SCOPED_TRACE(n);
    auto r = testutil::Fetch(s.port, std::string(n, 'M') + " / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 501) << r->raw.substr(0, 200);
  }
  auto r =
      testutil::Fetch(s.port, "GET /" + std::string(10'000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 414);
  // What the server refused itself never reached the handlers, so nothing logged it.
  ASSERT_TRUE(testutil::Request(s.port, "GET", "/api/health").has_value());
  ASSERT_TRUE(s.proc.WaitForLine("path=/api/health", 10s).has_value());
  EXPECT_THAT(s.proc.Stdout(), Not(HasSubstr("MMMMMMMM")));
}

// docs/ or comments/ that is a link out of the data root is used all the same, with a WARN
// at start-up naming it; directories inside the root raise none.
TEST(Safety, StartupWarnsOfDirectoriesOutsideTheRoot) {
  testutil::TempDir root, outside, inside;
  fs::create_directory(outside.path() + "/docs");
  fs::create_directory(outside.path() + "/comments");
  fs::create_symlink(outside.path() + "/docs", root.path() + "/docs");
  fs::create_symlink(outside.path() + "/comments", root.path() + "/comments");
  auto s = Serve(root.path());
  ASSERT_GT(s.port, 0);
  const std::string out = s.proc.Stdout();
  for (std::string dir : {"docs", "comments"}) {
    SCOPED_TRACE(dir);
    EXPECT_THAT(out,
                HasSubstr("level=WARN msg=\"directory resolves outside the data root\" directory=" +
                          dir + " path=" + root.path() + "/" + dir + " resolved=" + outside.path() +
                          "/" + dir + " hint="));
  }

  // A link that stays inside the root is fine.
  fs::create_directory(inside.path() + "/real-docs");
  fs::create_symlink(inside.path() + "/real-docs", inside.path() + "/docs");
  auto quiet = Serve(inside.path());
  ASSERT_GT(quiet.port, 0);
  EXPECT_THAT(quiet.proc.Stdout(), Not(HasSubstr("outside the data root")));
}

}  // namespace
}  // namespace pellor::tests
