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

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testutil/testutil.hpp"
#include "storage/history_testing.hpp"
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

// One pellor process on loopback, in this network namespace or in `netns`, without rate
// limits (the load comes from one address). It logs only warnings and errors: nobody reads
// its output while the load runs, so request records would fill the pipe.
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

// The port is free when chosen but not held, so another process may take it first: the
// replica counts as up only when its own data root answers, and a replica that could not
// listen is started again on another port.
Replica StartReplica(const std::string& root, const std::string& netns = "", int port = 0) {
  const bool choose = port == 0;
  for (int attempt = 0;; ++attempt) {
    if (choose) port = InNetns(netns, [] { return FreePort(); });
    const std::vector<std::string> args = {"-addr",         "127.0.0.1:" + std::to_string(port),
                                           "-data",         root,
                                           "-log-level",    "warn",
                                           "-comment-rate", "0",
                                           "-save-rate",    "0",
                                           "-doc-editing",  "on"};
    std::vector<std::string> wrapped = {"--net=/run/netns/" + netns, PELLOR_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    Replica r{netns.empty() ? StartPellor(args)
                            : Process::Start("/usr/bin/nsenter", wrapped, {}, kPellorSettings),
              port, netns};
    std::string want = fs::absolute(root).lexically_normal().string();  // as pellor reports it
    if (want.size() > 1 && want.back() == '/') want.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      auto health = Call(r, "GET", "/api/health");
      if (health && health->status == 200 &&
          health->body.find("\"data_root\": \"" + want + "\"") != std::string::npos) {
        return r;
      }
      exited = r.proc.Wait(20ms).has_value();
    }
    if (exited && choose && attempt < 3) continue;
    ADD_FAILURE() << "pellor on port " << port << " did not come up: " << r.proc.Stdout()
                  << r.proc.Stderr();
    return r;
  }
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
Load PostComments(const std::vector<const Replica*>& replicas,
                  const std::vector<std::string>& slugs, int total) {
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
        const std::string body = R"({"author":"thread )" + std::to_string(t) +
                                 R"(","role":"operator","content":"post )" + std::to_string(i) +
                                 R"("})";
        const std::string req = "POST /api/docs/" + slug +
                                "/comments HTTP/1.1\r\nHost: 127.0.0.1\r\n"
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
void ExpectStoredOnce(const std::string& commentsDir, const std::vector<std::string>& slugs,
                      const Load& load, int total) {
  EXPECT_EQ(load.failed, 0) << "first: " << load.first_failure;
  EXPECT_EQ(load.acked.size(),
            static_cast<std::size_t>(total) - static_cast<std::size_t>(load.failed))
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

// `total` saves of one document from two threads per replica, each text its own: every acknowledged
// save is one commit of the data root's history, no process took another's save for a change made
// on disk, and the branch is one line.
void ExpectSavesCommitted(const std::vector<const Replica*>& replicas, const std::string& root,
                          int total) {
  const std::string slug = "history-shared";
  auto commitsOf = [&](std::string_view kind) {
    int n = 0;
    for (const auto& line :
         storage::testing::Lines(storage::testing::Git(root, {"log", "--format=%s", "main"}).out)) {
      n += line == std::string(kind) + " " + slug;
    }
    return n;
  };
  std::atomic<int> next{0}, acked{0}, failed{0};
  std::mutex mu;
  std::string firstFailure;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // Two writers a process: saves of one document wait for each other anyway.
  for (std::size_t t = 0; t < 2 * replicas.size(); ++t) {
    threads.emplace_back([&, t] {
      const Replica& r = *replicas[t % replicas.size()];
      for (int i; (i = next.fetch_add(1)) < total;) {
        const std::string body = R"({"content":"# Shared\n\nsave )" + std::to_string(i) + R"(\n"})";
        auto resp = Call(r, "POST", "/api/docs/" + slug, body);
        if (resp && (resp->status == 200 || resp->status == 201)) {
          ++acked;
          continue;
        }
        std::lock_guard<std::mutex> g(mu);
        if (failed++ == 0) firstFailure = resp ? resp->status_line + " " + resp->body : "no answer";
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(failed.load(), 0) << "first: " << firstFailure;
  EXPECT_EQ(commitsOf("save") + commitsOf("create"), acked.load()) << "saves and commits differ";
  EXPECT_EQ(commitsOf("external"), 0) << "a process recorded another's save as a change on disk";
  EXPECT_EQ(storage::testing::Git(root, {"rev-list", "--count", "--merges", "main"}).out, "0\n");
  std::printf("%d saves of one document over %zu processes: %d commits, %.2f s, %.0f/s\n", total,
              replicas.size(), commitsOf("save") + commitsOf("create"), took, total / took);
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
void ExpectWritesSeenAtOnce(const Replica& reader, const Replica& writer, const std::string& slug,
                            int rounds) {
  auto get = [&](const std::string& target) -> boost::json::value {
    auto r = Call(reader, "GET", target);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "GET " << target << ": "
                    << (r ? r->status_line + " " + r->body : "no answer");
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
    ASSERT_TRUE(saved && (saved->status == 200 || saved->status == 201))
        << (saved ? saved->body : "no answer");
    auto posted = Call(
        writer, "POST", "/api/docs/" + slug + "/comments",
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
    EXPECT_TRUE(raw && raw->body == text(round))
        << "stale document text: " << (raw ? raw->body : "no answer");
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
  std::printf("%d POSTs to %zu slug(s) over 4 processes on the local disk: %.2f s, %.0f/s\n", total,
              slugs.size(), load.took.count(), total / load.took.count());
}

INSTANTIATE_TEST_SUITE_P(MultiProcess, LocalRoot, ::testing::Values(1, 16), [](const auto& info) {
  return info.param == 1 ? "OneSlug" : "SixteenSlugs";
});

TEST(MultiProcess, FourProcessesSaveOneDocumentIntoOneHistory) {
  testutil::TempDir root;
  std::vector<Replica> replicas;
  for (int i = 0; i < 4; ++i) replicas.push_back(StartReplica(root.path()));
  std::vector<const Replica*> all;
  for (const auto& r : replicas) all.push_back(&r);
  ExpectSavesCommitted(all, root.path(), PostsPerRun() / 10);
  for (auto& r : replicas) {
    r.proc.Signal(SIGTERM);
    r.proc.Wait(30s);
  }
  EXPECT_EQ(storage::testing::Fsck(root.path()), "");
}

TEST(MultiProcess, EachProcessSeesTheOthersWritesAtOnce) {
  testutil::TempDir root;
  WriteAll(root.path() + "/docs/shared.md", "# Start\n");
  Replica a = StartReplica(root.path());
  Replica b = StartReplica(root.path());
  ExpectWritesSeenAtOnce(a, b, "shared", 40);
}

// ---- Two machines sharing a GlusterFS volume ----

// The absolute path of a system tool where Debian installs it; empty when missing.
std::string Tool(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + std::string(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

struct Ran {
  int status = -1;  // the exit status; -1 when it did not end in time
  std::string output;
};

Ran Run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 60s) {
  Process p = Process::Start(argv.front(), {argv.begin() + 1, argv.end()});
  Ran r;
  r.status = p.Wait(timeout).value_or(-1);
  r.output = p.Stdout() + p.Stderr();
  return r;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

bool Mounted(const std::string& mountPoint) {
  std::istringstream in(ReadAll("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mp;
    f >> id >> parent >> dev >> root >> mp;
    if (mp == mountPoint && line.find(" - fuse.glusterfs ") != std::string::npos) return true;
  }
  return false;
}

// A GlusterFS volume of one brick served from a namespace of its own ("the server", whose
// bridge address is the brick host), mounted through FUSE from two other namespaces ("the
// machines"), each plugged into the bridge. glusterd keeps its state under `dir`; every
// daemon is a child of the test or known by its PID, and the destructor stops them, unmounts
// and removes the namespaces, whatever Start reached.
class GlusterMachines {
 public:
  static constexpr const char* kServerAddr = "10.213.13.1";
  static constexpr const char* kVolume = "pellor";
  // Namespaces are named kPrefix + the test's PID + "-s", "-a", "-b".
  static constexpr std::string_view kPrefix = "pl13-";

  // Empty when the volume is mounted on both machines. `skip` is set when FUSE or network
  // namespaces are unavailable here; any other failure is the returned text.
  std::string Start(const std::string& dir, bool& skip) {
    dir_ = dir;
    skip = false;
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      skip = true;
      return std::string("FUSE is unavailable here: open /dev/fuse: ") + std::strerror(errno);
    }
    ::close(fuse);
    ip_ = Tool("ip");
    if (ip_.empty()) {
      skip = true;
      return "network namespaces are unavailable here: no ip command";
    }
    for (const char* daemon : {"glusterd", "glusterfs", "gluster"}) {
      if (Tool(daemon).empty()) {
        return std::string("no ") + daemon +
               " (scripts/bootstrap installs glusterfs-server and glusterfs-client)";
      }
    }
    SweepDeadRuns();
    const std::string prefix = std::string(kPrefix) + std::to_string(::getpid());
    server_ = prefix + "-s";
    if (auto r = Run({ip_, "netns", "add", server_}); r.status != 0) {
      skip = true;
      return "network namespaces are unavailable here: ip netns add: " + r.output;
    }
    namespaces_.push_back(server_);
    std::vector<std::vector<std::string>> steps = {
        {ip_, "-n", server_, "link", "set", "lo", "up"},
        {ip_, "-n", server_, "link", "add", "br0", "type", "bridge"},
        {ip_, "-n", server_, "addr", "add", std::string(kServerAddr) + "/24", "dev", "br0"},
        {ip_, "-n", server_, "link", "set", "br0", "up"},
    };
    for (int m = 0; m < 2; ++m) {
      const std::string ns = prefix + "-" + static_cast<char>('a' + m);
      const std::string veth = std::string("v") + static_cast<char>('a' + m);
      machines.push_back(ns);
      steps.push_back({ip_, "netns", "add", ns});
      steps.push_back({ip_, "-n", server_, "link", "add", veth, "type", "veth", "peer", "name",
                       "eth0", "netns", ns});
      steps.push_back({ip_, "-n", server_, "link", "set", veth, "master", "br0", "up"});
      steps.push_back({ip_, "-n", ns, "addr", "add", "10.213.13." + std::to_string(2 + m) + "/24",
                       "dev", "eth0"});
      steps.push_back({ip_, "-n", ns, "link", "set", "eth0", "up"});
      steps.push_back({ip_, "-n", ns, "link", "set", "lo", "up"});
    }
    for (const auto& step : steps) {
      if (step[1] == "netns" && step[2] == "add") namespaces_.push_back(step[3]);
      if (auto r = Run(step); r.status != 0) return Joined(step) + ": " + r.output;
    }

    // glusterd with its state, run files and logs under dir.
    for (const char* sub : {"state", "run", "log", "brick"})
      fs::create_directories(dir + "/" + sub);
    socket_ = dir + "/run/glusterd.socket";
    WriteAll(dir + "/glusterd.vol",
             "volume management\n"
             "    type mgmt/glusterd\n"
             "    option working-directory " +
                 dir +
                 "/state\n"
                 "    option run-directory " +
                 dir +
                 "/run\n"
                 "    option glusterd-sockfile " +
                 socket_ +
                 "\n"
                 "    option transport-type socket\n"
                 "    option transport.socket.bind-address " +
                 kServerAddr +
                 "\n"
                 "    option ping-timeout 0\n"
                 "    option event-threads 1\n"
                 "end-volume\n");
    glusterd_.emplace(Process::Start("/usr/bin/nsenter",
                                     {"--net=/run/netns/" + server_, Tool("glusterd"), "-N", "-f",
                                      dir + "/glusterd.vol", "-l", dir + "/log/glusterd.log"}));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (Cli({"volume", "list"}).status == 0) break;
      if (std::chrono::steady_clock::now() > deadline)
        return "glusterd did not answer: " + Log("glusterd.log");
      std::this_thread::sleep_for(100ms);
    }
    brick_ = dir + "/brick";
    const std::vector<std::vector<std::string>> volume = {
        {"volume", "create", kVolume, std::string(kServerAddr) + ":" + brick_, "force"},
        {"volume", "set", kVolume, "performance.stat-prefetch", "off"},
        {"volume", "set", kVolume, "performance.quick-read", "off"},
        {"volume", "set", kVolume, "performance.open-behind", "off"},
        {"volume", "start", kVolume},
    };
    for (const auto& args : volume) {
      if (auto r = Cli(args); r.status != 0)
        return "gluster " + Joined(args) + ": " + r.output + Log("glusterd.log");
    }
    volumeStarted_ = true;
    for (int m = 0; m < 2; ++m) {
      if (auto err = Mount(m, dir + "/mnt-" + static_cast<char>('a' + m), true); !err.empty())
        return err;
    }
    return {};
  }

  // Mounts the volume at `mountPoint` from machine `m`, with the caching options off or
  // left at glusterfs's defaults; the error, or empty.
  std::string Mount(int m, const std::string& mountPoint, bool noCaching) {
    fs::create_directories(mountPoint);
    std::vector<std::string> args = {"--net=/run/netns/" + machines[static_cast<std::size_t>(m)],
                                     Tool("glusterfs"),
                                     "-N",
                                     "--volfile-server=" + std::string(kServerAddr),
                                     "--volfile-id=" + std::string(kVolume),
                                     "--log-file=" + mountPoint + ".log"};
    if (noCaching) {
      for (const char* o : {"--entry-timeout=0", "--attribute-timeout=0", "--negative-timeout=0"})
        args.push_back(o);
    }
    args.push_back(mountPoint);
    clients_.push_back({Process::Start("/usr/bin/nsenter", args), mountPoint});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!Mounted(mountPoint)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return "glusterfs did not mount " + mountPoint + ": " + ReadAll(mountPoint + ".log");
      }
      std::this_thread::sleep_for(50ms);
    }
    mounts.push_back(mountPoint);
    return {};
  }

  ~GlusterMachines() {
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      if (Mounted(it->mount) && ::umount2(it->mount.c_str(), 0) != 0)
        ::umount2(it->mount.c_str(), MNT_DETACH);
      it->proc.Signal(SIGTERM);
      it->proc.Wait(10s);  // SIGKILLed on destruction otherwise
    }
    clients_.clear();
    RememberBrickSocket();  // while the brick still runs
    if (volumeStarted_) Cli({"volume", "stop", kVolume, "force"});
    KillBricks();
    if (glusterd_) {
      glusterd_->Signal(SIGTERM);
      glusterd_->Wait(10s);
      glusterd_.reset();
    }
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
      Run({ip_, "netns", "del", *it});
    if (!brick_.empty()) {
      // The brick's log and socket are the files glusterd keeps outside dir.
      std::error_code ec;
      fs::remove(BrickLog(brick_), ec);
      if (!brickSocket_.empty()) fs::remove(brickSocket_, ec);
    }
  }

  std::vector<std::string> machines;  // the machines' network namespaces
  std::vector<std::string> mounts;    // mounts[m]: the volume as machine m mounted it

 private:
  struct Client {
    Process proc;
    std::string mount;
  };

  Ran Cli(std::vector<std::string> args) {
    std::vector<std::string> argv = {Tool("gluster"), "--mode=script", "--glusterd-sock=" + socket_,
                                     "--log-file=" + dir_ + "/log/cli.log"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, 120s);
  }

  std::string Log(const std::string& name) const { return "\n" + ReadAll(dir_ + "/log/" + name); }

  // What a run of this test left behind when it died before its teardown (its namespaces
  // carry its PID, which no process has any more): the mounts its clients serve are
  // detached, every process in its namespaces is killed by PID, the namespaces and its
  // temporary folder are removed.
  void SweepDeadRuns() const {
    std::error_code ec;
    std::vector<std::string> dead;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const int pid = std::atoi(name.c_str() + kPrefix.size());
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno == EPERM) continue;
      dead.push_back(name);
    }
    std::vector<int> pids;
    std::vector<std::string> files, dirs;
    for (const std::string& ns : dead) {
      std::istringstream in(Run({ip_, "netns", "pids", ns}).output);
      for (int pid; in >> pid;) {
        pids.push_back(pid);
        std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
        while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
        const std::string last = cmdline.substr(cmdline.rfind('\0') + 1);
        if (const std::string socket = ArgAfter(cmdline, "-S");
            socket.starts_with("/var/run/gluster/")) {
          files.push_back(socket);
          files.push_back(BrickLog(ArgAfter(cmdline, "--brick-name")));
        }
        if (cmdline.find("glusterfs") == std::string::npos || !Mounted(last)) continue;
        ::umount2(last.c_str(), MNT_DETACH);
        const std::string dir = fs::path(last).parent_path().string();
        if (fs::exists(dir + "/glusterd.vol", ec)) dirs.push_back(dir);
      }
    }
    for (const int pid : pids) ::kill(pid, SIGKILL);
    for (const std::string& ns : dead) Run({ip_, "netns", "del", ns});
    for (const std::string& f : files) fs::remove(f, ec);
    for (const std::string& dir : dirs) fs::remove_all(dir, ec);
  }

  // The argument after `flag` in a NUL-separated command line; empty when there is none.
  static std::string ArgAfter(const std::string& cmdline, std::string_view flag) {
    std::vector<std::string> args;
    std::istringstream in(cmdline);
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return {};
  }

  // The log glusterd gives the brick at `brick`, the one file it keeps outside dir.
  static std::string BrickLog(const std::string& brick) {
    if (brick.size() < 2) return {};
    std::string name = brick.substr(1);
    for (char& c : name) c = c == '/' ? '-' : c;
    return "/var/log/glusterfs/bricks/" + name + ".log";
  }

  // The command lines of the brick daemons (NUL-separated) by PID, found by the PID files
  // glusterd keeps for them and checked by their command line.
  std::map<int, std::string> Bricks() const {
    std::map<int, std::string> out;
    std::error_code ec;
    if (dir_.empty() || !fs::exists(dir_ + "/run/vols", ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/run/vols", ec)) {
      if (e.path().extension() != ".pid") continue;
      const int pid = std::atoi(ReadAll(e.path().string()).c_str());
      if (pid <= 0) continue;
      std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.find(brick_) != std::string::npos) out.emplace(pid, std::move(cmdline));
    }
    return out;
  }

  // The brick's unix socket, which glusterd puts in /var/run/gluster ("-S path").
  void RememberBrickSocket() {
    for (const auto& [pid, cmdline] : Bricks()) {
      const std::string path = ArgAfter(cmdline, "-S");
      if (path.starts_with("/var/run/gluster/") || path.starts_with("/run/gluster/"))
        brickSocket_ = path;
    }
  }

  // In case the volume's stop left the brick running.
  void KillBricks() {
    for (const auto& [pid, cmdline] : Bricks()) ::kill(pid, SIGKILL);
  }

  std::string dir_, ip_, server_, socket_, brick_, brickSocket_;
  std::vector<std::string> namespaces_;
  std::optional<Process> glusterd_;
  std::vector<Client> clients_;
  bool volumeStarted_ = false;
};

// Two machines, two pellor processes on each over the shared volume, the same load as on
// the local disk; each machine sees the other's writes at once; a process killed while it
// holds a slug's lock frees it for the others; a mount that caches attributes is warned about.
TEST(MultiProcess, TwoMachinesOverGlusterFSLoseNothing) {
  testutil::TempDir tmp;
  GlusterMachines gluster;
  bool skip = false;
  if (auto err = gluster.Start(tmp.path(), skip); !err.empty()) {
    if (skip) GTEST_SKIP() << err;
    FAIL() << err;
  }
  const std::string root = gluster.mounts[0] + "/data";
  WriteAll(root + "/docs/shared.md", "# Start\n");
  std::vector<Replica> replicas;
  for (int m = 0; m < 2; ++m) {
    for (int port : {8081, 8082}) {
      replicas.push_back(StartReplica(gluster.mounts[static_cast<std::size_t>(m)] + "/data",
                                      gluster.machines[static_cast<std::size_t>(m)], port));
    }
  }
  std::vector<const Replica*> all;
  for (const auto& r : replicas) all.push_back(&r);
  const int total = PostsPerRun();
  for (const int n : {1, 16}) {
    SCOPED_TRACE(std::to_string(n) + " slug(s)");
    const auto slugs = Slugs(n);
    const Load load = PostComments(all, slugs, total);
    // Read back through the other machine's mount.
    ExpectStoredOnce(gluster.mounts[1] + "/data/comments", slugs, load, total);
    std::printf("%d POSTs to %zu slug(s) over 2 x 2 processes on GlusterFS: %.2f s, %.0f/s\n",
                total, slugs.size(), load.took.count(), total / load.took.count());
  }
  {
    SCOPED_TRACE("writes seen at once");
    ExpectWritesSeenAtOnce(replicas[0], replicas[2], "shared", 10);
  }
  {
    SCOPED_TRACE("saves of one document from both machines");
    ExpectSavesCommitted(all, gluster.mounts[1] + "/data", PostsPerRun() / 40);
  }
  {
    SCOPED_TRACE("killed lock holder");
    // The store's test binary holds the lock of "held" through machine a's mount.
    Process holder = Process::Start(PELLOR_STORAGE_TEST, {"--gtest_filter=LockHolder.Child"},
                                    {"PELLOR_STORAGE_LOCK_HOLDER_ROOT=" + root});
    ASSERT_TRUE(holder.WaitForLine("pellor lock held", 60s)) << holder.Stdout() << holder.Stderr();
    const Replica& other = replicas[3];  // on machine b
    auto answer = InNetns(other.netns, [&]() -> std::optional<Response> {
      testutil::Connection conn(other.port);
      const std::string body = R"({"role":"user","content":"after the kill"})";
      conn.Send(
          "POST /api/docs/held/comments HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      if (conn.Read(false, 500ms)) {
        ADD_FAILURE() << "the POST did not wait for the lock held on the other machine";
        return std::nullopt;
      }
      holder.Signal(SIGKILL);
      const auto killed = std::chrono::steady_clock::now();
      auto resp = conn.Read(false, 30s);
      std::printf("lock free %.3f s after SIGKILL of its holder on the other machine\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
      return resp;
    });
    ASSERT_TRUE(answer.has_value()) << "the lock outlived its killed holder";
    EXPECT_EQ(answer->status, 201) << answer->body;
  }
  for (auto& r : replicas) {
    r.proc.Signal(SIGTERM);
    r.proc.Wait(30s);
    EXPECT_EQ(r.proc.Stdout().find("caches names and attributes"), std::string::npos)
        << "warned about a mount without caches: " << r.proc.Stdout();
  }
  EXPECT_EQ(storage::testing::Fsck(gluster.mounts[1] + "/data"), "");
  {
    SCOPED_TRACE("mount with caches");
    ASSERT_EQ(gluster.Mount(0, tmp.path() + "/mnt-cached", false), "");
    Process cached =
        Process::Start("/usr/bin/nsenter",
                       {"--net=/run/netns/" + gluster.machines[0], PELLOR_BINARY, "-addr",
                        "127.0.0.1:0", "-data", tmp.path() + "/mnt-cached/data"},
                       {}, kPellorSettings);
    auto warned = cached.WaitForLine("caches names and attributes", 30s);
    ASSERT_TRUE(warned.has_value()) << cached.Stdout() << cached.Stderr();
    EXPECT_NE(warned->find("options=\"entry-timeout=1,attribute-timeout=1\""), std::string::npos)
        << *warned;
    cached.Signal(SIGTERM);
    cached.Wait(30s);
  }
}

}  // namespace
}  // namespace pellor::tests
