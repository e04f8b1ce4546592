// The real executable as a hostile world meets it: stalled bodies, links to special files,
// readers beside writers, a slow identity service, a flood of missing slugs, kill storms,
// a full and a read-only disk, slow and idle connections, and a table of hostile requests.
//
// Each scenario runs a short form in `make test`; `make soak` runs the bars' sizes
// (PELLOR_SOAK=1) on a Release build and prints every figure as a "[ FIGURE ]" line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/client/fake_orvane_testing.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using testutil::Connection;
using testutil::Process;
using testutil::Response;

// ---- sizes and figures ----

bool Soak() {
  const char* v = std::getenv("PELLOR_SOAK");
  return v != nullptr && std::string_view(v) == "1";
}
// The short form in make test, the bar's size under make soak.
int Size(int short_form, int soak_form) { return Soak() ? soak_form : short_form; }

void Figure(const std::string& name, double value, std::string_view unit) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::ostringstream line;
  line << "[ FIGURE ] " << info->test_suite_name() << "." << info->name() << " " << name << " = " << value << " "
       << unit;
  std::cout << line.str() << std::endl;
  ::testing::Test::RecordProperty(name, std::to_string(value) + " " + std::string(unit));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Memory of a process in MiB, from /proc ("VmRSS" now, "VmHWM" its peak).
double MemoryMiB(pid_t pid, std::string_view key = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return -1;
}

// As many descriptors as the hard limit allows, for the scenarios with many connections.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::size_t DescriptorLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// ---- the executable ----

struct Pellor {
  Process proc;
  int port = 0;

  // Reads what the process wrote so far, so that its pipe never fills.
  void Drain() { proc.WaitForLine("\x01", 200ms); }
  std::string Out() {
    Drain();
    return proc.Stdout();
  }
};

// Starts the executable on `port` (a free one when 0) and waits until it answers; the log
// level may hide "pellor listening".
std::optional<Pellor> StartOn(const std::string& root, std::vector<std::string> args = {},
                              const std::vector<std::string>& env = {}, int port = 0) {
  if (port == 0) port = FreePort();
  // Rate limits off: the scenarios write from one address as fast as they can.
  std::vector<std::string> all = {"-addr",       "127.0.0.1:" + std::to_string(port), "-data", root, "-doc-editing", "off",
                                  "-comment-rate", "0", "-save-rate", "0"};
  all.insert(all.end(), args.begin(), args.end());
  Pellor p{StartPellor(all, env), port};
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    if (auto r = testutil::Request(port, "GET", "/api/health"); r && r->status == 200) return p;
    if (p.proc.Wait(20ms).has_value()) break;  // it ended
  }
  ADD_FAILURE() << "pellor did not start: " << p.proc.Stdout() << p.proc.Stderr();
  return std::nullopt;
}

// A raw client socket on loopback.
int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends as much of `n` filler bytes as goes out before `deadline` without waiting for the
// peer to read them; the count sent.
std::size_t SendUpTo(int fd, std::size_t n, Clock::time_point deadline) {
  static const std::string chunk(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < n && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t w = send(fd, chunk.data(), std::min(chunk.size(), n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  return sent;
}

// The response head and body a raw socket receives within `timeout` (until the peer closes
// or goes quiet for the rest of it).
std::string ReceiveFor(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  if (closed) *closed = false;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    if (poll(&p, 1, left) <= 0) break;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("\r\n\r\n") != std::string::npos && closed == nullptr) {
      // A head has come; take what follows at once and stop.
      pollfd q{fd, POLLIN, 0};
      while (poll(&q, 1, 5) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
      break;
    }
  }
  return got;
}

int StatusOf(std::string_view raw) {
  if (!raw.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

boost::json::value Json(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return nullptr;
  return v;
}

std::string ErrorCode(const Response& r) {
  auto v = Json(r.body);
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}

// Latencies of GET /api/health on one keep-alive connection, until `stop`.
std::vector<double> ProbeHealth(int port, const std::atomic<bool>& stop, std::atomic<int>& failures) {
  std::vector<double> ms;
  auto c = std::make_unique<Connection>(port);
  while (!stop) {
    const auto t0 = Clock::now();
    if (!c->ok() || !c->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")) {
      ++failures;
      c = std::make_unique<Connection>(port);
      continue;
    }
    auto r = c->Read(false, 10s);
    if (!r || r->status != 200) {
      ++failures;
      c = std::make_unique<Connection>(port);
      continue;
    }
    ms.push_back(Ms(Clock::now() - t0));
    std::this_thread::sleep_for(2ms);
  }
  return ms;
}

// A comments file as the store writes it, with `n` comments.
std::string CommentsFile(int n) {
  std::string out = "[\n";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",\n";
    char id[40];
    std::snprintf(id, sizeof id, "c18c3f1e2a4_%016x", i);
    out += "  {\n    \"id\": \"" + std::string(id) +
           "\",\n    \"author\": \"Reader\",\n    \"role\": \"user\",\n    \"badge\": \"\xF0\x9F\x9F\xA2\",\n"
           "    \"content\": \"A comment of moderate length, about as long as the ones people leave here.\",\n"
           "    \"timestamp\": \"2024-01-01T00:00:00Z\"\n  }";
  }
  out += n == 0 ? "]\n" : "\n]\n";
  if (n == 0) out = "[]\n";
  return out;
}

std::string PostComment(std::string_view slug, std::string_view content) {
  std::string body = R"({"role":"operator","content":")" + std::string(content) + R"("})";
  return "POST /api/docs/" + std::string(slug) + "/comments HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- bodies ----

// Clients that declare 16 MiB - 1 bytes of body, send what they can and stall: each gets
// its answer without the server waiting for the rest, and the server's memory stays small.
TEST(Reliability, StalledBigBodiesHoldLittleMemory) {
  RaiseDescriptorLimit();
  testutil::TempDir root;
  auto p = StartOn(root.path(), {"-log-level", "error"});
  ASSERT_TRUE(p);
  const int n = Size(8, 64);
  constexpr std::size_t kDeclared = (16u << 20) - 1;
  const double before = MemoryMiB(p->proc.pid());
  struct Client {
    int fd;
    std::string target;
  };
  std::vector<Client> clients;
  for (int i = 0; i < n; ++i) {
    // Half to the comment endpoint (which reads up to its limit), half to a route that reads
    // no body at all.
    std::string target = i % 2 == 0 ? "/api/docs/big-" + std::to_string(i) + "/comments" : "/api/docs/big-" + std::to_string(i) + "/nothing";
    int fd = Dial(p->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(kDeclared) + "\r\n\r\n{\"role\":\"user\",\"content\":\""));
    clients.push_back({fd, target});
  }
  // Every client pushes what the connection takes, then stops sending.
  std::vector<std::future<std::size_t>> pushes;
  for (auto& c : clients) {
    pushes.push_back(std::async(std::launch::async, [&c] { return SendUpTo(c.fd, kDeclared - 30, Clock::now() + 3s); }));
  }
  std::size_t sent = 0;
  for (auto& f : pushes) sent += f.get();
  double stalled_rss = MemoryMiB(p->proc.pid());
  int answered = 0;
  for (auto& c : clients) {
    std::string got = ReceiveFor(c.fd, 10s);
    const int status = StatusOf(got);
    SCOPED_TRACE(c.target + ": " + got.substr(0, 200));
    if (c.target.ends_with("/comments")) {
      EXPECT_EQ(status, 400);
      EXPECT_THAT(got, HasSubstr("http: request body too large"));
    } else {
      EXPECT_EQ(status, 404);
    }
    EXPECT_THAT(got, HasSubstr("Connection: close"));
    answered += status != 0;
  }
  stalled_rss = std::max(stalled_rss, MemoryMiB(p->proc.pid()));
  for (auto& c : clients) close(c.fd);
  EXPECT_EQ(answered, n);
  auto health = testutil::Request(p->port, "GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  Figure("connections", n, "");
  Figure("body_bytes_sent_total", static_cast<double>(sent) / (1 << 20), "MiB");
  Figure("rss_before", before, "MiB");
  Figure("rss_while_stalled", stalled_rss, "MiB");
  Figure("rss_peak", MemoryMiB(p->proc.pid(), "VmHWM"), "MiB");
  if (Soak()) {
    EXPECT_LE(stalled_rss, 64.0) << "bar: RSS <= 64 MB with 64 stalled 16 MiB - 1 senders";
  }
}

// ---- documents ----

// Links to special files and out of the data root, FIFOs and oversized documents: nothing is
// read that should not be, and memory stays where it was.
TEST(Reliability, DocumentLinksAndSpecialFiles) {
  testutil::TempDir root, outside;
  outside.WriteFile("secret.md", "# Secret\nroot:x:0:0\n");
  root.WriteFile("docs/plain.md", "# Plain\n");
  root.WriteFile("shared/inside.md", "# Inside\n");
  root.WriteFile("docs/big.md", "# Big\n");
  ASSERT_EQ(truncate((root.path() + "/docs/big.md").c_str(), (16 << 20) + 1), 0);
  fs::create_symlink("/dev/zero", root.path() + "/docs/zero.md");
  fs::create_symlink("/etc/passwd", root.path() + "/docs/passwd.md");
  fs::create_symlink(outside.path() + "/secret.md", root.path() + "/docs/secret.md");
  fs::create_symlink("../shared/inside.md", root.path() + "/docs/inside.md");
  fs::create_directories(root.path() + "/docs/ops");
  fs::create_symlink("/etc/shadow", root.path() + "/docs/ops/DEPLOYMENT.md");
  fs::create_symlink("/dev/urandom", root.path() + "/docs/ops/scripts.zip");
  ASSERT_EQ(mkfifo((root.path() + "/docs/pipe.md").c_str(), 0644), 0);

  auto p = StartOn(root.path());
  ASSERT_TRUE(p);
  const double before = MemoryMiB(p->proc.pid());
  struct Case {
    std::string target;
    int status;
    std::string code;  // of the envelope, "" when the body is checked instead
    std::string body;
  };
  const Case kCases[] = {
      {"/api/docs/zero", 404, "not_found", ""},
      {"/api/docs/zero?format=json", 404, "not_found", ""},
      {"/api/docs/passwd", 404, "not_found", ""},
      {"/api/docs/secret", 404, "not_found", ""},
      {"/api/ops/docs", 404, "not_found", ""},
      {"/api/ops/scripts", 404, "not_found", ""},
      {"/api/docs/inside", 200, "", "# Inside\n"},
      {"/api/docs/plain", 200, "", "# Plain\n"},
      {"/api/docs/pipe", 404, "not_found", ""},
      {"/api/docs/big", 500, "internal_error", ""},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.target);
    auto r = testutil::Request(p->port, "GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 300);
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(*r), c.code);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  };
  for (const auto& c : kCases) check(c);
  auto list = testutil::Request(p->port, "GET", "/api/docs");
  ASSERT_TRUE(list);
  std::set<std::string> listed;
  const auto listing = Json(list->body);
  for (const auto& d : listing.at("docs").as_array()) listed.insert(std::string(d.at("slug").as_string()));
  EXPECT_EQ(listed, (std::set<std::string>{"big", "inside", "plain"})) << "links leading out and FIFOs are not listed";
  EXPECT_EQ(list->body.find("root:x"), std::string::npos);
  const std::string out = p->Out();
  EXPECT_THAT(out, HasSubstr("link leads outside the data root; treated as missing"));
  EXPECT_THAT(out, HasSubstr("link=" + root.path() + "/docs/zero.md target=/dev/zero"));
  EXPECT_THAT(out, HasSubstr("docs/big.md: larger than 16777216 bytes"));
  const double after = MemoryMiB(p->proc.pid());
  Figure("rss_before", before, "MiB");
  Figure("rss_after", after, "MiB");
  EXPECT_LT(after - before, 16.0) << "something was read whole";
  p->proc.Signal(SIGTERM);
  ASSERT_TRUE(p->proc.Wait(20s).has_value());

  // The operator may follow them; a device is still never opened, and is no document.
  auto q = StartOn(root.path(), {"-follow-external-links"});
  ASSERT_TRUE(q);
  EXPECT_THAT(q->Out(), HasSubstr("links leading out of the data root are followed"));
  auto secret = testutil::Request(q->port, "GET", "/api/docs/secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->status, 200);
  EXPECT_EQ(secret->body, "# Secret\nroot:x:0:0\n");
  auto zero = testutil::Request(q->port, "GET", "/api/docs/zero");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->status, 404);
  auto env = StartPellor({"-addr", "127.0.0.1:0", "-data", root.path()}, {"PELLOR_FOLLOW_EXTERNAL_LINKS=yes"});
  EXPECT_EQ(env.Wait(20s), 1);
  EXPECT_THAT(env.Stdout(), HasSubstr("invalid PELLOR_FOLLOW_EXTERNAL_LINKS \\\"yes\\\": want 1 or 0"));
}

// ---- readers beside writers ----

// A slug with many comments, writers appending to it and readers listing it: reads never
// wait for the writers, every list is complete, and the health check stays quick.
TEST(Reliability, ReadersBesideWritersKeepHealthQuick) {
  testutil::TempDir root;
  const int comments = Size(2000, 8000), writers = Size(4, 16), readers = Size(8, 32);
  const auto duration = Soak() ? 15s : 3s;
  root.WriteFile("docs/busy.md", "# Busy\n");
  root.WriteFile("comments/busy-comments.json", CommentsFile(comments));
  auto p = StartOn(root.path(), {"-log-level", "error"});
  ASSERT_TRUE(p);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, health_failures{0}, posted{0}, reads{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<double> read_ms;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Connection c(p->port);
      for (int i = 0; !stop; ++i) {
        if (!c.Send(PostComment("busy", "w" + std::to_string(w) + "-" + std::to_string(i)))) return void(++bad);
        auto r = c.Read(false, 30s);
        if (!r || r->status != 201) return void(++bad);
        ++posted;
      }
    });
  }
  for (int rd = 0; rd < readers; ++rd) {
    threads.emplace_back([&] {
      Connection c(p->port);
      std::int64_t last = 0;
      std::vector<double> mine;
      while (!stop) {
        const auto t0 = Clock::now();
        if (!c.Send("GET /api/docs/busy/comments HTTP/1.1\r\nHost: x\r\n\r\n")) return void(++bad);
        auto r = c.Read(false, 30s);
        if (!r || r->status != 200) return void(++bad);
        mine.push_back(Ms(Clock::now() - t0));
        // The count follows the comments; reading it without parsing megabytes of JSON
        // keeps the readers' own work small beside the service's.
        const auto at = r->body.rfind("\"count\": ");
        const std::int64_t count = at == std::string::npos ? -1 : std::atoll(r->body.c_str() + at + 9);
        if (count < last || count < comments) ++bad;  // a list is one whole version of the file
        last = count;
        ++reads;
      }
      std::lock_guard l(mu);
      read_ms.insert(read_ms.end(), mine.begin(), mine.end());
    });
  }
  auto probe = std::async(std::launch::async, [&] { return ProbeHealth(p->port, stop, health_failures); });
  std::this_thread::sleep_for(duration);
  stop = true;
  auto health = probe.get();
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(health_failures.load(), 0);
  EXPECT_GT(posted.load(), 0);
  EXPECT_GT(reads.load(), 0);
  auto final = testutil::Request(p->port, "GET", "/api/docs/busy/comments");
  ASSERT_TRUE(final);
  EXPECT_EQ(Json(final->body).at("count").as_int64(), comments + posted.load());
  Figure("comments", comments, "");
  Figure("writers", writers, "");
  Figure("readers", readers, "");
  Figure("appends", posted.load(), "");
  Figure("reads", reads.load(), "");
  Figure("read_p50", Percentile(read_ms, 0.5), "ms");
  Figure("read_p99", Percentile(read_ms, 0.99), "ms");
  Figure("health_requests", static_cast<double>(health.size()), "");
  Figure("health_p50", Percentile(health, 0.5), "ms");
  Figure("health_p99", Percentile(health, 0.99), "ms");
}

// ---- sign-in ----

// A slow identity service and a crowd of requests with bogus cookies from one network: the
// signed-in users elsewhere are not locked out (a session validated lately is answered from
// what was kept, a new one gets a call of its own), the crowd's checks past its share fail
// fast, a refused cookie is not asked about twice, and the health check needs no session.
TEST(Reliability, SlowIdentityServiceDoesNotStallSignedInUsers) {
  RaiseDescriptorLimit();
  orvane::client::testing::Service idp("pellor-rel", "rel-secret");
  idp.AddUser("ada", R"({"id":"u-ada","display_name":"Ada"})");
  const std::string recent = idp.IssueToken("ada");
  // Every answer takes `slow` (the bar's 3 s under soak).
  const auto slow = Soak() ? 3000ms : 1500ms;
  std::atomic<int> in_service{0}, max_in_service{0}, calls{0};
  std::set<std::string> valid = {"Bearer " + recent};
  std::mutex valid_mu;
  auto issue = [&] {
    std::string t = idp.IssueToken("ada");
    std::lock_guard l(valid_mu);
    valid.insert("Bearer " + t);
    return t;
  };
  idp.Override("/connect/userinfo", [&](const http::client::testing::Seen& s) {
    ++calls;
    const int now = ++in_service;
    for (int m = max_in_service.load(); now > m && !max_in_service.compare_exchange_weak(m, now);) {
    }
    bool ok = false;
    {
      std::lock_guard l(valid_mu);
      ok = valid.contains(s.Header("Authorization"));
    }
    std::this_thread::sleep_for(slow);
    --in_service;
    if (!ok)
      return http::client::testing::Reply{.status = 401, .body = R"({"error":"invalid_token"})"};
    return http::client::testing::Reply{.status = 200, .body = R"({"id":"u-ada","display_name":"Ada"})"};
  });
  idp.server().KeepRequests(false);
  testutil::TempDir root;
  // Behind a trusted proxy, which names each client.
  auto p = StartOn(
      root.path(), {"-log-level", "error", "-trusted-proxies", "127.0.0.1"},
      {"ORVANE_BASE_URL=" + idp.BaseURL(), "ORVANE_CLIENT_ID=pellor-rel",
       "ORVANE_CLIENT_SECRET=rel-secret", "ORVANE_REDIRECT_URL=http://127.0.0.1/auth/callback"});
  ASSERT_TRUE(p);
  const int crowd = 200;
  auto run = [&](std::string cookie, std::string client) {
    return std::async(std::launch::async, [port = p->port, cookie, client] {
      const auto t0 = Clock::now();
      auto r =
          testutil::Request(port, "GET", "/api/docs", {},
                            {{"Cookie", "pellor_session=" + cookie}, {"X-Forwarded-For", client}});
      return std::pair{r ? r->status : 0, Clock::now() - t0};
    });
  };
  // The crowd comes from addresses of one /64; the users from addresses of their own.
  auto attacker = [](int i) { return "2001:db8:bad:1:" + std::to_string(i % 9000 + 1) + "::1"; };
  auto wait_for_calls = [&] {
    for (int i = 0; i < 200 && in_service.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  };

  ASSERT_EQ(run(recent, "198.51.100.1").get().first, 200) << "ada signs in before the crowd comes";
  std::vector<double> recent_ms, new_ms;
  // The signed-in users while the crowd is being checked: ada's session of a moment ago, and
  // a new one of hers from another address.
  auto users = [&](const std::string& fresh, const std::string& from) {
    auto r = run(recent, "198.51.100.1").get();
    EXPECT_EQ(r.first, 200) << "a session validated lately";
    recent_ms.push_back(Ms(r.second));
    auto n = run(fresh, from).get();
    EXPECT_EQ(n.first, 200) << "a new session";
    new_ms.push_back(Ms(n.second));
    return Clock::now();
  };

  // One bogus session, sent 200 times at once.
  const auto t0 = Clock::now();
  std::vector<std::future<std::pair<int, Clock::duration>>> bogus;
  for (int i = 0; i < crowd; ++i) bogus.push_back(run("bogus-session", attacker(i)));
  wait_for_calls();
  auto health = testutil::Request(p->port, "GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << "the health check needs no session";
  const auto recent_first = run(recent, "198.51.100.1").get();
  const auto recent_done = Clock::now() - t0;
  EXPECT_EQ(recent_first.first, 200);
  recent_ms.push_back(Ms(recent_first.second));
  users(issue(), "198.51.100.2");
  std::map<int, int> statuses;
  Clock::duration first_redirect = Clock::duration::max();
  for (auto& f : bogus) {
    auto [status, took] = f.get();
    ++statuses[status];
    if (status == 303) first_redirect = std::min(first_redirect, took);
  }
  EXPECT_EQ(statuses[303] + statuses[503], crowd) << "every bogus request is sent to sign in or refused";
  EXPECT_GT(statuses[303], 0);
  EXPECT_LT(recent_done, first_redirect) << "the signed-in user waited behind the bogus checks";
  // Refused once, that cookie is refused again without a call.
  const int calls_before = calls.load();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run("bogus-session", attacker(i)).get().first, 303);
  EXPECT_EQ(calls.load(), calls_before) << "a refused session was asked about again";

  // Many bogus sessions at once: the crowd's calls in flight stay within its share, the rest
  // fail fast, and the users still get through.
  max_in_service = 0;
  std::vector<std::future<std::pair<int, Clock::duration>>> distinct;
  for (int i = 0; i < crowd; ++i)
    distinct.push_back(run("bogus-" + std::to_string(i), attacker(i)));
  wait_for_calls();
  users(issue(), "198.51.100.3");
  std::map<int, int> distinct_statuses;
  Clock::duration fastest_refusal = Clock::duration::max();
  for (auto& f : distinct) {
    auto [status, took] = f.get();
    ++distinct_statuses[status];
    if (status == 503) fastest_refusal = std::min(fastest_refusal, took);
  }
  EXPECT_GT(distinct_statuses[503], 0) << "no check failed fast";
  EXPECT_LT(fastest_refusal, slow) << "a refused check waited for the service";
  // The bounds of the server's defaults: a quarter of its pool (4 per CPU) for all calls, a
  // quarter of that for one client; the new user's call comes on top of the crowd's.
  const int total = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_LE(max_in_service.load(), std::max(1, total / 4) + 1)
      << "more calls in flight than the crowd's share";
  Figure("identity_delay", Ms(slow), "ms");
  Figure("recent_session_latency_max", *std::max_element(recent_ms.begin(), recent_ms.end()), "ms");
  Figure("new_session_latency_max", *std::max_element(new_ms.begin(), new_ms.end()), "ms");
  Figure("same_cookie_303", statuses[303], "");
  Figure("same_cookie_503", statuses[503], "");
  Figure("distinct_cookies_303", distinct_statuses[303], "");
  Figure("distinct_cookies_503", distinct_statuses[503], "");
  Figure("identity_calls_in_flight_max", max_in_service.load(), "");
  if (Soak()) {
    EXPECT_LE(*std::max_element(recent_ms.begin(), recent_ms.end()), 50.0)
        << "bar: a recently validated session within 50 ms";
    EXPECT_LE(*std::max_element(new_ms.begin(), new_ms.end()), 3500.0)
        << "bar: a new valid session within 3.5 s";
  }
}

// ---- missing slugs ----

// Requests for many distinct slugs that have no document or comments: no file is created
// and the memory does not grow with them.
TEST(Reliability, MissingSlugsLeaveNoTrace) {
  testutil::TempDir root;
  auto p = StartOn(root.path(), {"-log-level", "error"});
  ASSERT_TRUE(p);
  const int total = Size(20000, 400000);
  constexpr int kConnections = 8;
  // Warm up first, so that the figure shows growth with the slugs, not the first requests.
  for (int i = 0; i < 2000; ++i) testutil::Request(p->port, "GET", "/api/docs/warm-" + std::to_string(i % 50) + "/comments");
  const double before = MemoryMiB(p->proc.pid());
  std::atomic<int> next{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      Connection c(p->port);
      static const char* kForms[] = {"/api/docs/%s/comments", "/api/docs/%s/stats", "/api/docs/%s"};
      for (int i; (i = next++) < total;) {
        char target[128];
        std::snprintf(target, sizeof target, kForms[i % 3], ("missing-slug-" + std::to_string(i)).c_str());
        if (!c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n")) return void(++bad);
        auto r = c.Read(false, 30s);
        if (!r || (r->status != 200 && r->status != 404)) return void(++bad);
      }
      (void)t;
    });
  }
  for (auto& th : threads) th.join();
  const double after = MemoryMiB(p->proc.pid());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(fs::is_empty(root.path() + "/comments")) << "a read created a file";
  Figure("distinct_slugs", total, "");
  Figure("rss_before", before, "MiB");
  Figure("rss_after", after, "MiB");
  Figure("rss_growth", after - before, "MiB");
  if (Soak()) {
    EXPECT_LE(after - before, 5.0) << "bar: RSS growth <= 5 MB over 400,000 distinct missing slugs";
  }
}

// ---- kill storm ----

// Writers post comments while the service is killed (SIGKILL) again and again and restarted
// on the same root: every acknowledged comment is there exactly once, every file parses, and
// the temporary files the kills leave are removed at a start once they are old enough.
TEST(Reliability, KillStormLosesNothing) {
  testutil::TempDir root;
  const int writers = Size(4, 16), kills = Size(5, 50);
  // A fixed port, so that writers find every new instance where the last one was.
  const int port = FreePort();
  std::mutex mu;
  std::vector<std::string> acked;  // ids of the comments answered 201
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string slug = "storm-" + std::to_string(w % 4);
      std::unique_ptr<Connection> c;
      for (int i = 0; !stop; ++i) {
        if (!c || !c->ok()) {
          c = std::make_unique<Connection>(port);
          if (!c->ok()) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
        }
        if (!c->Send(PostComment(slug, "w" + std::to_string(w) + "-" + std::to_string(i)))) {
          c.reset();
          continue;
        }
        auto r = c->Read(false, 20s);
        if (!r) {
          c.reset();
          continue;
        }
        if (r->status == 201) {
          auto v = Json(r->body);
          std::lock_guard l(mu);
          acked.emplace_back(v.at("comment").at("id").as_string());
          ++answers;
        }
      }
    });
  }
  std::mt19937 rng(std::random_device{}());
  for (int k = 0; k < kills; ++k) {
    auto p = StartOn(root.path(), {"-log-level", "error"}, {}, port);
    ASSERT_TRUE(p);
    const int at_start = answers.load();
    // Let some appends through, then kill at a random moment.
    for (int i = 0; i < 400 && answers.load() < at_start + 3; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
    p->proc.Signal(SIGKILL);
    p->proc.Wait(20s);
  }
  stop = true;
  for (auto& t : threads) t.join();

  // What the kills left: temporary files, and the comments files.
  std::vector<std::string> temps;
  for (const auto& e : fs::directory_iterator(root.path() + "/comments")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".pellor-tmp-")) temps.push_back(e.path().string());
  }
  // A start leaves young temporary files (a write may be under way); old ones go.
  for (const auto& t : temps) {
    struct timespec ts[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    utimensat(AT_FDCWD, t.c_str(), ts, 0);
  }
  auto p = StartOn(root.path(), {}, {}, port);
  ASSERT_TRUE(p);
  if (!temps.empty()) {
    EXPECT_THAT(p->Out(), HasSubstr("msg=\"removed stale temporary files\" count=" + std::to_string(temps.size())));
  }
  for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
  std::map<std::string, int> stored;
  int unparsable = 0;
  for (int s = 0; s < 4; ++s) {
    auto r = testutil::Request(port, "GET", "/api/docs/storm-" + std::to_string(s) + "/comments");
    ASSERT_TRUE(r);
    if (r->status != 200) {
      ++unparsable;
      continue;
    }
    const auto listing = Json(r->body);
    for (const auto& c : listing.at("comments").as_array()) ++stored[std::string(c.at("id").as_string())];
  }
  int lost = 0, doubled = 0;
  for (const auto& id : acked) lost += stored.count(id) == 0;
  for (const auto& [id, n] : stored) doubled += n > 1;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(unparsable, 0);
  EXPECT_GE(acked.size(), static_cast<std::size_t>(kills));
  Figure("writers", writers, "");
  Figure("kills", kills, "");
  Figure("acknowledged", static_cast<double>(acked.size()), "");
  Figure("stored", static_cast<double>(stored.size()), "");
  Figure("lost", lost, "");
  Figure("doubled", doubled, "");
  Figure("unparsable_files", unparsable, "");
  Figure("temp_files_left_by_kills", static_cast<double>(temps.size()), "");
}

// ---- disks ----

// pellor in a mount namespace of its own, where `setup` (shell commands) prepares the data
// root first; nullopt, with the reason in `skip`, where mounting is not allowed.
std::optional<Pellor> StartMounted(const std::string& root, const std::string& setup, std::string& skip) {
  const std::string script =
      setup + " && exec \"$0\" -addr 127.0.0.1:0 -data \"$1\" -doc-editing off -comment-rate 0";
  Pellor p{Process::Start("/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c", script, PELLOR_BINARY, root},
                          {}, kPellorSettings),
           0};
  auto line = p.proc.WaitForLine("pellor listening", 30s);
  if (!line) {
    p.proc.Wait(5s);
    const std::string err = p.proc.Stderr();
    if (err.find("ermission denied") != std::string::npos || err.find("not permitted") != std::string::npos) {
      skip = "mounting is not allowed here: " + err.substr(0, 200);
    } else {
      ADD_FAILURE() << "pellor did not start in its own mount namespace: " << p.proc.Stdout() << err;
      skip = "see the failure above";
    }
    return std::nullopt;
  }
  p.port = testutil::PortFromListenLine(*line);
  return p;
}

// The data root's comments/ on a 1 MiB tmpfs that fills up: the failing write answers 500,
// the file it would have replaced stays whole, no temporary file is left, reads go on, and
// writes work again once there is room.
TEST(Reliability, DiskFullKeepsEveryFileWhole) {
  testutil::TempDir root;
  root.WriteFile("docs/full.md", "# Full\n");
  std::string skip;
  // Most of the 1 MiB taken by a filler, so that the disk is full after a few appends.
  auto p = StartMounted(root.path(),
                        "mkdir -p \"$1/comments\" && mount -t tmpfs -o size=1m pellor-full \"$1/comments\" && "
                        "head -c 950000 /dev/zero >\"$1/comments/.filler\"",
                        skip);
  if (!p) GTEST_SKIP() << skip;
  // What the service sees, through its own mount namespace.
  const std::string comments = "/proc/" + std::to_string(p->proc.pid()) + "/root" + root.path() + "/comments";
  int created = 0, status = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = testutil::Request(p->port, "POST", "/api/docs/full/comments",
                               R"({"role":"user","content":")" + std::string(200, 'x') + R"("})",
                               {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    status = r->status;
    if (status != 201) {
      EXPECT_EQ(ErrorCode(*r), "internal_error");
      break;
    }
    ++created;
  }
  EXPECT_EQ(status, 500) << "the disk never filled";
  auto listed = testutil::Request(p->port, "GET", "/api/docs/full/comments");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(Json(listed->body).at("count").as_int64(), created) << "the full disk lost or damaged comments";
  for (const auto& e : fs::directory_iterator(comments)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pellor-tmp-")) << e.path();
  }
  EXPECT_THAT(p->Out(), HasSubstr("storage failure"));
  fs::remove(comments + "/.filler");
  auto again = testutil::Request(p->port, "POST", "/api/docs/full/comments", R"({"role":"user","content":"room again"})",
                                 {{"Content-Type", "application/json"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
  Figure("appends_before_full", created, "");
}

// comments/ mounted read-only: writes answer 500 and change nothing, reads go on.
TEST(Reliability, ReadOnlyCommentsDirectory) {
  testutil::TempDir root;
  root.WriteFile("docs/ro.md", "# Read-only\n");
  root.WriteFile("comments/ro-comments.json", CommentsFile(3));
  const std::string before = root.ReadFile("comments/ro-comments.json");
  std::string skip;
  auto p = StartMounted(root.path(),
                        "mount --bind \"$1/comments\" \"$1/comments\" && mount -o remount,bind,ro \"$1/comments\"", skip);
  if (!p) GTEST_SKIP() << skip;
  auto post = testutil::Request(p->port, "POST", "/api/docs/ro/comments", R"({"role":"user","content":"x"})",
                                {{"Content-Type", "application/json"}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 500);
  EXPECT_EQ(ErrorCode(*post), "internal_error");
  auto del = testutil::Request(p->port, "DELETE", "/api/docs/ro/comments/c18c3f1e2a4_0000000000000001");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 500);
  auto list = testutil::Request(p->port, "GET", "/api/docs/ro/comments");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(Json(list->body).at("count").as_int64(), 3);
  EXPECT_EQ(root.ReadFile("comments/ro-comments.json"), before);
  EXPECT_THAT(p->Out(), HasSubstr("read-only file system"));
}

// ---- the search index's directory ----

// Searches until one answers `status` (or `within` passes): that answer. Reads the process's
// output meanwhile, so that the request log never fills its pipe.
std::optional<Response> SearchUntil(Pellor& p, const std::string& target, int status,
                                    Clock::duration within) {
  std::optional<Response> r;
  for (auto deadline = Clock::now() + within; Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    r = testutil::Request(p.port, "GET", target);
    p.proc.WaitForLine("\x01", 1ms);
    if (r && r->status == status) break;
  }
  return r;
}

std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Runs `command` (sh, with `arg` as $1) in the mount namespace of `pid`; its exit status.
int InNamespaceOf(pid_t pid, const std::string& command, const std::string& arg) {
  auto p =
      Process::Start("/usr/bin/nsenter",
                     {"-t", std::to_string(pid), "-m", "sh", "-c", command, "sh", arg}, {}, {});
  return p.Wait(30s).value_or(-1);
}

// The index's directory (TMPDIR) full or read-only from the start: searches answer 503
// "search_unavailable" at once, the log says why once, everything else works, and the index
// is built by itself once the directory can take it.
TEST(Reliability, UnwritableIndexDirectoryAtStartUp) {
  struct Case {
    const char* name;
    const char* setup;    // prepares "$1/tmp", the process's TMPDIR
    const char* restore;  // gives it room again, in the process's mount namespace ($1: the root)
  };
  const Case kCases[] = {
      {"full",
       "mkdir -p \"$1/tmp\" && mount -t tmpfs -o size=1m pellor-index \"$1/tmp\" && "
       "{ head -c 2000000 /dev/zero >\"$1/tmp/.filler\" 2>/dev/null; true; }",
       "rm \"$1/tmp/.filler\""},
      {"read-only", "mkdir -p \"$1/tmp\" && mount -t tmpfs -o size=1m,ro pellor-index \"$1/tmp\"",
       "mount -o remount,rw \"$1/tmp\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    root.WriteFile("docs/airships.md",
                   "# Airships\n\n## Deployment\nThe zeppelin lands at noon.\n");
    std::string skip;
    auto p = StartMounted(root.path(), std::string(c.setup) + " && export TMPDIR=\"$1/tmp\"", skip);
    if (!p) GTEST_SKIP() << skip;
    const int searches = Size(20, 2000);
    int unavailable = 0;
    for (int i = 0; i < searches; ++i) {
      auto r = testutil::Request(p->port, "GET", "/api/search?q=zeppelin");
      ASSERT_TRUE(r) << "no answer to search " << i;
      unavailable += r->status == 503 && ErrorCode(*r) == "search_unavailable";
      if (i % 10 == 0)
        p->proc.WaitForLine("\x01", 1ms);  // the request log, read on, never fills its pipe
    }
    EXPECT_EQ(unavailable, searches);
    auto doc = testutil::Request(p->port, "GET", "/api/docs/airships");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    auto post = testutil::Request(p->port, "POST", "/api/docs/airships/comments",
                                  R"({"role":"user","content":"x"})",
                                  {{"Content-Type", "application/json"}});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 201);

    ASSERT_EQ(InNamespaceOf(p->proc.pid(), std::string(c.restore), root.path()), 0)
        << "restoring " << c.name;
    // The index tries again on its own, less often the longer it fails (at most every 10 s).
    auto found = SearchUntil(*p, "/api/search?q=zeppelin", 200, 60s);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->status, 200) << found->body;
    EXPECT_EQ(Json(found->body).at("count").as_int64(), 1);
    const std::string out = p->Out();
    EXPECT_EQ(Occurrences(out, "search index unavailable"), 1u) << out;
    EXPECT_THAT(out, HasSubstr("search index available again"));
    EXPECT_THAT(out, Not(HasSubstr("storage failure")));
    EXPECT_FALSE(p->proc.Wait(0ms).has_value()) << "pellor ended";
    Figure(std::string(c.name) + "_searches_unavailable", unavailable, "");
  }
}

// The index's directory fills up while the service runs (documents arrive that the index has
// no room for): searches answer 503 until there is room again, the rest goes on, and the
// index is built again by itself once the documents that filled it are gone.
TEST(Reliability, IndexDirectoryFillsWhileRunning) {
  testutil::TempDir root;
  root.WriteFile("docs/airships.md", "# Airships\n\n## Deployment\nThe zeppelin lands at noon.\n");
  std::string skip;
  auto p =
      StartMounted(root.path(),
                   "mkdir -p \"$1/tmp\" && mount -t tmpfs -o size=2m pellor-index \"$1/tmp\" && "
                   "export TMPDIR=\"$1/tmp\"",
                   skip);
  if (!p) GTEST_SKIP() << skip;
  auto first = SearchUntil(*p, "/api/search?q=zeppelin", 200, 30s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;

  // Words that occur once each take the index more room than the documents take.
  std::mt19937 rng(3);
  const int big = 60;
  for (int d = 0; d < big; ++d) {
    std::string text = "# Big " + std::to_string(d) + "\n\n";
    for (int w = 0; w < 2500; ++w) {
      for (int k = 0; k < 8; ++k) text += static_cast<char>('a' + rng() % 26);
      text += ' ';
    }
    root.WriteFile("docs/big-" + std::to_string(d) + ".md", text + "\n");
  }
  auto full = SearchUntil(*p, "/api/search?q=zeppelin", 503, 60s);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->status, 503) << "the index never filled its directory: " << full->body;
  EXPECT_EQ(ErrorCode(*full), "search_unavailable");
  const int searches = Size(20, 2000);
  int unavailable = 0;
  for (int i = 0; i < searches; ++i) {
    auto r = testutil::Request(p->port, "GET", "/api/search?q=zeppelin");
    ASSERT_TRUE(r) << "no answer to search " << i;
    unavailable += r->status == 503;
    if (i % 10 == 0)
      p->proc.WaitForLine("\x01", 1ms);  // the request log, read on, never fills its pipe
    if (i % 10 == 0) {
      auto post = testutil::Request(p->port, "POST", "/api/docs/airships/comments",
                                    R"({"role":"user","content":"x"})",
                                    {{"Content-Type", "application/json"}});
      ASSERT_TRUE(post);
      EXPECT_EQ(post->status, 201);
    }
  }
  // Tries to build it again come, and fail, while the documents are there.
  EXPECT_GT(unavailable, 0);

  for (int d = 0; d < big; ++d) fs::remove(root.path() + "/docs/big-" + std::to_string(d) + ".md");
  auto found = SearchUntil(*p, "/api/search?q=zeppelin", 200, 60s);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  EXPECT_EQ(Json(found->body).at("count").as_int64(), 1);
  const std::string out = p->Out();
  EXPECT_EQ(Occurrences(out, "search index unavailable"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("search index available again"));
  EXPECT_FALSE(p->proc.Wait(0ms).has_value()) << "pellor ended";
  Figure("searches_unavailable_while_full", unavailable, "");
}

// ---- connections ----

// Clients that send a head a byte at a time and never finish it: the service goes on
// answering others, quickly.
TEST(Reliability, SlowHeaderClientsDoNotSlowOthers) {
  RaiseDescriptorLimit();
  testutil::TempDir root;
  auto p = StartOn(root.path(), {"-log-level", "error"});
  ASSERT_TRUE(p);
  const int n = std::min<int>(Size(200, 2000), static_cast<int>(DescriptorLimit()) - 200);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(p->port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread trickle([&] {
    const std::string head = "GET /api/docs HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (std::size_t at = 0; !stop; ++at) {
      for (int fd : fds) send(fd, head.data() + (at % head.size()), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(20ms);
    }
  });
  auto probe = std::async(std::launch::async, [&] { return ProbeHealth(p->port, stop, failures); });
  std::this_thread::sleep_for(Soak() ? 8s : 2s);  // within the 10 s read-header timeout
  stop = true;
  auto health = probe.get();
  trickle.join();
  for (int fd : fds) close(fd);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(health.size(), 10u);
  Figure("slow_clients", n, "");
  Figure("health_requests", static_cast<double>(health.size()), "");
  Figure("health_p50", Percentile(health, 0.5), "ms");
  Figure("health_p99", Percentile(health, 0.99), "ms");
  Figure("rss", MemoryMiB(p->proc.pid()), "MiB");
}

// Many idle keep-alive connections hold no thread: the service answers others as usual.
TEST(Reliability, IdleConnectionsHoldNoThread) {
  RaiseDescriptorLimit();
  testutil::TempDir root;
  auto p = StartOn(root.path(), {"-log-level", "error"});
  ASSERT_TRUE(p);
  const int n = std::min<int>(Size(1000, 10000), static_cast<int>(DescriptorLimit()) - 200);
  const double before = MemoryMiB(p->proc.pid());
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(p->port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
    // Every tenth one made a request first and now waits on a kept-alive connection.
    if (i % 10 == 0 && SendAll(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")) {
      answered += StatusOf(ReceiveFor(fd, 5s)) == 200;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto probe = std::async(std::launch::async, [&] { return ProbeHealth(p->port, stop, failures); });
  std::this_thread::sleep_for(2s);
  stop = true;
  auto health = probe.get();
  const double with = MemoryMiB(p->proc.pid());
  std::string status;
  {
    std::ifstream in("/proc/" + std::to_string(p->proc.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Threads:")) status = line;
    }
  }
  for (int fd : fds) close(fd);
  EXPECT_EQ(answered, (n + 9) / 10);
  EXPECT_EQ(failures.load(), 0);
  Figure("idle_connections", n, "");
  Figure("rss_before", before, "MiB");
  Figure("rss_with_connections", with, "MiB");
  Figure("threads", std::stod(status.substr(status.find(':') + 1)), "");
  Figure("health_p99", Percentile(health, 0.99), "ms");
}

// ---- hostile requests ----

TEST(Reliability, HostileRequests) {
  testutil::TempDir root;
  root.WriteFile("docs/guide.md", "# Guide\n");
  auto p = StartOn(root.path(), {"-log-level", "error"});
  ASSERT_TRUE(p);
  auto post = [](std::string target, std::string body, std::string extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string deep(100000, '[');
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string needle;  // in the answer
    bool closes;         // the connection ends after the answer
  };
  const std::vector<Case> kCases = {
      {"oversized head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'h') + "\r\n\r\n", 431, "", true},
      {"megabyte request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "", true},
      {"100,000-byte method", std::string(100000, 'M') + " / HTTP/1.1\r\nHost: x\r\n\r\n", 501, "", true},
      {"a method HTTP does not define", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 501, "", false},
      {"a web page written to", post("/docs/guide", "{}"), 405, "Allow: GET, HEAD, OPTIONS", false},
      {"length and chunks", "POST /api/docs/g/comments HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "", true},
      {"two transfer codings", "POST /api/docs/g/comments HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "", true},
      {"chunked after another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, "", true},
      {"a coding that is not chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501, "", true},
      {"transfer coding on HTTP/1.0", "POST /api/docs/g/comments HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "HTTP/1.0 request", true},
      {"folded transfer coding", "POST /api/docs/g/comments HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400, "", true},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, "", true},
      {"bare LF chunk framing", "POST /api/docs/g/comments HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n", 400, "", true},
      {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", 505, "", true},
      {"HTTP/2.0 in plain text", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, "", true},
      {"declared body past the server's limit, API", "POST /api/docs/g/comments HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n", 413, "\"code\": \"payload_too_large\"", true},
      {"declared body past the server's limit, elsewhere", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n", 413, "413 Request Entity Too Large", true},
      {"endless chunked body", "POST /api/docs/g/comments HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] { std::string s; for (int i = 0; i < 80; ++i) s += "1000\r\n" + std::string(4096, ' ') + "\r\n"; return s; }(),
       400, "request body too large", true},
      {"invalid escape", "GET /api/docs/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"dot segments", "GET /api/docs/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 301, "Location: /etc/passwd", false},
      {"encoded dot segments", "GET /api/docs/..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\nHost: x\r\n\r\n", 400, "invalid_slug", false},
      {"encoded slash", "GET /api/docs/a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", 400, "invalid_slug", false},
      {"encoded NUL", "GET /api/docs/guide%00.md HTTP/1.1\r\nHost: x\r\n\r\n", 400, "invalid_slug", false},
      {"invalid UTF-8", "GET /api/docs/%ff%fe HTTP/1.1\r\nHost: x\r\n\r\n", 400, "invalid_slug", false},
      {"deep JSON", post("/api/docs/g/comments", deep), 400, "invalid_body", false},
      {"huge number", post("/api/docs/g/comments", R"({"role":"user","content":"x","author":1e999999})"), 400, "invalid_body", false},
      {"duplicate members, the last wins", post("/api/docs/g/comments", R"({"role":"admin","role":"user","content":"x"})"), 201, "", false},
      {"time stamp past 9999 in UTC", post("/api/docs/g/comments", R"({"role":"user","content":"x","timestamp":"9999-12-31T23:59:59-23:59"})"), 400, "outside the years 0000 to 9999", false},
      {"body longer than the comment limit", post("/api/docs/g/comments", R"({"role":"user","content":")" + std::string(300000, 'a') + R"("})"), 400, "request body too large", false},  // the short rest is read away
      {"nothing but a Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, "", false},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header", true},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n", 400, "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Connection conn(p->port);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request);  // may fail part-way when the service refuses early
    const auto t0 = Clock::now();
    auto r = conn.Read(false, 5s);
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->raw.substr(0, 300);
    if (!c.needle.empty()) {
      EXPECT_THAT(r->raw, HasSubstr(c.needle));
    }
    if (c.closes) {
      bool closed = false;
      conn.ReadUntilClose(4s, &closed);
      EXPECT_TRUE(closed) << "the connection stayed open";
      EXPECT_LT(Clock::now() - t0, 4s) << "the refusal waited for a timeout";
    }
  }
  // The service is still well.
  auto health = testutil::Request(p->port, "GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  Figure("rss_after", MemoryMiB(p->proc.pid()), "MiB");
}

}  // namespace
}  // namespace pellor::tests
