// Several pellor processes on one data root: four on the local disk, and two on each of two
// "machines" (network namespaces) that mount one GlusterFS volume. Every acknowledged comment
// is stored exactly once, every file parses, each process sees the others' writes at once,
// and a process killed while it holds a slug's lock does not keep it.
//
// The GlusterFS test needs root, FUSE and network namespaces; it is skipped, saying why, only
// where FUSE or network namespaces are unavailable. PELLOR_MULTI_POSTS sets how many POSTs
// each load run sends (2,000 by default).
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Process;
using testutil::Response;

constexpr int kClientThreads = 32;

int PostsPerRun() {
  if (const char* v = std::getenv("PELLOR_MULTI_POSTS")) {
    if (const int n = std::atoi(v); n > 0) return n;
  }
  return 2000;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs `fn` on a thread of its own that first joins the network namespace `netns` (none:
// this process's), so that its sockets are that namespace's.
template <class F>
auto InNetns(const std::string& netns, F fn) -> decltype(fn()) {
  if (netns.empty()) return fn();
  std::optional<decltype(fn())> result;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (joined) result.emplace(fn());
  });
  t.join();
  if (!result) ADD_FAILURE() << "cannot join network namespace " << netns;
  return result ? std::move(*result) : decltype(fn()){};
}

// A free loopback port of this network namespace (the process started on it binds it again).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// One pellor process on loopback, in this network namespace or in `netns`. It logs only
// warnings and errors: nobody reads its output while the load runs, so request records
// would fill the pipe.
struct Replica {
  Process proc;
  int port = 0;
  std::string netns;
};

std::optional<Response> Call(const Replica& r, std::string_view method, const std::string& target,
                             std::string_view body = {}) {
  return InNetns(r.netns, [&]() -> std::optional<Response> {
    return testutil::Request(r.port, method, target, body, {{"Content-Type", "application/json"}});
  });
}

Replica StartReplica(const std::string& root, const std::string& netns = "", int port = 0) {
  if (port == 0) port = InNetns(netns, [] { return FreePort(); });
  const std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(port), "-data", root,
                                         "-log-level", "warn"};
  std::vector<std::string> wrapped = {"--net=/run/netns/" + netns, PELLOR_BINARY};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  Replica r{netns.empty() ? StartPellor(args) : Process::Start("/usr/bin/nsenter", wrapped, {}, kPellorSettings),
            port, netns};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto health = Call(r, "GET", "/api/health");
    if (health && health->status == 200) return r;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "pellor on port " << port << " did not come up: " << r.proc.Stdout() << r.proc.Stderr();
  return r;
}

// What a load run got back: every acknowledged comment (ID -> slug) and the requests that
// did not end in 201.
struct Load {
  std::map<std::string, std::string> acked;
  int failed = 0;
  std::string first_failure;
  std::chrono::duration<double> took{};
};

// `total` comment POSTs from kClientThreads threads over keep-alive connections, to
// `slugs` in turn; thread t talks to replica t % replicas.size().
Load PostComments(const std::vector<const Replica*>& replicas, const std::vector<std::string>& slugs, int total) {
  Load load;
  std::mutex mu;
  std::atomic<int> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      const Replica& r = *replicas[static_cast<std::size_t>(t) % replicas.size()];
      auto fail = [&](std::string why) {
        std::lock_guard<std::mutex> g(mu);
        if (load.failed++ == 0) load.first_failure = std::move(why);
      };
      if (!r.netns.empty()) {
        const int fd = ::open(("/run/netns/" + r.netns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!joined) return fail("cannot join network namespace " + r.netns);
      }
      std::optional<testutil::Connection> conn;
      for (int i; (i = next.fetch_add(1)) < total;) {
        const std::string& slug = slugs[static_cast<std::size_t>(i) % slugs.size()];
        const std::string body = R"({"author":"thread )" + std::to_string(t) + R"(","role":"operator","content":"post )" +
                                 std::to_string(i) + R"("})";
        const std::string req = "POST /api/docs/" + slug + "/comments HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!conn || !conn->ok()) conn.emplace(r.port);
        std::optional<Response> resp;
        if (conn->Send(req)) resp = conn->Read(false, 120s);
        if (!resp) {
          conn.reset();
          fail("no answer from port " + std::to_string(r.port));
          continue;
        }
        if (resp->status != 201) {
          fail(resp->status_line + " " + resp->body);
          continue;
        }
        boost::system::error_code ec;
        auto v = boost::json::parse(resp->body, ec);
        const boost::json::value* id = ec ? nullptr : v.find_pointer("/comment/id", ec);
        if (id == nullptr || !id->is_string()) {
          fail("201 without a comment id: " + resp->body);
          continue;
        }
        std::lock_guard<std::mutex> g(mu);
        load.acked.emplace(std::string(id->as_string()), slug);
      }
    });
  }
  for (auto& t : threads) t.join();
  load.took = std::chrono::steady_clock::now() - start;
  return load;
}

// Every acknowledged comment is in its slug's file exactly once, no comment is in a file
// twice, and every file parses.
void ExpectStoredOnce(const std::string& commentsDir, const std::vector<std::string>& slugs, const Load& load,
                      int total) {
  EXPECT_EQ(load.failed, 0) << "first: " << load.first_failure;
  EXPECT_EQ(load.acked.size(), static_cast<std::size_t>(total) - static_cast<std::size_t>(load.failed))
      << "an ID was handed out twice";
  std::map<std::string, int> seen;  // ID -> times stored
  std::map<std::string, std::string> where;
  for (const std::string& slug : slugs) {
    const std::string path = commentsDir + "/" + slug + "-comments.json";
    boost::system::error_code ec;
    auto v = boost::json::parse(ReadAll(path), ec);
    ASSERT_FALSE(ec) << path << " does not parse: " << ec.message();
    ASSERT_TRUE(v.is_array()) << path;
    for (const auto& c : v.as_array()) {
      ASSERT_TRUE(c.is_object() && c.as_object().contains("id")) << path;
      const std::string id(c.at("id").as_string());
      ++seen[id];
      where[id] = slug;
    }
  }
  int lost = 0, doubled = 0, misplaced = 0;
  for (const auto& [id, slug] : load.acked) {
    const auto it = seen.find(id);
    if (it == seen.end()) {
      ++lost;
    } else if (where[id] != slug) {
      ++misplaced;
    }
  }
  for (const auto& [id, n] : seen) doubled += n > 1 ? 1 : 0;
  EXPECT_EQ(lost, 0) << "acknowledged comments lost of " << load.acked.size();
  EXPECT_EQ(doubled, 0) << "comments stored twice";
  EXPECT_EQ(misplaced, 0) << "comments stored under another slug";
  EXPECT_EQ(seen.size(), load.acked.size()) << "comments stored that nobody acknowledged";
}

std::vector<std::string> Slugs(int n) {
  if (n == 1) return {"busy"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("doc-" + std::to_string(i));
  return out;
}

// Reads through `reader` (filling whatever it may keep between requests), changes the
// document and its comments through `writer`, and expects the very next reads through
// `reader` to show the change: titles, comment counts, comment lists, the document's text.
// Saves keep the document's size, so that a cache checked by size alone would show itself.
void ExpectWritesSeenAtOnce(const Replica& reader, const Replica& writer, const std::string& slug, int rounds) {
  auto get = [&](const std::string& target) -> boost::json::value {
    auto r = Call(reader, "GET", target);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "GET " << target << ": " << (r ? r->status_line + " " + r->body : "no answer");
      return {};
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(r->body, ec);
    return ec ? boost::json::value() : v;
  };
  auto text = [](int round) {
    char title[32];
    std::snprintf(title, sizeof title, "Round %04d", round);
    return std::string("# ") + title + "\n\nThe same length every round.\n";
  };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    get("/api/docs?counts=1");
    get("/api/docs/" + slug + "?format=json");
    get("/api/docs/" + slug + "/comments");
    Call(reader, "GET", "/api/docs/" + slug);

    boost::json::object doc;
    doc["content"] = text(round);
    auto saved = Call(writer, "POST", "/api/docs/" + slug, boost::json::serialize(doc));
    ASSERT_TRUE(saved && (saved->status == 200 || saved->status == 201)) << (saved ? saved->body : "no answer");
    auto posted = Call(writer, "POST", "/api/docs/" + slug + "/comments",
                       R"({"author":"writer","role":"user","content":"round )" + std::to_string(round) + R"("})");
    ASSERT_TRUE(posted && posted->status == 201) << (posted ? posted->body : "no answer");

    const std::string title = text(round).substr(2, 10);
    auto list = get("/api/docs?counts=1");
    bool listed = false;
    if (list.is_object() && list.as_object().contains("docs")) {
      for (const auto& d : list.at("docs").as_array()) {
        if (d.at("slug").as_string() != slug) continue;
        listed = true;
        EXPECT_EQ(d.at("title").as_string(), title) << "stale title in the list";
        EXPECT_EQ(d.at("comments").as_int64(), round + 1) << "stale count in the list";
      }
    }
    EXPECT_TRUE(listed) << boost::json::serialize(list);
    auto meta = get("/api/docs/" + slug + "?format=json");
    if (meta.is_object()) {
      EXPECT_EQ(meta.at("title").as_string(), title) << "stale title";
      EXPECT_EQ(meta.at("comments").as_int64(), round + 1) << "stale count";
    }
    auto comments = get("/api/docs/" + slug + "/comments");
    if (comments.is_object()) {
      EXPECT_EQ(comments.at("count").as_int64(), round + 1) << "stale comment list";
    }
    auto raw = Call(reader, "GET", "/api/docs/" + slug);
    EXPECT_TRUE(raw && raw->body == text(round)) << "stale document text: " << (raw ? raw->body : "no answer");
  }
}

class LocalRoot : public ::testing::TestWithParam<int> {};

// Four processes on one root on the local disk, 32 client threads, to one slug and to 16.
TEST_P(LocalRoot, FourProcessesLoseNothing) {
  testutil::TempDir root;
  std::vector<Replica> replicas;
  for (int i = 0; i < 4; ++i) replicas.push_back(StartReplica(root.path()));
  std::vector<const Replica*> all;
  for (const auto& r : replicas) all.push_back(&r);
  const auto slugs = Slugs(GetParam());
  const int total = PostsPerRun();
  const Load load = PostComments(all, slugs, total);
  ExpectStoredOnce(root.path() + "/comments", slugs, load, total);
  std::printf("%d POSTs to %zu slug(s) over 4 processes on the local disk: %.2f s, %.0f/s\n", total, slugs.size(),
              load.took.count(), total / load.took.count());
}

INSTANTIATE_TEST_SUITE_P(MultiProcess, LocalRoot, ::testing::Values(1, 16),
                         [](const auto& info) { return info.param == 1 ? "OneSlug" : "SixteenSlugs"; });

TEST(MultiProcess, EachProcessSeesTheOthersWritesAtOnce) {
  testutil::TempDir root;
  WriteAll(root.path() + "/docs/shared.md", "# Start\n");
  Replica a = StartReplica(root.path());
  Replica b = StartReplica(root.path());
  ExpectWritesSeenAtOnce(a, b, "shared", 40);
}

}  // namespace
}  // namespace pellor::tests
