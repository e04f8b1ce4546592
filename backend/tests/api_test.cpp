// The JSON API of the real executable, walked as a client would: list the documents, read one
// as Markdown and as JSON, post comments, list them, read the statistics, delete, and fetch
// the operations files (the archive with a byte range), over loopback on a free port with a
// copy of the sample data root.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Response;

// Reads in binary, so that comparisons with response bodies are byte for byte. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A body that is not JSON fails the test here but still returns a null value, on which a later
// at() throws.
boost::json::value Parse(const Response& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << r.body;
  return v;
}

// Gives each test its own service process on its own copy of the sample documents, so that
// comments posted or directories moved in one test do not show in another or in the source tree.
class ApiWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sample = fs::path(PELLOR_SOURCE_DIR) / "data" / "docs";
    fs::copy(sample, fs::path(root.path()) / "docs", fs::copy_options::recursive);
    ASSERT_TRUE(fs::exists(fs::path(root.path()) / "docs/ops/scripts.zip"))
        << "data/docs/ops/scripts.zip is built with the pellor target";

    // Port 0 lets the system choose, so the real port has to be read from the line the service
    // logs once it listens. The JSON log format is what the log checks at the end of the walk
    // match against.
    proc.emplace(StartPellor({"-addr", "127.0.0.1:0", "-data", root.path(), "-log-format", "json"}));
    auto line = proc->WaitForLine("pellor listening", 20s);
    ASSERT_TRUE(line.has_value()) << proc->Stdout() << proc->Stderr();
    port = testutil::PortFromListenLine(*line);
    ASSERT_GT(port, 0) << *line;
  }

  // Sends one request to the fixture's service. Without an answer it records a failure and returns
  // an empty Response, so the caller's checks fail in turn instead of reading an empty optional.
  Response Call(std::string_view method, std::string_view target, std::string_view body = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = testutil::Request(port, method, target, body, headers);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no answer";
    return r.value_or(Response{});
  }

  // Declared before the process and so destroyed after it: the directory outlasts the process
  // object that uses it.
  testutil::TempDir root;
  std::optional<testutil::Process> proc;
  int port = 0;
};

// The steps build on one another and must keep their order: the slug taken from the list is used
// throughout, the id from the first post is the one deleted, and the comment count goes from two
// to one.
TEST_F(ApiWalk, DocumentsCommentsStatsAndOps) {
  // The list: every sample document, newest first, with titles.
  std::vector<std::string> onDisk;
  // The iterator does not descend, so Markdown under docs/ops, such as the deployment guide, is
  // not counted as a document.
  for (const auto& e : fs::directory_iterator(fs::path(root.path()) / "docs")) {
    if (e.is_regular_file() && e.path().extension() == ".md") onDisk.push_back(e.path().stem().string());
  }
  ASSERT_FALSE(onDisk.empty());
  auto list = Call("GET", "/api/docs?counts=1");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
  auto lv = Parse(list);
  EXPECT_EQ(lv.at("count").as_int64(), static_cast<std::int64_t>(onDisk.size()));
  // The service reports its root in normalised form, so the expected path is normalised too before
  // comparing.
  EXPECT_EQ(lv.at("data_root").as_string(), fs::path(root.path()).lexically_normal().string());
  const std::string slug(lv.at("docs").at(0).at("slug").as_string());
  const std::string title(lv.at("docs").at(0).at("title").as_string());
  EXPECT_FALSE(title.empty());
  const std::string markdown = ReadFile(fs::path(root.path()) / "docs" / (slug + ".md"));

  // One document, as Markdown (GET and HEAD) and as JSON.
  auto md = Call("GET", "/api/docs/" + slug);
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(md.Header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(md.Header("Cache-Control"), "no-store");
  EXPECT_EQ(md.body, markdown);
  auto head = Call("HEAD", "/api/docs/" + slug);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(markdown.size()));
  EXPECT_EQ(head.body, "");
  // The same address as above; the Accept header alone selects JSON. The size is in bytes, which
  // is why it is compared with the length of the file as read.
  auto js = Call("GET", "/api/docs/" + slug, {}, {{"Accept", "application/json"}});
  ASSERT_EQ(js.status, 200);
  auto jv = Parse(js);
  EXPECT_EQ(jv.at("content").as_string(), markdown);
  EXPECT_EQ(jv.at("title").as_string(), title);
  EXPECT_EQ(jv.at("size").as_int64(), static_cast<std::int64_t>(markdown.size()));
  EXPECT_EQ(Call("GET", "/api/docs/no-such-doc").status, 404);
  auto headMissing = Call("HEAD", "/api/docs/no-such-doc");
  EXPECT_EQ(headMissing.status, 404);
  EXPECT_EQ(headMissing.body, "");

  // Post two comments, list them, see the counts.
  const std::string comments = "/api/docs/" + slug + "/comments";
  auto first = Call("POST", comments, R"({"author":"Ada","role":"operator","content":"Works behind nginx."})",
                    {{"Content-Type", "application/json"}});
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id(Parse(first).at("comment").at("id").as_string());
  EXPECT_EQ(Parse(first).at("badge").as_string(), "\xF0\x9F\x94\xB5");
  // No author is sent, and the answer fills in "User". The capital in the role does not matter
  // either: the statistics below count this comment under "user".
  auto second = Call("POST", comments, R"({"role":"User","content":"Clear, thanks."})");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(Parse(second).at("comment").at("author").as_string(), "User");
  // A refused post must leave nothing behind; the count of 2 just below would show it if it did.
  auto refused = Call("POST", comments, "not json");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Parse(refused).at("error").at("code").as_string(), "invalid_body");

  auto listed = Parse(Call("GET", comments));
  EXPECT_EQ(listed.at("count").as_int64(), 2);
  EXPECT_EQ(listed.at("slug").as_string(), slug);
  // Comments come oldest first, so index 0 is the first one posted.
  EXPECT_EQ(listed.at("comments").at(0).at("id").as_string(), id);
  // On disk the comments are a bare array, without the count and slug that the API puts around
  // them.
  auto onFile = boost::json::parse(ReadFile(fs::path(root.path()) / "comments" / (slug + "-comments.json")));
  EXPECT_EQ(onFile.as_array().size(), 2u);
  // Relies on the posts not reordering the list: index 0 must still be the document commented on.
  EXPECT_EQ(Parse(Call("GET", "/api/docs?counts=1")).at("docs").at(0).at("comments").as_int64(), 2);

  // Statistics of the document and over all documents.
  auto stats = Parse(Call("GET", "/api/docs/" + slug + "/stats"));
  EXPECT_EQ(stats.at("total").as_int64(), 2);
  // The whole object is compared, so a role without comments must be absent rather than listed
  // with 0.
  EXPECT_EQ(stats.at("by_role"), (boost::json::object{{"operator", 1}, {"user", 1}}));
  // Each role has one comment, so this pins how a tie is settled: for "user", although the
  // operator posted first.
  EXPECT_EQ(stats.at("most_active").as_string(), "user");
  auto global = Parse(Call("GET", "/api/stats"));
  EXPECT_EQ(global.at("docs").as_int64(), static_cast<std::int64_t>(onDisk.size()));
  // Only docs/ was copied into the root, so the two posts are the only comments over all
  // documents.
  EXPECT_EQ(global.at("comments").as_int64(), 2);

  // Delete one; a second delete finds nothing.
  auto del = Call("DELETE", comments + "/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  auto again = Call("DELETE", comments + "/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Parse(again).at("error").at("message").as_string(), "comment not found");
  // The comment left is the second one; neither the delete nor its repetition touched it.
  EXPECT_EQ(Parse(Call("GET", comments)).at("count").as_int64(), 1);

  // The scripts archive: whole, a byte range, and a conditional request.
  const std::string archive = ReadFile(fs::path(root.path()) / "docs/ops/scripts.zip");
  // Keeps the range request below a true part of the archive: with 100 bytes or fewer, bytes=0-99
  // would cover the whole file.
  ASSERT_GT(archive.size(), 100u);
  auto zip = Call("GET", "/api/ops/scripts");
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.Header("Content-Type"), "application/zip");
  EXPECT_EQ(zip.Header("Content-Disposition"), "attachment; filename=\"ops-scripts.zip\"");
  EXPECT_EQ(zip.Header("Cache-Control"), "no-store");
  EXPECT_EQ(zip.Header("Content-Length"), std::to_string(archive.size()));
  // Comparing inside EXPECT_TRUE keeps the archive's binary content out of the failure message.
  EXPECT_TRUE(zip.body == archive);
  EXPECT_TRUE(zip.body.starts_with("PK\x03\x04"));
  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes; the number after the slash is
  // the full size.
  auto part = Call("GET", "/api/ops/scripts", {}, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-99/" + std::to_string(archive.size()));
  EXPECT_TRUE(part.body == archive.substr(0, 100));
  // Sends back the date the service itself gave, so the unchanged file is answered with 304 and no
  // body.
  auto cached = Call("GET", "/api/ops/scripts", {}, {{"If-Modified-Since", zip.Header("Last-Modified")}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  // The deployment guide, as stored.
  auto guide = Call("GET", "/api/ops/docs", {}, {{"Accept", "application/json"}});
  EXPECT_EQ(guide.status, 200);
  EXPECT_EQ(guide.Header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(guide.body, ReadFile(fs::path(root.path()) / "docs/ops/DEPLOYMENT.md"));

  // Each request left one "http" record; the refused post is a warning.
  auto lines = proc->Stdout();
  // These match raw text, so they also fix the order of the fields: msg, method, path, status.
  EXPECT_THAT(lines, HasSubstr(R"("msg":"http","method":"POST","path":")" + comments + R"(","status":201)"));
  EXPECT_THAT(lines, HasSubstr(R"("level":"WARN","msg":"http","method":"POST","path":")" + comments +
                               R"(","status":400)"));
  EXPECT_THAT(lines, HasSubstr(R"("msg":"http","method":"DELETE")"));
}

// The operations health check against this service, against one with sign-in on (which
// answers the health endpoint without a session and sends every other request without one
// to the login path), and against a port nothing listens on any more.
TEST_F(ApiWalk, HealthCheckScript) {
  const std::string script = std::string(PELLOR_SOURCE_DIR) + "/ops/scripts/health-check.sh";
  // Runs the script against a port and returns its exit status with both output streams joined. A
  // script still running after 30 seconds gives -1, which matches neither 0 nor 1.
  auto check = [&](int p) {
    auto run = testutil::Process::Start(script, {"http://127.0.0.1:" + std::to_string(p)});
    auto status = run.Wait(30s);
    return std::make_pair(status.value_or(-1), run.Stdout() + run.Stderr());
  };
  auto [status, out] = check(port);
  if (out.find("curl is required") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("is healthy (data root " + fs::path(root.path()).lexically_normal().string() + ")"));
  // A data root that cannot be written (comments/ gone) fails the check with the reason, and
  // passes it again once it is back, without a restart.
  const std::string comments = fs::path(root.path()).lexically_normal().string() + "/comments";
  // Moving the directory away makes the probe fail even for root, whom permission bits would not
  // stop.
  fs::rename(comments, comments + ".away");
  std::this_thread::sleep_for(1100ms);  // past the second a readiness outcome is kept
  std::tie(status, out) = check(port);
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out,
              HasSubstr("unhealthy: http://127.0.0.1:" + std::to_string(port) +
                        "/api/ready answered 503: data root not ready: open probe " + comments));
  fs::rename(comments + ".away", comments);
  // The failed outcome is kept for a second as well, so the check would still see 503 without this
  // wait.
  std::this_thread::sleep_for(1100ms);
  std::tie(status, out) = check(port);
  EXPECT_EQ(status, 0) << out;

  // A second service beside the first, on the same data root; the four ORVANE settings turn
  // sign-in on for it.
  auto signIn = StartPellor(
      {"-addr", "127.0.0.1:0", "-data", root.path()},
      {"ORVANE_BASE_URL=http://127.0.0.1:9", "ORVANE_CLIENT_ID=pellor", "ORVANE_CLIENT_SECRET=s3cret",
       "ORVANE_REDIRECT_URL=http://docs.example/auth/callback"});
  auto line = signIn.WaitForLine("pellor listening", 20s);
  ASSERT_TRUE(line.has_value()) << signIn.Stdout() << signIn.Stderr();
  const int signin_port = testutil::PortFromListenLine(*line);
  // Sent directly because Call is tied to the fixture's port.
  auto health = testutil::Request(signin_port, "GET", "/api/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200) << "a load balancer's probe carries no session";
  std::tie(status, out) = check(signin_port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("sign-in is on"));
  EXPECT_THAT(out, HasSubstr("(data root " + fs::path(root.path()).lexically_normal().string() + ")"));

  proc->Signal(SIGTERM);
  // Waiting for the exit makes sure the listening socket is closed; right after the signal the
  // script might still get an answer.
  ASSERT_TRUE(proc->Wait(20s).has_value());
  std::tie(status, out) = check(port);
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("unhealthy: no answer"));
}

// Without sign-in settings, starting a login answers 501, while the profile answers 401 as for a
// visitor who is not signed in.
TEST_F(ApiWalk, SignInNotConfigured) {
  auto login = Call("GET", "/auth/login");
  EXPECT_EQ(login.status, 501);
  EXPECT_EQ(Parse(login).at("error").at("code").as_string(), "not_implemented");
  auto profile = Call("GET", "/api/auth/profile");
  EXPECT_EQ(profile.status, 401);
  EXPECT_EQ(Parse(profile).at("error").at("message").as_string(), "not authenticated");
}

}  // namespace
}  // namespace pellor::tests
