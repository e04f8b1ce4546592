// The documents' history in the real executable: the setting that turns it on and off, and a
// SIGKILL storm during saves, deletes and restores after which every acknowledged change is a
// commit, every document holds its last acknowledged text, and git fsck finds nothing wrong.
//
// The storm runs a short form in `make test`; PELLOR_SOAK=1 (make soak) runs it at the size
// of its bar.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testutil/testutil.hpp"
#include "storage/history_testing.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::testing::Fsck;
using storage::testing::Git;
using ::testing::HasSubstr;
using testutil::Process;

bool Soak() {
  const char* v = std::getenv("PELLOR_SOAK");
  return v != nullptr && std::string_view(v) == "1";
}

// A service on `port` (0: a free one) with editing on and no rate limits; nullopt when it
// did not come up.
std::optional<std::pair<Process, int>> Serve(const std::string& root,
                                             std::vector<std::string> args = {},
                                             const std::vector<std::string>& env = {},
                                             int port = 0) {
  if (port == 0) port = FreePort();
  std::vector<std::string> all = {"-addr",        "127.0.0.1:" + std::to_string(port),
                                  "-data",        root,
                                  "-doc-editing", "on",
                                  "-save-rate",   "0",
                                  "-log-level",   "warn"};
  all.insert(all.end(), args.begin(), args.end());
  Process p = StartPellor(all, env);
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (auto r = testutil::Request(port, "GET", "/api/health"); r && r->status == 200) {
      return std::make_optional(std::make_pair(std::move(p), port));
    }
    if (p.Wait(20ms).has_value()) break;
  }
  ADD_FAILURE() << "pellor did not start: " << p.Stdout() << p.Stderr();
  return std::nullopt;
}

TEST(History, OnByDefaultOffBySetting) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    bool on;
  } cases[] = {
      {"default", {}, {}, true},
      {"off", {"-history", "off"}, {}, false},
      {"off from the environment, any case, blanks", {}, {"PELLOR_HISTORY=  OFF "}, false},
      {"the flag beats the environment", {"-history=on"}, {"PELLOR_HISTORY=off"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    root.WriteFile("docs/guide.md", "# Guide\n");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-log-level", "info"});
    auto s = Serve(root.path(), args, c.env);
    ASSERT_TRUE(s.has_value());
    auto& [proc, port] = *s;
    auto list = testutil::Request(port, "GET", "/api/docs/guide/history");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->status, c.on ? 200 : 404) << list->body;
    if (!c.on) {
      EXPECT_THAT(list->body, HasSubstr("unknown endpoint /api/docs/guide/history"));
    }
    auto save =
        testutil::Request(port, "POST", "/api/docs/guide", R"({"content":"# Guide\n\nnew\n"})",
                          {{"Content-Type", "application/json"}});
    ASSERT_TRUE(save.has_value());
    EXPECT_EQ(save->status, 200) << save->body;
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(20s), 0);
    EXPECT_EQ(fs::exists(root.path() + "/history.git"), c.on) << "off writes nothing";
    if (c.on) {
      EXPECT_THAT(proc.Stdout(), HasSubstr("msg=\"storage ready\" data_root=" + root.path() + " docs=" + root.path() +
                                           "/docs comments=" + root.path() + "/comments history=" + root.path() +
                                           "/history.git"));
      EXPECT_EQ(Git(root.path(), {"log", "--format=%s"}).out, "save guide\nimport\n");
      EXPECT_EQ(Fsck(root.path()), "");
    }
  }
  // Neither on nor off: the service does not start.
  testutil::TempDir root;
  for (const auto& [args, env] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{{"-history", "maybe"}, {}},
        {{}, {"PELLOR_HISTORY=1"}}}) {
    std::vector<std::string> all = {"-addr", "127.0.0.1:0", "-data", root.path()};
    all.insert(all.end(), args.begin(), args.end());
    auto proc = StartPellor(all, env);
    EXPECT_EQ(proc.Wait(20s), 1);
    EXPECT_THAT(proc.Stdout(),
                HasSubstr("level=ERROR msg=fatal error=\"invalid history setting \\\""));
    EXPECT_THAT(proc.Stdout(), HasSubstr(": want on or off\""));
  }
  EXPECT_FALSE(fs::exists(root.path() + "/history.git"));
}

// ---- the kill storm ----

// What one writer asked for, and what came of it.
struct Change {
  std::string kind;                 // save, delete or restore
  std::optional<std::string> text;  // the document afterwards; nullopt: no document
  bool acked = false;
};

boost::json::value ParseJSON(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  return ec ? boost::json::value() : v;
}

// One document's writer: saves (each text its own), deletes and restores, one at a time,
// over a connection that it opens again whenever the service is gone.
void Write(int port, const std::string& slug, int seed, std::atomic<bool>& stop,
           std::vector<Change>& log) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::optional<testutil::Connection> conn;
  std::optional<std::string> current;  // as the last acknowledged change left it
  for (int i = 0; !stop; ++i) {
    if (!conn || !conn->ok()) {
      conn.emplace(port);
      if (!conn->ok()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
    }
    auto send = [&](const std::string& method, const std::string& target,
                    const std::string& body = {}) {
      std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
      if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
      req += "\r\n" + body;
      std::optional<testutil::Response> r;
      if (conn->Send(req)) r = conn->Read(false, 30s);
      if (!r) conn.reset();
      return r;
    };
    const int dice = std::uniform_int_distribution<int>(0, 9)(rng);
    Change c;
    std::string method = "POST", target = "/api/docs/" + slug, body;
    if (dice < 6 || !current) {
      c.kind = "save";
      c.text = "# " + slug + "\n\nversion " + std::to_string(seed) + "." + std::to_string(i) + "\n";
      body = boost::json::serialize(boost::json::object{{"content", *c.text}});
    } else if (dice < 8) {
      c.kind = "delete";
      method = "DELETE";
    } else {
      // Back to some earlier revision of the document.
      auto list = send("GET", "/api/docs/" + slug + "/history?limit=20");
      if (!list || list->status != 200) continue;
      const auto revs = ParseJSON(list->body).at("revisions").as_array();
      const auto& rev = revs[std::uniform_int_distribution<std::size_t>(0, revs.size() - 1)(rng)];
      auto shown =
          send("GET", "/api/docs/" + slug + "/history/" + std::string(rev.at("id").as_string()));
      if (!shown || shown->status != 200) continue;
      c.kind = "restore";
      c.text = shown->body;
      target += "/restore";
      body = boost::json::serialize(boost::json::object{{"revision", rev.at("id")}});
    }
    auto r = conn ? send(method, target, body) : std::nullopt;
    c.acked = r && (r->status == 200 || r->status == 201 || r->status == 204);
    if (c.acked) current = c.text;
    log.push_back(std::move(c));
  }
}

// The texts the commits of kind `kind` for the slug leave, by git (every commit of the
// branch: a path given to git log would leave out those that did not change the text).
std::multiset<std::string> CommittedTexts(const std::string& root, const std::string& slug,
                                          const std::string& kind) {
  std::multiset<std::string> out;
  for (const std::string& line :
       storage::testing::Lines(Git(root, {"log", "--format=%H %s", "main"}).out)) {
    if (line.substr(41) != kind + " " + slug) continue;
    out.insert(Git(root, {"show", line.substr(0, 40) + ":docs/" + slug + ".md"}).out);
  }
  return out;
}

TEST(History, KillStormKeepsEveryAcknowledgedChange) {
  testutil::TempDir root;
  const int writers = 4, kills = Soak() ? 50 : 6;
  const int port = FreePort();
  std::atomic<bool> stop{false};
  std::vector<std::vector<Change>> logs(writers);
  std::atomic<int> acked{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] { Write(port, "storm-" + std::to_string(w), w, stop, logs[w]); });
  }
  std::mt19937 rng(std::random_device{}());
  auto count = [&] {
    int n = 0;
    for (const auto& l : logs) n += static_cast<int>(l.size());
    return n;
  };
  for (int k = 0; k < kills; ++k) {
    auto s = Serve(root.path(), {}, {}, port);
    ASSERT_TRUE(s.has_value());
    const int atStart = count();
    for (int i = 0; i < 400 && count() < atStart + 8; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
    s->first.Signal(SIGKILL);
    s->first.Wait(20s);
  }
  // A last instance the writers finish against, stopped cleanly.
  auto last = Serve(root.path(), {}, {}, port);
  ASSERT_TRUE(last.has_value());
  std::this_thread::sleep_for(200ms);
  stop = true;
  for (auto& t : threads) t.join();
  last->first.Signal(SIGTERM);
  EXPECT_EQ(last->first.Wait(30s), 0);

  int saves = 0, deletes = 0, restores = 0, unacked = 0;
  for (int w = 0; w < writers; ++w) {
    const std::string slug = "storm-" + std::to_string(w);
    SCOPED_TRACE(slug);
    const auto& log = logs[w];
    // The document on disk: what the last acknowledged change left, or what a later one that
    // got no answer would have.
    std::set<std::optional<std::string>> allowed;
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      allowed.insert(it->text);
      if (it->acked) break;
    }
    std::optional<std::string> disk;
    if (fs::exists(root.path() + "/docs/" + slug + ".md"))
      disk = root.ReadFile("docs/" + slug + ".md");
    EXPECT_TRUE(allowed.contains(disk))
        << "the document is neither its last acknowledged text nor a later one";
    // Every acknowledged change is a commit of its kind.
    std::map<std::string, std::multiset<std::string>> committed;
    for (const std::string& kind : {"save", "create", "restore"})
      committed[kind] = CommittedTexts(root.path(), slug, kind);
    const auto deleteCommits = Git(root.path(), {"log", "--format=%s", "main"}).out;
    std::size_t deletesAcked = 0;
    for (const Change& c : log) {
      unacked += c.acked ? 0 : 1;
      if (!c.acked) continue;
      if (c.kind == "save") {
        ++saves;
        EXPECT_TRUE(committed["save"].contains(*c.text) || committed["create"].contains(*c.text))
            << "an acknowledged save is no commit: " << *c.text;
      } else if (c.kind == "restore") {
        ++restores;
        EXPECT_TRUE(committed["restore"].contains(*c.text))
            << "an acknowledged restore is no commit";
      } else {
        ++deletes;
        ++deletesAcked;
      }
    }
    std::size_t deleteCount = 0;
    for (const auto& line : storage::testing::Lines(deleteCommits))
      deleteCount += line == "delete " + slug;
    EXPECT_GE(deleteCount, deletesAcked) << "acknowledged deletes without their commit";
  }
  EXPECT_EQ(Git(root.path(), {"rev-list", "--count", "--merges", "main"}).out, "0\n")
      << "the branch is not one line";
  EXPECT_EQ(Fsck(root.path()), "");
  EXPECT_GT(saves, kills);
  std::printf(
      "[ FIGURE ] %d kills: %d saves, %d deletes, %d restores acknowledged, %d without an answer\n",
      kills, saves, deletes, restores, unacked);
}

}  // namespace
}  // namespace pellor::tests
