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

// A write from a page of another site or origin is refused with 403 before its body is
// read: the answer comes while the body is still to be sent, and the connection ends. The
// same request without the browser's marks, as curl sends it, is taken whatever its type.
TEST(Safety, CrossOriginWritesRefusedBeforeTheBody) {
  testutil::TempDir root;
  root.WriteFile("docs/guide.md", "# Guide\n");
  auto s = Serve(root.path(), {"-doc-editing", "on", "-trusted-proxies", "127.0.0.1"});
  ASSERT_GT(s.port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  struct Case {
    std::string name, head;
  } kCases[] = {
      {"a form on another site", "POST /api/docs/guide/comments HTTP/1.1\r\n" + host +
                                     "Origin: https://evil.example\r\nContent-Type: text/plain\r\n"
                                     "Content-Length: 200000\r\n\r\n"},
      {"a save from a sibling host",
       "POST /api/docs/guide HTTP/1.1\r\n" + host +
           "Sec-Fetch-Site: same-site\r\nContent-Type: application/json\r\n"
           "Content-Length: 5000000\r\n\r\n"},
      {"a delete from another origin",
       "DELETE /api/docs/guide HTTP/1.1\r\n" + host +
           "Origin: http://127.0.0.1:1\r\nContent-Length: 10\r\n\r\n"},
      {"a chunked body", "POST /api/docs/guide/comments HTTP/1.1\r\n" + host +
                             "Sec-Fetch-Site: cross-site\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::Connection conn(s.port);
    ASSERT_TRUE(conn.Send(c.head));
    auto r = conn.Read(false, 5s);
    ASSERT_TRUE(r.has_value()) << "no answer before the body";
    EXPECT_EQ(r->status, 403) << r->raw;
    EXPECT_THAT(r->body, HasSubstr("\"code\": \"cross_origin\""));
    EXPECT_EQ(r->Header("Connection"), "close");
    bool closed = false;
    conn.ReadUntilClose(3s, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(root.ReadFile("docs/guide.md"), "# Guide\n");
  EXPECT_FALSE(fs::exists(root.path() + "/comments/guide-comments.json"));

  const std::string comment = R"({"role":"user","content":"from a script"})";
  auto plain = testutil::Request(s.port, "POST", "/api/docs/guide/comments", comment,
                                 {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 201) << plain->raw;
  auto own = testutil::Request(s.port, "POST", "/api/docs/guide/comments", comment,
                               {{"Host", "127.0.0.1:" + std::to_string(s.port)},
                                {"Origin", "http://127.0.0.1:" + std::to_string(s.port)},
                                {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, 201) << own->raw;
  // Through the proxy, which names the public host and scheme.
  auto proxied = testutil::Request(s.port, "POST", "/api/docs/guide/comments", comment,
                                   {{"Origin", "https://docs.example.com"},
                                    {"X-Forwarded-Host", "docs.example.com"},
                                    {"X-Forwarded-Proto", "https"}});
  ASSERT_TRUE(proxied.has_value());
  EXPECT_EQ(proxied->status, 201) << proxied->raw;

  // Preflights never allow another origin to write, nor send credentials.
  auto preflight = testutil::Request(
      s.port, "OPTIONS", "/api/docs/guide", {},
      {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "DELETE"}});
  ASSERT_TRUE(preflight.has_value());
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(preflight->Header("Allow"), "DELETE, GET, HEAD, OPTIONS, POST");
  ASSERT_TRUE(s.proc.WaitForLine("method=OPTIONS", 10s).has_value());
  EXPECT_THAT(s.proc.Stdout(),
              HasSubstr("level=WARN msg=http method=DELETE path=/api/docs/guide status=403"));
}

// nosniff and the Referrer-Policy on every answer, the server's own refusals and the metrics
// listener's included; the page policy on the web client's (here the fallback page of an
// executable without one), its frame-ancestors from -frame-ancestors or the environment.
TEST(Safety, HeadersOfTheAnswers) {
  testutil::TempDir root;
  const int metrics = FreePort();
  auto s = Serve(root.path(), {"-metrics-addr", "127.0.0.1:" + std::to_string(metrics)});
  ASSERT_GT(s.port, 0);
  struct Case {
    std::string name;
    int port;
    std::string request;
    int status;
    bool page;
  } kCases[] = {
      {"the fallback page", s.port, "GET / HTTP/1.1\r\nHost: t\r\n\r\n", 200, true},
      {"an API answer", s.port, "GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n", 200, false},
      {"an API error", s.port, "GET /api/docs/nope HTTP/1.1\r\nHost: t\r\n\r\n", 404, false},
      {"a redirect", s.port, "GET //api/health HTTP/1.1\r\nHost: t\r\n\r\n", 301, false},
      {"the server's own refusal", s.port, "GET / HTTP/1.1\r\n\r\n", 400, false},
      {"metrics", metrics, "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", 200, false},
      {"metrics, another path", metrics, "GET / HTTP/1.1\r\nHost: t\r\n\r\n", 404, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = testutil::Fetch(c.port, c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->Header("Referrer-Policy"), "strict-origin-when-cross-origin");
    if (c.page) {
      EXPECT_EQ(r->Header("Content-Security-Policy"),
                "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
                "* data:; "
                "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
      EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    } else {
      EXPECT_EQ(r->Header("Content-Security-Policy"), "");
    }
  }

  struct Setting {
    std::vector<std::string> args, env;
    std::string ancestors, frame_options;
  } kSettings[] = {
      {{"-frame-ancestors", "self"}, {}, "'self'", "SAMEORIGIN"},
      {{},
       {"PELLOR_FRAME_ANCESTORS= https://portal.example.com "},
       "https://portal.example.com",
       ""},
  };
  for (const auto& c : kSettings) {
    SCOPED_TRACE(c.ancestors);
    auto framed = Serve(root.path(), c.args, c.env);
    ASSERT_GT(framed.port, 0);
    auto r = testutil::Request(framed.port, "GET", "/docs/guide");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->Header("Content-Security-Policy"),
                ::testing::EndsWith("; frame-ancestors " + c.ancestors));
    EXPECT_EQ(r->Header("X-Frame-Options"), c.frame_options);
  }
  auto bad = StartPellor(
      {"-addr", "127.0.0.1:0", "-data", root.path(), "-frame-ancestors", "* ; script-src *"});
  EXPECT_EQ(bad.Wait(20s), 1);
  EXPECT_THAT(
      bad.Stdout(),
      HasSubstr("msg=fatal error=\"invalid frame-ancestors setting \\\"* ; script-src *\\\": "));
  auto help = StartPellor({"-h"});
  EXPECT_EQ(help.Wait(20s), 0);
  EXPECT_THAT(help.Stderr(), HasSubstr("-frame-ancestors"));
  EXPECT_THAT(help.Stderr(), HasSubstr("(default \"'none'\")"));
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
