// What an operator sees of the real executable: its version, the request records, the
// start-up records, and the readiness notification to systemd; over loopback on free ports.
#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The JSON-lines records of `out`, in order.
std::vector<boost::json::object> Records(const std::string& out) {
  std::vector<boost::json::object> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << "not a JSON record: " << line;
    if (!ec && v.is_object()) recs.push_back(v.as_object());
  }
  return recs;
}

std::vector<boost::json::object> WithMsg(const std::vector<boost::json::object>& recs, std::string_view msg) {
  std::vector<boost::json::object> out;
  for (const auto& r : recs) {
    if (const auto* m = r.if_contains("msg"); m && m->is_string() && m->get_string() == msg) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Keys(const boost::json::object& rec) {
  std::vector<std::string> keys;
  for (const auto& m : rec) keys.emplace_back(m.key());
  return keys;
}

// A running service with a fresh data root and JSON-lines records.
class Service {
 public:
  explicit Service(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"-addr", "127.0.0.1:0", "-data", root.path(), "-log-format", "json"};
    all.insert(all.end(), args.begin(), args.end());
    proc.emplace(StartPellor(all, env));
  }
  // Waits for "pellor listening"; false when it never comes.
  bool Listening() {
    auto line = proc->WaitForLine("pellor listening", 20s);
    if (!line) return false;
    port = testutil::PortFromListenLine(*line);
    return port > 0;
  }
  // Stops the service with SIGTERM and returns all its records.
  std::vector<boost::json::object> Stop() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(20s), 0);
    EXPECT_EQ(proc->Stderr(), "");
    return Records(proc->Stdout());
  }

  testutil::TempDir root;
  std::optional<testutil::Process> proc;
  int port = 0;
};

TEST(Operations, VersionFlagStartupRecordAndHealthHeader) {
  auto flag = StartPellor({"--version"});
  EXPECT_EQ(flag.Wait(20s), 0);
  const std::string out = flag.Stdout();
  ASSERT_THAT(out, StartsWith(std::string("pellor ") + PELLOR_PROJECT_VERSION));
  ASSERT_TRUE(out.ends_with('\n'));
  const std::string version = out.substr(7, out.size() - 8);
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
  EXPECT_EQ(health->Headers("X-Pellor-Version"), std::vector<std::string>{version});
  auto body = boost::json::parse(health->body).as_object();
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"data_root", "service", "status", "time"}));
  ASSERT_TRUE(svc.proc->WaitForLine("/api/health", 10s).has_value());
  auto recs = svc.Stop();
  auto listening = WithMsg(recs, "pellor listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(Keys(listening[0]), (std::vector<std::string>{"time", "level", "msg", "addr", "frontend_embedded",
                                                          "cors_origins", "version"}));
  EXPECT_EQ(listening[0].at("version"), version.c_str());
}

}  // namespace
}  // namespace pellor::tests
