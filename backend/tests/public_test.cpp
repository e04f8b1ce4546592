// What running in public adds to the real executable: the rate-limit settings and the metrics
// listener, whose text promtool checks and whose figures follow a known sequence of requests.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the real executable on a fresh data root and drives it over loopback HTTP, judging it by
// statuses, headers, log text and exit codes. The Service constructor returns once the listening
// line has been logged, which is where the port comes from; Call then talks to that port, or to
// another such as the metrics listener's. The rate-limit tests spend a known number of tokens and
// count the refusals. The metrics test sends a fixed run of requests, scrapes, and hands the text
// to Promtool for its format and to Samples for its figures. Those figures are exact, so a request
// added before the scrape changes what must be expected.
constexpr std::string_view kComment = R"({"role":"user","content":"hello"})";

// A running service on a fresh data root with one document, "guide".
struct Service {
  explicit Service(std::vector<std::string> args, std::vector<std::string> env = {}) {
    root.WriteFile("docs/guide.md", "# Guide\n\nText.\n");
    std::vector<std::string> all = {"-addr", "127.0.0.1:0", "-data", root.path()};
    all.insert(all.end(), args.begin(), args.end());
    proc.emplace(StartPellor(all, env));
    // Port 0 in -addr lets the system choose, so the port is known from this line alone.
    auto line = proc->WaitForLine("pellor listening", 20s);
    // An ASSERT cannot be used in a constructor, since it returns from the function. After a
    // failure here the port stays 0 and the test body still runs.
    EXPECT_TRUE(line.has_value()) << proc->Stdout() << proc->Stderr();
    if (line) port = testutil::PortFromListenLine(*line);
  }
  testutil::Response Call(std::string_view method, std::string_view target, std::string_view body = {},
                          int to_port = 0) {
    auto r = testutil::Request(to_port ? to_port : port, method, target, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    // With no answer the failure is already recorded, and an empty Response lets the caller go on
    // to read its status.
    return r.value_or(testutil::Response{});
  }
  // Declared before proc and so destroyed after it: the data root outlives the process handle.
  testutil::TempDir root;
  std::optional<testutil::Process> proc;
  int port = 0;
};

TEST(RateLimitSettings, DefaultsFlagsAndEnvironment) {
  {
    // The default: 20 a minute after a burst of 10, a token every 3 s.
    Service svc({});
    // These ten posts use up the burst. At 20 a minute a token comes every 60 / 20 = 3 s, so the
    // eleventh has to follow before then to be refused.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(svc.Call("POST", "/api/docs/guide/comments", kComment).status, 201) << i;
    auto refused = svc.Call("POST", "/api/docs/guide/comments", kComment);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.Header("Retry-After"), "3");
    EXPECT_THAT(refused.body, HasSubstr("\"message\": \"too many comments from this address; try again in 3 s\""));
    EXPECT_THAT(refused.body, HasSubstr("\"code\": \"rate_limited\""));
  }
  {
    // The two limits are set by different routes, saves by flag and comments by environment, where
    // 0 turns the limit off. Fifteen comments, more than the default burst of 10, then all pass.
    Service svc({"-save-rate", "1/h,burst=1", "-doc-editing", "on"}, {"PELLOR_COMMENT_RATE=0"});
    for (int i = 0; i < 15; ++i) ASSERT_EQ(svc.Call("POST", "/api/docs/guide/comments", kComment).status, 201) << i;
    EXPECT_EQ(svc.Call("POST", "/api/docs/guide", R"({"content":"# G\n"})").status, 200);
    // The save before took the single token; at 1/h the next is an hour away, hence 3600.
    auto refused = svc.Call("POST", "/api/docs/guide", R"({"content":"# G\n"})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.Header("Retry-After"), "3600");
  }
  testutil::TempDir root;
  auto bad = StartPellor({"-addr", "127.0.0.1:0", "-data", root.path(), "-save-rate", "fast"});
  EXPECT_EQ(bad.Wait(20s), 1);
  // The log record quotes the error, so quotes inside it appear with a backslash.
  EXPECT_THAT(bad.Stdout(), HasSubstr("msg=fatal error=\"save rate: invalid rate \\\"fast\\\": want N/s, N/m or "
                                      "N/h, optionally ,burst=B, or 0\""));
  // The help text shows the environment's value as the default, so the environment has to be read
  // before the flags are described.
  auto help = StartPellor({"-h"}, {"PELLOR_SAVE_RATE=5/s"});
  EXPECT_EQ(help.Wait(20s), 0);
  EXPECT_THAT(help.Stderr(), HasSubstr("-comment-rate"));
  EXPECT_THAT(help.Stderr(), HasSubstr("(default \"5/s\")"));
  EXPECT_THAT(help.Stderr(), HasSubstr("-metrics-addr"));
}

// Clients behind a trusted proxy: IPv6 clients share a bucket per /64 (or the prefix set),
// IPv4 clients have one per address.
TEST(RateLimitSettings, IPv6ClientsCountByNetwork) {
  // Sends one save per client, in order, and returns how many answers had each status; 0 counts
  // requests that got no answer.
  auto saves = [](int port, const std::vector<std::string>& clients) {
    std::map<int, int> statuses;
    for (const std::string& client : clients) {
      auto r = testutil::Request(port, "POST", "/api/docs/guide", R"({"content":"# G\n"})",
                                 {{"X-Forwarded-For", client}});
      ++statuses[r ? r->status : 0];
    }
    return statuses;
  };
  std::vector<std::string> one_net;  // 300 addresses of 2001:db8:5:6::/64
  for (int i = 1; i <= 300; ++i) {
    char addr[64];
    // For i = 10 this gives 2001:db8:5:6:a:46::a. The first four groups, 64 bits, stay the same
    // while the later ones vary.
    std::snprintf(addr, sizeof addr, "2001:db8:5:6:%x:%x::%x", i, i * 7, i);
    one_net.push_back(addr);
  }
  // The first differs from one_net in its fourth group, so it lies in another /64. The last is an
  // IPv4 address in IPv6-mapped form.
  const std::vector<std::string> others = {"2001:db8:5:7::1", "198.51.100.1", "198.51.100.2",
                                           "::ffff:198.51.100.3"};
  {
    Service svc(
        {"-trusted-proxies", "127.0.0.1", "-save-rate", "1/h,burst=5", "-doc-editing", "on"});
    auto got = saves(svc.port, one_net);
    EXPECT_EQ(got[200], 5) << "one /64 is one client";
    // 300 requests less the burst of 5; at 1/h no token comes back during the run.
    EXPECT_EQ(got[429], 295);
    EXPECT_EQ(saves(svc.port, others)[200], 4)
        << "another /64 and IPv4 addresses are clients of their own";
  }
  {
    Service svc(
        {"-trusted-proxies", "127.0.0.1", "-save-rate", "1/h,burst=1", "-doc-editing", "on"},
        {"PELLOR_CLIENT_IPV6_PREFIX=128"});
    // With a burst of 1, ten successes need ten buckets; grouped by /64 these addresses would get
    // one.
    EXPECT_EQ(saves(svc.port, {one_net.begin(), one_net.begin() + 10})[200], 10)
        << "at 128 every address counts";
  }
  {
    Service svc({"-trusted-proxies", "127.0.0.1", "-save-rate", "1/h,burst=1", "-doc-editing", "on",
                 "-client-ipv6-prefix", "48"});
    // The first two share the /48 2001:db8:5 and so one token, while the third is in 2001:db8:6:
    // two of three pass.
    EXPECT_EQ(saves(svc.port, {"2001:db8:5:6::1", "2001:db8:5:ffff::1", "2001:db8:6::1"})[200], 2);
  }
  testutil::TempDir root;
  // Below the range, above it, trailing text, and empty.
  for (const char* bad : {"0", "129", "64x", ""}) {
    SCOPED_TRACE(bad);
    auto p =
        StartPellor({"-addr", "127.0.0.1:0", "-data", root.path(), "-client-ipv6-prefix", bad});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_THAT(p.Stdout(), HasSubstr("invalid client-ipv6-prefix \\\"" + std::string(bad) +
                                      "\\\": want a prefix length from 1 to 128"));
  }
}

// The samples of a scrape, "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so spaces inside label values do no harm: "pellor_ready 1"
    // becomes key "pellor_ready" with value 1. A line ending in a timestamp would be misread.
    const std::size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// promtool's verdict on `text`: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& text) {
  testutil::TempDir dir;
  dir.WriteFile("scrape.txt", text);
  const std::string cmd = "promtool check metrics < " + dir.path() + "/scrape.txt 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) said += buf;
  // The output is read to its end first; pclose then waits for the shell and returns its wait
  // status.
  const int st = pclose(p);
  // A shell that cannot find promtool exits with 127, so a missing tool fails the test instead of
  // passing unnoticed.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, said};
}

TEST(MetricsListener, FormatAndFiguresAfterAKnownSequence) {
  Service svc({"-metrics-addr", "127.0.0.1:0", "-log-format", "json"});
  // Logged before "pellor listening".
  const std::string out = svc.proc->Stdout();
  const std::size_t rec = out.find("\"msg\":\"metrics listening\"");
  ASSERT_NE(rec, std::string::npos) << out;
  ASSERT_LT(rec, out.find("\"msg\":\"pellor listening\""));
  // Cuts out this one record, up to its newline, so that the port found is the metrics listener's
  // and not the service's.
  const int mport = testutil::PortFromListenLine(out.substr(rec, out.find('\n', rec) - rec));
  ASSERT_GT(mport, 0);
  ASSERT_NE(mport, svc.port);

  // Three of the four health requests expected below; the fourth goes over the idle connection.
  for (int i = 0; i < 3; ++i) svc.Call("GET", "/api/health");
  svc.Call("GET", "/api/docs/guide?format=json");
  svc.Call("GET", "/api/docs/nope");
  auto created = svc.Call("POST", "/api/docs/guide/comments", kComment);
  ASSERT_EQ(created.status, 201);
  // 7 is the length of the searched text, which puts `at` on the first character of the id.
  const std::size_t at = created.body.find("\"id\": \"") + 7;
  const std::string id = created.body.substr(at, created.body.find('"', at) - at);
  EXPECT_EQ(svc.Call("DELETE", "/api/docs/guide/comments/" + id).status, 204);
  // Never on the service's own listener: the client's entry page or a 404 there.
  auto on_main = svc.Call("GET", "/metrics");
  EXPECT_THAT(on_main.body, Not(HasSubstr("pellor_http_requests_total")));
  testutil::Connection idle(svc.port);  // one connection held open
  ASSERT_TRUE(idle.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the answer makes sure this request has been served before the scrape counts it.
  ASSERT_TRUE(idle.Read().has_value());

  auto scrape = svc.Call("GET", "/metrics", {}, mport);
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto [rc, said] = Promtool(scrape.body);
  EXPECT_EQ(rc, 0) << said << "\n" << scrape.body;

  // Looking up a series that is absent from the scrape with [] gives 0, so a missing one fails
  // wherever a positive figure is expected.
  auto s = Samples(scrape.body);
  EXPECT_EQ(s[R"(pellor_http_requests_total{route="/api/health",method="GET",status="200"})"], 4);
  // The route label holds the pattern, not the slug, so "guide" and "nope" share a route and
  // differ by status.
  EXPECT_EQ(s[R"(pellor_http_requests_total{route="/api/docs/{slug}",method="GET",status="200"})"], 1);
  EXPECT_EQ(s[R"(pellor_http_requests_total{route="/api/docs/{slug}",method="GET",status="404"})"], 1);
  EXPECT_EQ(s[R"(pellor_http_requests_total{route="/api/docs/{slug}/comments",method="POST",status="201"})"], 1);
  // The GET /metrics sent to the service's own port is counted under "/", with whichever of the
  // two statuses it got.
  EXPECT_EQ(s[R"(pellor_http_requests_total{route="/",method="GET",status="200"})"] +
                s[R"(pellor_http_requests_total{route="/",method="GET",status="404"})"],
            1);
  EXPECT_EQ(s[R"(pellor_http_request_duration_seconds_count{route="/api/health",method="GET"})"], 4);
  // Histogram buckets are cumulative, so the +Inf bucket equals the count.
  EXPECT_EQ(s[R"(pellor_http_request_duration_seconds_bucket{route="/api/health",method="GET",le="+Inf"})"], 4);
  EXPECT_GT(s[R"(pellor_http_response_bytes_total{route="/api/health",method="GET"})"], 4 * 60);
  EXPECT_EQ(s["pellor_comments_created_total"], 1);
  EXPECT_EQ(s["pellor_comments_deleted_total"], 1);
  EXPECT_EQ(s[R"(pellor_store_failures_total{operation="append_comment"})"], 0);
  EXPECT_EQ(s[R"(pellor_identity_requests_total{endpoint="userinfo",outcome="ok"})"], 0);
  EXPECT_GE(s["pellor_http_open_connections"], 1);
  EXPECT_EQ(s["pellor_ready"], 1);
  EXPECT_GT(s["pellor_ready_probe_seconds"], 0);
  EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(s["process_threads"], 2);
  EXPECT_GE(s["process_open_fds"], 4);
  EXPECT_NEAR(s["process_start_time_seconds"], static_cast<double>(std::time(nullptr)), 120);
  auto version = StartPellor({"-version"});
  ASSERT_EQ(version.Wait(20s), 0);
  // Drops the leading "pellor " and then the final newline, leaving the bare version for the
  // label.
  std::string v = version.Stdout().substr(std::string_view("pellor ").size());
  v.pop_back();
  EXPECT_EQ(s["pellor_build_info{version=\"" + v + "\"}"], 1);
  // The scrape itself is not counted.
  EXPECT_EQ(s.count(R"(pellor_http_requests_total{route="/metrics",method="GET",status="200"})"), 0u);

  // Nothing else on the metrics listener.
  EXPECT_EQ(svc.Call("GET", "/", {}, mport).status, 404);
  EXPECT_EQ(svc.Call("GET", "/api/health", {}, mport).status, 404);
  // The path exists here but not for POST, hence 405 and not the 404 of unknown paths.
  EXPECT_EQ(svc.Call("POST", "/metrics", {}, mport).status, 405);
  EXPECT_EQ(svc.Call("HEAD", "/metrics", {}, mport).status, 200);

  // The idle connection has not been closed from this side, and the service must still stop with
  // status 0.
  svc.proc->Signal(SIGTERM);
  EXPECT_EQ(svc.proc->Wait(20s), 0);
  EXPECT_THAT(svc.proc->Stdout(), HasSubstr("\"msg\":\"stopped cleanly\""));
}

TEST(MetricsListener, OffByDefaultAndAddressInUse) {
  Service off({"-log-format", "json"});
  // The metrics record comes before "pellor listening", which the constructor waited for, so its
  // absence now is conclusive.
  EXPECT_THAT(off.proc->Stdout(), Not(HasSubstr("metrics listening")));
  // A metrics address that cannot be bound ends start-up.
  testutil::TempDir root;
  // `off` is still running and holds this port, so the bind is bound to fail.
  auto clash = StartPellor({"-addr", "127.0.0.1:0", "-data", root.path(), "-metrics-addr",
                            "127.0.0.1:" + std::to_string(off.port)});
  EXPECT_EQ(clash.Wait(20s), 1);
  EXPECT_THAT(clash.Stdout(), HasSubstr("msg=fatal error=\"metrics: listen on 127.0.0.1:"));
}

}  // namespace
}  // namespace pellor::tests
