// What an operator sees of the real executable: its version, the request records, the
// start-up records, and the readiness notification to systemd; over loopback on free ports.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The JSON-lines records of `out`, in order.
std::vector<boost::json::object> Records(const std::string& out) {
  // Lines are handled one by one, so a bad line fails the calling test and is skipped while the
  // later lines are still read. Valid JSON that is not an object is dropped without a failure, and
  // empty output gives an empty vector.
  std::vector<boost::json::object> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The error_code overload reports a parse error here instead of throwing, which would end the
    // test before the offending line is printed.
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << "not a JSON record: " << line;
    if (!ec && v.is_object()) recs.push_back(v.as_object());
  }
  return recs;
}

// Picks records whose msg equals `msg` exactly, not as a substring, and copies them in their
// original order. A record with no msg, or with one that isn't a string, is passed over, so
// callers can use the result's size as an exact count.
std::vector<boost::json::object> WithMsg(const std::vector<boost::json::object>& recs,
                                         std::string_view msg) {
  std::vector<boost::json::object> out;
  for (const auto& r : recs) {
    if (const auto* m = r.if_contains("msg"); m && m->is_string() && m->get_string() == msg)
      out.push_back(r);
  }
  return out;
}

// Boost.JSON objects iterate in insertion order, so the keys come back as the service wrote them.
// Comparing this vector with a literal therefore checks the order of the members as well as which
// are present.
std::vector<std::string> Keys(const boost::json::object& rec) {
  std::vector<std::string> keys;
  for (const auto& m : rec) keys.emplace_back(m.key());
  return keys;
}

// A running service with a fresh data root, holding `files` (paths under the root), and
// JSON-lines records.
class Service {
 public:
  // Files are written before the process starts, so start-up already sees them. The constructor
  // doesn't wait for the service: call Listening() before using `port`.
  explicit Service(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                   const std::vector<std::string>& files = {}) {
    for (const auto& f : files) root.WriteFile(f, "# A\n");
    // Port 0 lets the kernel pick a free port, so several services can run at the same time. The
    // real number is read from the listen record.
    std::vector<std::string> all = {"-addr",     "127.0.0.1:0", "-data",
                                    root.path(), "-log-format", "json"};
    all.insert(all.end(), args.begin(), args.end());
    proc.emplace(StartPellor(all, env));
  }
  // Waits for "pellor listening"; false when it never comes.
  bool Listening() {
    auto line = proc->WaitForLine("pellor listening", 20s);
    if (!line) return false;
    // The port stays 0 until this point.
    port = testutil::PortFromListenLine(*line);
    return port > 0;
  }
  // Stops the service with SIGTERM and returns all its records.
  std::vector<boost::json::object> Stop() {
    // The order matters: waiting for the exit first means Stdout() holds everything up to the last
    // record. The checks are EXPECTs, so the records are still returned when one fails.
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(20s), 0);
    EXPECT_EQ(proc->Stderr(), "");
    return Records(proc->Stdout());
  }

  // Declared before `proc`, so it is destroyed after it: the data directory outlives the process
  // handle that uses it.
  testutil::TempDir root;
  // Optional because the process can start only after the files and the argument list are ready,
  // in the constructor's body.
  std::optional<testutil::Process> proc;
  int port = 0;
};

TEST(Operations, VersionFlagStartupRecordAndHealthHeader) {
  auto flag = StartPellor({"--version"});
  EXPECT_EQ(flag.Wait(20s), 0);
  const std::string out = flag.Stdout();
  ASSERT_THAT(out, StartsWith(std::string("pellor ") + PELLOR_PROJECT_VERSION));
  ASSERT_TRUE(out.ends_with('\n'));
  // Drops the 7 characters of "pellor " and the final newline: "pellor 1.2.3\n" has 13 characters,
  // so 5 are kept, "1.2.3". The two assertions above keep size() - 8 from wrapping below zero.
  const std::string version = out.substr(7, out.size() - 8);
  // Accepts 1.2.3, 1.2.3+gab12 and 1.2.3+gab12.dirty; ".dirty" is allowed only after a commit
  // part.
  EXPECT_THAT(version, MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+(\+g[0-9a-f]+(\.dirty)?)?)"));
  EXPECT_EQ(flag.Stderr(), "");

  auto help = StartPellor({"-h"});
  EXPECT_EQ(help.Wait(20s), 0);
  EXPECT_THAT(help.Stderr(), HasSubstr("  -version\n    \tprint the version and exit\n"));

  Service svc;
  ASSERT_TRUE(svc.Listening()) << svc.proc->Stdout();
  auto health = testutil::Request(svc.port, "GET", "/api/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  // Comparing the whole list also fails if the header is sent twice. The value must be the same
  // text that --version printed.
  EXPECT_EQ(health->Headers("X-Pellor-Version"), std::vector<std::string>{version});
  auto body = boost::json::parse(health->body).as_object();
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"data_root", "service", "status", "time"}));
  ASSERT_TRUE(svc.proc->WaitForLine("/api/health", 10s).has_value());
  auto recs = svc.Stop();
  auto listening = WithMsg(recs, "pellor listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(Keys(listening[0]),
            (std::vector<std::string>{"time", "level", "msg", "addr", "frontend_embedded",
                                      "cors_origins", "version"}));
  EXPECT_EQ(listening[0].at("version"), version.c_str());
}

// The request records read back from the real executable: the members in order, the client
// behind a trusted proxy, and the request id handed back.
TEST(Operations, RequestRecords) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> query;  // the record's query; nullopt: no such member
    std::string remote;
    std::string request_id;  // the id sent and expected back; "" for a new one
  };
  const Case kCases[] = {
      {"plain", {}, {}, "/api/health", {}, std::nullopt, "127.0.0.1", ""},
      {"query and client id",
       {},
       {},
       "/api/docs?q=deploy&counts=1",
       {{"X-Request-Id", "req-42"}},
       "q=deploy&counts=1",
       "127.0.0.1",
       "req-42"},
      {"forwarded, but the peer is not trusted",
       {},
       {},
       "/api/health",
       {{"X-Forwarded-For", "203.0.113.9"}},
       std::nullopt,
       "127.0.0.1",
       ""},
      {"trusted from the environment",
       {},
       {"PELLOR_TRUSTED_PROXIES=10.0.0.0/8, 127.0.0.1"},
       "/api/health",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9, 10.1.2.3"}},
       std::nullopt,
       "203.0.113.9",
       ""},
      {"flag beats the environment",
       {"-trusted-proxies", "::1"},
       {"PELLOR_TRUSTED_PROXIES=127.0.0.1"},
       "/api/health",
       {{"X-Forwarded-For", "203.0.113.9"}},
       std::nullopt,
       "127.0.0.1",
       ""},
      {"malformed id replaced",
       {},
       {},
       "/api/health",
       {{"X-Request-Id", "a\tb"}},
       std::nullopt,
       "127.0.0.1",
       ""},
  };
  // Each case gets its own process, because flags and environment are set at start, and so that
  // exactly one request record is expected.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Service svc(c.args, c.env);
    ASSERT_TRUE(svc.Listening()) << svc.proc->Stdout();
    auto resp = testutil::Request(svc.port, "GET", c.target, {}, c.headers);
    ASSERT_TRUE(resp.has_value());
    const std::string id = resp->Header("X-Request-Id");
    // Covers both a missing id and the malformed one with a tab: either way the answer carries 32
    // new hex digits.
    if (c.request_id.empty()) {
      EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    } else {
      EXPECT_EQ(id, c.request_id);
    }
    auto line = svc.proc->WaitForLine("\"msg\":\"http\"", 10s);
    ASSERT_TRUE(line.has_value());
    // Checked on the raw line, because parsing turns the number into a double and loses trailing
    // zeros, as in 1.500.
    EXPECT_THAT(*line, ::testing::ContainsRegex(R"("duration_ms":[0-9]+\.[0-9]{3},)"));
    auto recs = WithMsg(svc.Stop(), "http");
    ASSERT_EQ(recs.size(), 1u);
    std::vector<std::string> want = {"time", "level",  "msg",   "method",
                                     "path", "status", "bytes", "duration_ms"};
    // The query belongs between duration_ms and remote, so it must be pushed before those two are
    // appended.
    if (c.query) want.push_back("query");
    want.insert(want.end(), {"remote", "request_id"});
    EXPECT_EQ(Keys(recs[0]), want);
    // "/api/docs?q=deploy&counts=1" must be logged as "/api/docs". With no '?', find gives npos
    // and substr keeps the whole target.
    EXPECT_EQ(recs[0].at("path"), c.target.substr(0, c.target.find('?')).c_str());
    if (c.query) {
      EXPECT_EQ(recs[0].at("query"), c.query->c_str());
    }
    EXPECT_EQ(recs[0].at("remote"), c.remote.c_str());
    // Compared with the id from the response header, so a generated id must also be the one that
    // was logged.
    EXPECT_EQ(recs[0].at("request_id"), id.c_str());
  }
}

// The request records go out in batches: none is lost by a clean stop, each is one whole
// line, and they come before "stopped cleanly".
TEST(Operations, RequestRecordsSurviveACleanStop) {
  Service svc;
  ASSERT_TRUE(svc.Listening()) << svc.proc->Stdout();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is shared
    // by reference, which holds because every thread is joined before the locals go away.
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Makes each id unique across threads, such as "t2-17", so a lost record shows up as a
        // missing id.
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto resp = testutil::Request(svc.port, "GET", "/api/health", {}, {{"X-Request-Id", id}});
        if (resp && resp->status == 200) ++answered;
      }
    });
  }
  // Must come before the assertion: returning early with joinable threads would terminate the test
  // program.
  for (auto& c : clients) c.join();
  ASSERT_EQ(answered.load(), kThreads * kEach);
  auto recs = svc.Stop();  // every line must parse as a record (Records checks)
  std::set<std::string> ids;
  // Both are positions in the record list. If "stopped cleanly" never appears, stopped_at stays 0
  // and the final comparison fails, as it should.
  std::size_t http_seen = 0, stopped_at = 0;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto& msg = recs[i].at("msg").as_string();
    if (msg == "http") {
      ids.insert(std::string(recs[i].at("request_id").as_string()));
      http_seen = i;
    }
    if (msg == "stopped cleanly") stopped_at = i;
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kEach});
  EXPECT_GT(stopped_at, http_seen) << "request records written after the last record";
}

// The record appears when no sign-in variable is set, or when the value is only spaces. A single
// real value is enough to silence it.
TEST(Operations, StartupRecordsAboutSignIn) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool want_info;
  };
  const Case kCases[] = {
      {"none of the four", {}, true},
      {"blank counts as unset", {"ORVANE_CLIENT_ID=  "}, true},
      {"one of the four", {"ORVANE_BASE_URL=https://id.example.com"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Service svc({}, c.env);
    ASSERT_TRUE(svc.Listening()) << svc.proc->Stdout();
    auto recs = svc.Stop();
    auto info = WithMsg(recs, "sign-in not configured");
    ASSERT_EQ(info.size(), c.want_info ? 1u : 0u);
    if (c.want_info) {
      EXPECT_EQ(info[0].at("level"), "INFO");
      EXPECT_EQ(Keys(info[0]), (std::vector<std::string>{"time", "level", "msg"}));
    }
  }
}

// Files meant as documents that no slug reaches: one WARN at start-up, and one DEBUG record per
// listing, not per file.
TEST(Operations, SkippedDocumentFiles) {
  const std::string kMsg = "files in docs skipped: names are not document names";
  // Debug level is needed to see the per-listing records. This service is the control: an image
  // and a dotfile beside a good document must not be reported.
  Service plain({"-log-level", "debug"}, {}, {"docs/ok.md", "docs/logo.png", "docs/.hidden.md"});
  // Three names count as skipped: one with a space, one with a capital letter and one with an
  // upper-case extension. The dotfile, the image and the file in the subdirectory are not counted.
  Service with_files({"-log-level", "debug"}, {},
                     {"docs/My Doc.md", "docs/Guide.md", "docs/notes.MD", "docs/ok.md",
                      "docs/.hidden.md", "docs/logo.png", "docs/ops/DEPLOYMENT.md"});
  ASSERT_TRUE(plain.Listening()) << plain.proc->Stdout();
  ASSERT_TRUE(with_files.Listening()) << with_files.proc->Stdout();
  for (const char* target : {"/api/docs", "/api/docs?q=ok"}) {
    auto list = testutil::Request(with_files.port, "GET", target);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->status, 200);
  }
  // The search is the last request, so its record shows that both listings have been handled
  // before the service is stopped.
  ASSERT_TRUE(with_files.proc->WaitForLine("\"query\":\"q=ok\"", 10s).has_value());
  EXPECT_TRUE(WithMsg(plain.Stop(), kMsg).empty());
  auto recs = WithMsg(with_files.Stop(), kMsg);
  // One WARN from start-up plus one DEBUG for each of the two listings. The assertion also guards
  // the indexing below.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].at("level"), "WARN");
  EXPECT_EQ(Keys(recs[0]),
            (std::vector<std::string>{"time", "level", "msg", "count", "names", "hint"}));
  EXPECT_EQ(recs[0].at("count"), 3);
  // Sorted by byte value, so capitals come before lower case: G, M, n.
  EXPECT_EQ(recs[0].at("names"), "Guide.md, My Doc.md, notes.MD");
  EXPECT_THAT(std::string(recs[0].at("hint").as_string()), HasSubstr("followed by .md"));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(recs[i].at("level"), "DEBUG");
    EXPECT_EQ(recs[i].at("count"), 3);
  }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Close-on-exec keeps the service started later from inheriting this descriptor.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct is zeroed and one byte is held back, so sun_path always ends in a null.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Failure is only recorded here, since a constructor can't use ASSERT; the test checks bound()
    // before going on.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or nullopt when none comes within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns 0 and an error -1, and both count as no datagram.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Operations, ReadinessAndStoppingNoticesToSystemd) {
  testutil::TempDir dir;
  // Bound before the service starts, so the readiness message has somewhere to arrive.
  NotifySocket sock(dir.path() + "/notify");
  ASSERT_TRUE(sock.bound());
  Service svc({}, {"NOTIFY_SOCKET=" + dir.path() + "/notify"});
  auto ready = sock.Next(20s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "READY=1");
  // Sent once listening: the service answers at once.
  ASSERT_TRUE(svc.Listening());
  auto health = testutil::Request(svc.port, "GET", "/api/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(sock.Next(200ms).has_value());  // nothing more while serving

  // Stop() isn't used here because the stopping notice has to be read from the socket between the
  // signal and the exit.
  svc.proc->Signal(SIGTERM);
  auto stopping = sock.Next(10s);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(svc.proc->Wait(20s), 0);
  auto recs = Records(svc.proc->Stdout());
  EXPECT_TRUE(WithMsg(recs, "systemd notification failed").empty());
}

// Nothing is bound at the path, so both notices fail, one at start-up and one at stop. The service
// must still answer, and Stop() checks that it exits with 0.
TEST(Operations, UnreachableNotifySocketIsOnlyAWarning) {
  testutil::TempDir dir;
  Service svc({}, {"NOTIFY_SOCKET=" + dir.path() + "/nobody-listens"});
  ASSERT_TRUE(svc.Listening()) << svc.proc->Stdout();
  auto health = testutil::Request(svc.port, "GET", "/api/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  auto recs = WithMsg(svc.Stop(), "systemd notification failed");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("level"), "WARN");
  EXPECT_EQ(recs[0].at("state"), "READY=1");
  EXPECT_THAT(std::string(recs[0].at("error").as_string()), HasSubstr("sd_notify: "));
  EXPECT_EQ(recs[1].at("state"), "STOPPING=1");
}

TEST(Operations, MalformedTrustedProxiesEndStartUp) {
  testutil::TempDir root;
  auto proc = StartPellor(
      {"-addr", "127.0.0.1:0", "-data", root.path(), "-trusted-proxies", "10.0.0.0/8,proxy.lan"});
  EXPECT_EQ(proc.Wait(20s), 1);
  EXPECT_THAT(proc.Stdout(), HasSubstr("level=ERROR msg=fatal error=\"trusted proxies: invalid "
                                       "address or network \\\"proxy.lan\\\"\""));
  EXPECT_THAT(proc.Stdout(), Not(HasSubstr("pellor listening")));
}

}  // namespace
}  // namespace pellor::tests
