/*
 * Drives the scripts download and the deployment guide endpoints against real files, links,
 * directories and pipes laid out under the test's data root. Each test arranges docs/ops on disk,
 * sends requests through the fixture and checks status, headers and body. Because the handlers
 * open their file anew on every request, a test can swap what lies at a path between two requests
 * and see the next answer change. The two endpoints sort failures differently, so the same
 * obstacle on disk can give a 404 from one and a 500 from the other.
 */
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;
using testing::Headers;

class OpsEndpoints : public EndpointTest {
 protected:
  // Builds 1000 bytes: the four-byte zip signature, then 996 bytes that step by 7 modulo 251 (0,
  // 7, 14, ..., with i = 36 giving 252 % 251 = 1). The result is the same on every call, so tests
  // may call it again to get the expected body. It is not a readable zip; the handler never looks
  // inside.
  std::string Archive() {
    std::string data = "PK\x03\x04";
    for (int i = 0; data.size() < 1000; ++i) data += static_cast<char>(i * 7 % 251);
    return data;
  }
};

TEST_F(OpsEndpoints, NothingThere) {
  ExpectError(Do("GET", "/api/ops/scripts"), 404, "not_found", "scripts archive not found");
  ExpectError(Do("GET", "/api/ops/docs"), 404, "not_found", "documentation not found");
  // An empty ops directory, and an archive path that is a directory.
  std::filesystem::create_directories(root.path() + "/docs/ops/scripts.zip");
  ExpectError(Do("GET", "/api/ops/scripts"), 404, "not_found", "scripts archive not found");
  ExpectError(Do("GET", "/api/ops/docs"), 404, "not_found", "documentation not found");
  // A named pipe is no archive either, and opening it must not wait for a writer.
  std::filesystem::remove(root.path() + "/docs/ops/scripts.zip");
  // With no writer on the pipe, an ordinary blocking open for reading would hang the test here
  // rather than fail it.
  ASSERT_EQ(::mkfifo((root.path() + "/docs/ops/scripts.zip").c_str(), 0644), 0);
  ExpectError(Do("GET", "/api/ops/scripts"), 404, "not_found", "scripts archive not found");
}

// The guide and the archive are opened like documents: a link leading out of the data root
// is missing, one inside it works, and a guide too large to read whole is a logged 500.
TEST_F(OpsEndpoints, LinksAndSizes) {
  testutil::TempDir outside;
  outside.WriteFile("shadow", "root:secret\n");
  std::filesystem::create_directories(root.path() + "/docs/ops");
  std::filesystem::create_symlink(outside.path() + "/shadow", root.path() + "/docs/ops/DEPLOYMENT.md");
  std::filesystem::create_symlink(outside.path() + "/shadow", root.path() + "/docs/ops/scripts.zip");
  // getOpsDoc turns only ENOENT into a 404, so this also pins the error the engine gives for a
  // link that leaves the root.
  ExpectError(Do("GET", "/api/ops/docs"), 404, "not_found", "documentation not found");
  ExpectError(Do("GET", "/api/ops/scripts"), 404, "not_found", "scripts archive not found");

  // Removing a symlink deletes the link and not its target; the names must be free again because
  // create_symlink fails on an existing one.
  std::filesystem::remove(root.path() + "/docs/ops/DEPLOYMENT.md");
  std::filesystem::remove(root.path() + "/docs/ops/scripts.zip");
  root.WriteFile("shared/guide.md", "# Guide\n");
  root.WriteFile("shared/scripts.zip", Archive());
  // A relative target is resolved from the link's own directory, so from docs/ops the two steps up
  // lead to the data root and its shared directory.
  std::filesystem::create_symlink("../../shared/guide.md", root.path() + "/docs/ops/DEPLOYMENT.md");
  std::filesystem::create_symlink("../../shared/scripts.zip", root.path() + "/docs/ops/scripts.zip");
  auto guide = Do("GET", "/api/ops/docs");
  EXPECT_EQ(guide.status(), 200);
  EXPECT_EQ(guide.body(), "# Guide\n");
  auto archive = Do("GET", "/api/ops/scripts");
  EXPECT_EQ(archive.status(), 200);
  EXPECT_TRUE(archive.body() == Archive());

  std::filesystem::remove(root.path() + "/docs/ops/DEPLOYMENT.md");
  root.WriteFile("docs/ops/DEPLOYMENT.md", "# Big\n");
  // Extends the file to 16777217 bytes, one past the limit named in the log record below, without
  // writing that much data.
  ASSERT_EQ(::truncate((root.path() + "/docs/ops/DEPLOYMENT.md").c_str(), (16 << 20) + 1), 0);
  ExpectError(Do("GET", "/api/ops/docs"), 500, "internal_error", "failed to read documentation");
  EXPECT_TRUE(Logged({R"("level":"ERROR")", R"("msg":"storage failure")",
                      "/docs/ops/DEPLOYMENT.md: larger than 16777216 bytes"}));
}

TEST_F(OpsEndpoints, Archive) {
  const std::string data = Archive();
  root.WriteFile("docs/ops/scripts.zip", data);

  auto full = Do("GET", "/api/ops/scripts");
  ASSERT_EQ(full.status(), 200);
  EXPECT_EQ(full.header().Get("Content-Type"), "application/zip");
  EXPECT_EQ(full.header().Get("Content-Disposition"), "attachment; filename=\"ops-scripts.zip\"");
  EXPECT_EQ(full.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(full.header().Get("Accept-Ranges"), "bytes");
  // Without an entity tag, the conditional requests below rest on the modification time alone.
  EXPECT_FALSE(full.header().Has("Etag"));
  EXPECT_TRUE(full.body() == data);
  // Taken from the server's own answer so that the 304 case sends back exactly the date the server
  // compares with.
  const std::string lastModified = full.header().Get("Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string body;
  };
  // The archive is 1000 bytes long, so the last 10 start at offset 990 and a range from 5000
  // cannot be satisfied. The file was written moments ago, so a date in 2001 is older:
  // If-Modified-Since then yields the whole body and If-Unmodified-Since fails.
  const Case kCases[] = {
      {"first 100 bytes", {{"Range", "bytes=0-99"}}, 206, data.substr(0, 100)},
      {"last 10 bytes", {{"Range", "bytes=-10"}}, 206, data.substr(data.size() - 10)},
      {"range outside the file", {{"Range", "bytes=5000-"}}, 416, ""},
      {"not modified", {{"If-Modified-Since", lastModified}}, 304, ""},
      {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, data},
      {"precondition failed", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Do("GET", "/api/ops/scripts", {}, c.headers);
    EXPECT_EQ(rec.status(), c.status);
    if (c.status == 206 || c.status == 200) {
      EXPECT_TRUE(rec.body() == c.body) << rec.body().size() << " bytes";
      EXPECT_EQ(rec.header().Get("Content-Type"), "application/zip");
    }
    if (c.status == 304) {
      EXPECT_EQ(rec.body(), "");
    }
  }
  // The end of a byte range is inclusive, so 0-99 is 100 bytes; the figure after the slash is the
  // full size.
  EXPECT_EQ(Do("GET", "/api/ops/scripts", {}, {{"Range", "bytes=0-99"}}).header().Get("Content-Range"),
            "bytes 0-99/1000");
}

// Failures other than a missing archive reach the file server, which answers in plain text
// and drops the Cache-Control set for the archive.
TEST_F(OpsEndpoints, ArchiveFailuresGetPlainTextErrors) {
  struct Case {
    const char* name;
    bool needs_non_root;
    void (*setup)(testutil::TempDir&, const std::string& archive);
    int status;
    const char* body;
  };
  // The first case makes the open fail with ENOTDIR, the second with EACCES; plainOpenFailure maps
  // them to 404 and 403.
  const Case kCases[] = {
      {"a path component that is a file", false,
       [](testutil::TempDir& root, const std::string&) { root.WriteFile("docs/ops", "a file"); }, 404,
       "404 page not found\n"},
      {"access denied", true,
       [](testutil::TempDir& root, const std::string& archive) {
         root.WriteFile("docs/ops/scripts.zip", archive);
         std::filesystem::permissions(root.path() + "/docs/ops/scripts.zip", std::filesystem::perms::none);
       },
       403, "403 Forbidden\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // permissions do not bind root
    // The first case leaves docs/ops as a plain file, which must go before the next can create
    // scripts.zip beneath that name.
    std::filesystem::remove_all(root.path() + "/docs/ops");
    c.setup(root, Archive());
    auto rec = Do("GET", "/api/ops/scripts");
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
    // downloadScripts sets its headers after a successful open, whereas the JSON errors from
    // writeError do carry no-store.
    EXPECT_FALSE(rec.header().Has("Cache-Control"));
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST_F(OpsEndpoints, Guide) {
  // The markup and the byte \xff, which is never valid in UTF-8, show that the guide is sent byte
  // for byte, neither escaped nor repaired.
  const std::string guide = "# Deployment\n\n<b>as stored</b> & \xff\n";
  root.WriteFile("docs/ops/DEPLOYMENT.md", guide);
  for (const char* accept : {"", "application/json", "text/markdown"}) {
    SCOPED_TRACE(accept);
    Headers h;
    // The empty entry stands for a request without an Accept header. Neither that header nor the
    // format parameter affects the answer, since getOpsDoc reads neither.
    if (*accept) h.emplace_back("Accept", accept);
    auto rec = Do("GET", "/api/ops/docs?format=json", {}, h);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    EXPECT_EQ(rec.body(), guide);
  }

  // An empty guide still exists, so it is a 200 with no body and not a 404.
  root.WriteFile("docs/ops/DEPLOYMENT.md", "");
  auto empty = Do("GET", "/api/ops/docs");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "");

  // Case matters: a guide under another name is not found.
  std::filesystem::remove(root.path() + "/docs/ops/DEPLOYMENT.md");
  root.WriteFile("docs/ops/deployment.md", guide);
  ExpectError(Do("GET", "/api/ops/docs"), 404, "not_found", "documentation not found");
}

// Everything here that is not a plain missing file ends as a 500, while the archive endpoint
// answers 404 for a directory or a pipe.
TEST_F(OpsEndpoints, UnreadableGuide) {
  std::filesystem::create_directories(root.path() + "/docs/ops/DEPLOYMENT.md");  // reading a directory fails
  ExpectError(Do("GET", "/api/ops/docs"), 500, "internal_error", "failed to read documentation");
  std::filesystem::remove(root.path() + "/docs/ops/DEPLOYMENT.md");
  // A named pipe is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((root.path() + "/docs/ops/DEPLOYMENT.md").c_str(), 0644), 0);
  ExpectError(Do("GET", "/api/ops/docs"), 500, "internal_error", "failed to read documentation");
  std::filesystem::remove(root.path() + "/docs/ops/DEPLOYMENT.md");

  // A path component that is a file is not "missing".
  std::filesystem::remove_all(root.path() + "/docs/ops");
  // The open now fails with ENOTDIR, which the archive endpoint reports as a plain-text 404.
  root.WriteFile("docs/ops", "a file");
  ExpectError(Do("GET", "/api/ops/docs"), 500, "internal_error", "failed to read documentation");
}

}  // namespace
}  // namespace pellor::router
