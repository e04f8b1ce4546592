// The real executable: flags and environment, start-up records, exit statuses, signals and
// the shutdown sequence, driven over loopback on free ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
using ::testing::Not;
using testutil::Process;

// The WARN of a start with document editing on and no sign-in.
constexpr char kOpenEditing[] =
    "document editing is on without sign-in; anyone who can reach the service may change documents";
// The INFO of a start with document editing left to the default (auto) and no sign-in.
constexpr char kEditingOff[] = "document editing is off: sign-in is not configured";

Process Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return StartPellor(args, env);
}

// Splits on newlines and drops them. A final newline adds no empty entry and an unterminated last
// line still counts, so the size of the result is the number of records printed.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The "msg" of each record: the JSON member, or the text form's msg= value.
std::string MsgOf(const std::string& line) {
  // The first character tells the two log formats apart: a JSON record is an object and opens with
  // a brace, anything else is read as key=value text.
  if (!line.empty() && line[0] == '{') {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // A line that is not a JSON object with a msg gives an empty string, so it shows up as a
    // mismatch in the compared list instead of ending the test with an exception.
    if (ec || !v.is_object() || !v.as_object().contains("msg")) return {};
    return std::string(v.at("msg").as_string());
  }
  // The leading space makes the match start at a key, so a longer key that merely ends in msg is
  // not taken for it.
  auto at = line.find(" msg=");
  if (at == std::string::npos) return {};
  std::string rest = line.substr(at + 5);
  // For msg="storage ready" the closing quote is at index 14 of rest, so 13 characters are taken
  // from index 1. The first later quote ends the value, which suits messages that contain no
  // quotes themselves.
  if (!rest.empty() && rest[0] == '"') return rest.substr(1, rest.find('"', 1) - 1);
  // An unquoted value runs to the next space, as in msg=http method=GET. With no space left, find
  // returns npos and the whole rest is the value.
  return rest.substr(0, rest.find(' '));
}

// Gives one entry per output line, with an empty string for a line that has no msg. Comparing the
// whole vector therefore checks the order and number of records and catches stray output too.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> msgs;
  for (const auto& l : Lines(out)) msgs.push_back(MsgOf(l));
  return msgs;
}

// A loopback listener that keeps its port taken while it lives.
struct BusyPort {
  int fd = -1;
  int port = 0;
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening matters as well as binding: on Linux a socket that is merely bound can be shared
    // through SO_REUSEADDR, while a listening one makes another bind to the port fail.
    listen(fd, 1);
    socklen_t len = sizeof a;
    // The kernel chose the port during bind, so it has to be read back, in network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd); }
};

// A client that sends a request's headers and then trickles its body, one byte a second, so
// the request stays in progress for as long as the client lives.
class SlowUpload {
 public:
  // Connects, sends the request head and then starts the trickling thread. A failure doesn't
  // throw; it is kept for connected(), which the caller has to check.
  explicit SlowUpload(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The head announces 1000 body bytes but carries just the opening brace. At one byte a second
    // the other 999 would take over 16 minutes, far longer than the 10 s shutdown grace.
    const std::string head =
        "POST /api/docs/slow/comments HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000\r\n\r\n{";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default kill the whole test process. A partly sent head counts as not connected, since the
    // server would not have a complete request to wait for.
    if (connected_) connected_ = send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
    // Started even when the connection failed, so that the destructor has a thread to join in
    // either case.
    trickle_ = std::thread([this] {
      while (!stop_) {
        // The second is slept in ten slices of 100 ms with a look at stop_ between them, so
        // destroying the client takes about a tenth of a second instead of a full one.
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
        // Any result other than one byte sent means the connection is gone, for instance because
        // the server closed it, and the thread ends by itself. The join in the destructor still
        // works then.
        if (!stop_ && send(fd_, " ", 1, MSG_NOSIGNAL) != 1) return;
      }
    });
  }
  ~SlowUpload() {
    // The order matters: raise the flag, wait for the thread, then close. Closing first would let
    // the thread send on a descriptor that is closed or already reused for something else.
    stop_ = true;
    trickle_.join();
    close(fd_);
  }
  // True when the connection was made and the complete head was handed to the socket. It is
  // settled in the constructor and doesn't change if the connection breaks later.
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Written by the destructor while the trickling thread reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

// Runs a whole life of the service per case: start, one health request, a signal, exit. The
// complete output is then compared record by record, so adding, removing or reordering a start-up
// or shutdown record means updating both the message list and the format checks below it.
TEST(ProcessTest, StartupRecordsServeAndStopCleanly) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Selects which set of format checks applies, so it must agree with the format the case's args
    // and env ask for.
    bool json;
    int signal;
    // The value expected in the listening record. A list with no origins in it, be it unset or
    // just commas and blanks, comes out as "*", and several origins are joined by a comma and a
    // space.
    std::string cors_origins;
  };
  const Case kCases[] = {
      {"text, SIGTERM", {}, {}, false, SIGTERM, "*"},
      {"json in capitals, SIGINT", {"-log-format", "JSON"}, {}, true, SIGINT, "*"},
      {"json from the environment, blanks trimmed", {}, {"PELLOR_LOG_FORMAT= json "}, true, SIGTERM, "*"},
      {"unknown format is text", {"--log-format=xml"}, {}, false, SIGTERM, "*"},
      {"cors of commas and blanks", {"-cors", " , ,  "}, {}, false, SIGTERM, "*"},
      {"two origins",
       {},
       {"PELLOR_CORS=https://a.example , https://b.example"},
       false,
       SIGTERM,
       "https://a.example, https://b.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    // Port 0 lets the system choose a free port, so runs cannot collide. The real number is taken
    // from the listening record.
    std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-data", root.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("ignored-positional");
    args.push_back("-addr=after-positional-is-ignored");
    auto proc = Start(args, c.env);
    auto listening = proc.WaitForLine("pellor listening", 20s);
    ASSERT_TRUE(listening.has_value()) << proc.Stdout() << proc.Stderr();
    int port = testutil::PortFromListenLine(*listening);
    ASSERT_GT(port, 0);

    auto health = testutil::Request(port, "GET", "/api/health");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    // Waits for the request's own record before signalling, so that it is sure to come ahead of
    // the shutdown records in the list compared below.
    ASSERT_TRUE(proc.WaitForLine("/api/health", 10s).has_value());

    proc.Signal(c.signal);
    EXPECT_EQ(proc.Wait(20s), 0);
    // Read after the process has ended, so nothing is still to come.
    const std::string out = proc.Stdout();
    const auto lines = Lines(out);
    EXPECT_EQ(Messages(out),
              (std::vector<std::string>{"storage ready",
                                        "no embedded frontend bundle found; serving API only",
                                        "sign-in not configured", kEditingOff, "pellor listening",
                                        "http", "shutdown signal received", "stopped cleanly"}))
        << out;
    ASSERT_EQ(lines.size(), 8u);
    const std::string docs = root.path() + "/docs", comments = root.path() + "/comments";
    if (c.json) {
      struct Want {
        std::size_t line;
        std::vector<std::string> keys;
      };
      // One entry per output line, in order. That lets recs[i] below stand for lines[i], so an
      // entry left out here would shift the later indexes.
      const Want kWant[] = {
          {0, {"time", "level", "msg", "data_root", "docs", "comments", "history"}},
          {1, {"time", "level", "msg", "hint"}},
          {2, {"time", "level", "msg"}},
          {3, {"time", "level", "msg", "hint"}},
          {4, {"time", "level", "msg", "addr", "frontend_embedded", "cors_origins", "version"}},
          {5,
           {"time", "level", "msg", "method", "path", "status", "bytes", "duration_ms", "remote",
            "request_id"}},
          {6, {"time", "level", "msg", "grace"}},
          {7, {"time", "level", "msg"}},
      };
      std::vector<boost::json::object> recs;
      for (const auto& w : kWant) {
        auto v = boost::json::parse(lines[w.line]);
        std::vector<std::string> keys;
        for (const auto& m : v.as_object()) keys.emplace_back(m.key());
        // A Boost.JSON object iterates in insertion order, so this checks the order of the keys in
        // the record as well as their names.
        EXPECT_EQ(keys, w.keys) << lines[w.line];
        recs.push_back(v.as_object());
      }
      EXPECT_EQ(recs[0].at("level"), "INFO");
      EXPECT_EQ(recs[0].at("data_root"), root.path().c_str());
      EXPECT_EQ(recs[0].at("docs"), docs.c_str());
      EXPECT_EQ(recs[0].at("comments"), comments.c_str());
      EXPECT_EQ(recs[1].at("level"), "WARN");
      EXPECT_THAT(std::string(recs[1].at("hint").as_string()), HasSubstr("npm --prefix web run dev"));
      EXPECT_EQ(recs[2].at("level"), "INFO");
      EXPECT_EQ(recs[3].at("level"), "INFO");
      EXPECT_THAT(std::string(recs[3].at("hint").as_string()), HasSubstr("-doc-editing on"));
      EXPECT_EQ(recs[4].at("addr"), ("127.0.0.1:" + std::to_string(port)).c_str());
      EXPECT_EQ(recs[4].at("frontend_embedded"), false);
      EXPECT_EQ(recs[4].at("cors_origins"), c.cors_origins.c_str());
      EXPECT_EQ(recs[5].at("status"), 200);
      EXPECT_EQ(recs[6].at("grace"), "10s");
    } else {
      EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"storage ready\" data_root=" + root.path() +
                                      " docs=" + docs + " comments=" + comments));
      EXPECT_THAT(lines[1], HasSubstr("level=WARN msg=\"no embedded frontend bundle found; serving API only\" hint="));
      std::string origins = c.cors_origins.find(' ') == std::string::npos ? c.cors_origins
                                                                          : "\"" + c.cors_origins + "\"";
      // EndsWith rather than HasSubstr, to show that this record carries no further attributes.
      EXPECT_THAT(lines[2], ::testing::EndsWith(" level=INFO msg=\"sign-in not configured\""));
      EXPECT_THAT(lines[3], HasSubstr("level=INFO msg=\"" + std::string(kEditingOff) + "\" hint="));
      EXPECT_THAT(lines[4], HasSubstr("level=INFO msg=\"pellor listening\" addr=127.0.0.1:" +
                                      std::to_string(port) +
                                      " frontend_embedded=false cors_origins=" + origins));
      EXPECT_THAT(lines[6], HasSubstr("level=INFO msg=\"shutdown signal received\" grace=10s"));
      EXPECT_THAT(lines[7], HasSubstr("level=INFO msg=\"stopped cleanly\""));
    }
    // Log records go to standard output; a normal run leaves standard error empty.
    EXPECT_EQ(proc.Stderr(), "");
  }
}

TEST(ProcessTest, UsageListing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"help hides the secret",
       {"-h"},
       {"ORVANE_CLIENT_SECRET=topsecret", "ORVANE_CLIENT_ID=pellor-app", "PELLOR_ADDR=   "},
       0,
       {"-orvane-client-secret", "orvane client secret for OAuth", "(default \"pellor-app\")",
        "(default \"0.0.0.0:8080\")", "host:port the API listens on"}},
      {"double-dash help", {"--help"}, {"PELLOR_LOG_LEVEL= debug "}, 0, {"(default \"debug\")"}},
      {"doc editing",
       {"-help"},
       {},
       0,
       {"-doc-editing", "auto, on or off: create, edit and delete documents",
        "(default \"auto\")"}},
      {"doc editing from the environment",
       {"-h"},
       {"PELLOR_DOC_EDITING= off "},
       0,
       {"(default \"off\")"}},
      {"unknown flag", {"-nope"}, {}, 2, {"flag provided but not defined: -nope", "-log-format"}},
      {"missing value", {"-addr"}, {}, 2, {"flag needs an argument: -addr"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto proc = Start(c.args, c.env);
    EXPECT_EQ(proc.Wait(20s), c.status);
    const std::string err = proc.Stderr();
    EXPECT_THAT(err, HasSubstr("Usage of "));
    for (const auto& w : c.want) EXPECT_THAT(err, HasSubstr(w));
    // The secret is set in the first case, where the client id is shown as a default in the same
    // listing, so this tells apart the values that may be printed from the one that may not.
    EXPECT_THAT(err, Not(HasSubstr("topsecret")));
    EXPECT_EQ(proc.Stdout(), "");
  }
}

// Whatever stops the start, the outcome has the same shape: exit status 1, a fatal record at ERROR
// as the last line, and no listening record.
TEST(ProcessTest, StartupFailuresAreFatal) {
  BusyPort busy;
  testutil::TempDir blocked;
  // A plain file called docs makes it impossible to create a directory of that name.
  blocked.WriteFile("docs", "a file where the documents directory belongs");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Ends at the colon before the underlying reason, so the test doesn't depend on the wording of
    // that part.
    std::string want;
  };
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.port);
  const Case kCases[] = {
      {"address in use", {"-addr", busy_addr}, "error=\"listen on " + busy_addr + ": "},
      {"malformed address", {"-addr", "no-port-here"}, "error=\"listen on no-port-here: "},
      {"store cannot be opened", {"-addr", "127.0.0.1:0", "-data", blocked.path()},
       "error=\"initialise storage: storage: create docs dir: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    std::vector<std::string> args = {"-data", root.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());  // a later -data wins
    auto proc = Start(args);
    EXPECT_EQ(proc.Wait(20s), 1);
    auto lines = Lines(proc.Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("level=ERROR msg=fatal " + c.want)) << proc.Stdout();
    EXPECT_THAT(proc.Stdout(), Not(HasSubstr("pellor listening")));
  }
}

TEST(ProcessTest, EnvironmentDefaultsAndLogLevel) {
  testutil::TempDir root;
  // The port has to be known beforehand: at the Warning level the listening record, from which
  // other tests read it, is not printed.
  const int port = FreePort();
  // -addr on the command line beats PELLOR_ADDR; the level comes from the environment.
  auto proc = Start({"-addr", "127.0.0.1:" + std::to_string(port), "-data", root.path()},
                    {"PELLOR_ADDR=256.0.0.1:1", "PELLOR_LOG_LEVEL=  Warning "});
  // This is the WARN of a normal start, so it is the start-up record that can still be waited for
  // at this level.
  ASSERT_TRUE(proc.WaitForLine("no embedded frontend bundle found", 20s).has_value()) << proc.Stdout();
  std::optional<testutil::Response> ok;
  // Up to 100 tries 50 ms apart, about 5 s in all, before the test gives up.
  for (int i = 0; i < 100 && !ok; ++i) {  // the listener comes up just after that record
    ok = testutil::Request(port, "GET", "/api/health");
    if (!ok) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  auto missing = testutil::Request(port, "GET", "/api/none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  ASSERT_TRUE(proc.WaitForLine("/api/none", 10s).has_value());
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(20s), 0);
  // Only WARN and above: the 404 is logged, the 200 and the INFO records are not.
  auto msgs = Messages(proc.Stdout());
  // The single "http" entry is the 404. The earlier health request got a 200 and must not appear,
  // nor must the shutdown records.
  EXPECT_EQ(msgs, (std::vector<std::string>{"no embedded frontend bundle found; serving API only",
                                            "http"}))
      << proc.Stdout();
}

// The level text, trimmed and lower-cased, picks the minimum level; anything unknown is INFO.
// A taken port ends each run right after start-up with "fatal" at ERROR.
TEST(ProcessTest, LogLevelTextChoosesTheRecords) {
  BusyPort busy;
  // The records of a start that fails on the taken port, in order. The warn case picks entries 1
  // and 4 from it, so those positions must stay the WARN and the final error.
  const std::vector<std::string> info = {"storage ready",
                                         "no embedded frontend bundle found; serving API only",
                                         "sign-in not configured", kEditingOff, "fatal"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // The empty flag value shows precedence: it still beats PELLOR_LOG_LEVEL=error and, being no
  // known level, means INFO. Debug gives the same list as INFO because this short run has no debug
  // records.
  const Case kCases[] = {
      {"INFO in capitals", {"-log-level", "INFO"}, {}, info},
      {"unknown text", {"-log-level", "verbose"}, {}, info},
      {"empty flag value", {"-log-level="}, {"PELLOR_LOG_LEVEL=error"}, info},
      {"debug", {"-log-level", "Debug"}, {}, info},
      {"warn", {"-log-level", "warn"}, {}, {info[1], info[4]}},
      {"error with blanks from the environment", {}, {"PELLOR_LOG_LEVEL= ERROR "}, {"fatal"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(busy.port), "-data", root.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto proc = Start(args, c.env);
    EXPECT_EQ(proc.Wait(20s), 1);
    EXPECT_EQ(Messages(proc.Stdout()), c.want) << proc.Stdout();
  }
}

// Sign-in needs all four settings and an absolute redirect URL. Incomplete or unusable settings
// are not fatal: the service warns, comes up without sign-in and still stops with status 0.
TEST(ProcessTest, SignInSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;  // a sign-in record, or "" for none
  };
  const std::vector<std::string> three = {"ORVANE_BASE_URL=https://id.example.com", "ORVANE_CLIENT_ID=pellor",
                                          "ORVANE_CLIENT_SECRET=s3cret-value"};
  // Completes a copy of the three settings with the given redirect, leaving the shared list as it
  // is for the case that needs it incomplete.
  auto with = [&](std::string redirect) {
    auto env = three;
    env.push_back("ORVANE_REDIRECT_URL=" + redirect);
    return env;
  };
  const Case kCases[] = {
      {"three of four", three,
       "level=WARN msg=\"orvane browser auth not configured\" error=\"sign-in needs all four orvane settings; "
       "missing -orvane-redirect-url\""},
      {"relative redirect", with("/auth/callback"), "level=WARN msg=\"orvane browser auth not configured\" error="},
      {"complete", with("https://docs.example.com/auth/callback"),
       "level=INFO msg=\"orvane browser auth enabled\" base_url=https://id.example.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    auto proc = Start({"-addr", "127.0.0.1:0", "-data", root.path()}, c.env);
    auto listening = proc.WaitForLine("pellor listening", 20s);
    ASSERT_TRUE(listening.has_value()) << proc.Stdout();
    int port = testutil::PortFromListenLine(*listening);
    // Of the expected texts, just the complete case's contains "enabled", so this branch runs for
    // the cases where sign-in stays off.
    if (c.want.find("enabled") == std::string::npos) {
      // Without sign-in the auth routes say so.
      auto logout = testutil::Request(port, "POST", "/auth/logout");
      ASSERT_TRUE(logout.has_value());
      EXPECT_EQ(logout->status, 501);
    }
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(20s), 0);
    const std::string out = proc.Stdout();
    // Checked in every case, because the secret is passed in all of them, whether sign-in ends up
    // enabled or not.
    EXPECT_THAT(out, Not(HasSubstr("s3cret-value")));
    if (c.want.empty()) {
      EXPECT_THAT(out, Not(HasSubstr("orvane browser auth")));
    } else {
      EXPECT_THAT(out, HasSubstr(c.want));
    }
  }
}

// -doc-editing and PELLOR_DOC_EDITING: the two routes are there or not, and a service that
// lets anyone change documents says so when it starts. The default, auto, is on with sign-in
// and off (saying so) without it.
TEST(ProcessTest, DocEditingSetting) {
  const std::vector<std::string> signIn = {
      "ORVANE_BASE_URL=https://id.example.com", "ORVANE_CLIENT_ID=pellor",
      "ORVANE_CLIENT_SECRET=s3cret-value",
      "ORVANE_REDIRECT_URL=https://docs.example.com/auth/callback"};
  std::vector<std::string> unusableSignIn = signIn;
  // Replaces the last entry, so the redirect URL has to stay last in signIn. Being relative, it
  // leaves sign-in unconfigured although all four settings are present.
  unusableSignIn.back() = "ORVANE_REDIRECT_URL=/auth/callback";
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    // on is whether the save and delete routes exist. warn is expected when editing is on without
    // working sign-in, so the rows with unusable settings count as having none.
    bool on, warn;
    bool probe;  // requests reach the routes (no session check in the way)
    // True just for the rows where auto is in effect and sign-in isn't working. An explicit off is
    // a choice already made and prints no notice.
    bool notice = false;  // the INFO that auto left editing off
  };
  std::vector<std::string> autoSignIn = signIn;
  autoSignIn.push_back("PELLOR_DOC_EDITING= Auto ");
  const Case kCases[] = {
      {"default", {}, {}, false, false, true, true},
      {"auto", {"-doc-editing", "auto"}, {}, false, false, true, true},
      {"on", {"-doc-editing", "on"}, {}, true, true, true},
      {"off", {"-doc-editing", "off"}, {}, false, false, true},
      {"off from the environment, any case, blanks",
       {},
       {"PELLOR_DOC_EDITING=  OFF "},
       false,
       false,
       true},
      {"the flag beats the environment",
       {"-doc-editing=on"},
       {"PELLOR_DOC_EDITING=off"},
       true,
       true,
       true},
      {"default with sign-in", {}, signIn, true, false, false},
      {"auto from the environment with sign-in", {}, autoSignIn, true, false, false},
      {"on with sign-in", {"-doc-editing", "on"}, signIn, true, false, false},
      {"default with unusable sign-in settings", {}, unusableSignIn, false, false, true, true},
      {"on with unusable sign-in settings",
       {"-doc-editing", "on"},
       unusableSignIn,
       true,
       true,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    // Gives the save something to overwrite and, when editing is off, a file that must come
    // through unchanged.
    root.WriteFile("docs/guide.md", "# Guide\n");
    std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-data", root.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto proc = Start(args, c.env);
    auto listening = proc.WaitForLine("pellor listening", 20s);
    ASSERT_TRUE(listening.has_value()) << proc.Stdout() << proc.Stderr();
    const int port = testutil::PortFromListenLine(*listening);
    if (c.probe) {
      auto save =
          testutil::Request(port, "POST", "/api/docs/guide", R"({"content":"# Guide\n\nnew\n"})",
                            {{"Content-Type", "application/json"}});
      ASSERT_TRUE(save.has_value());
      // With editing off the route itself is missing, so the answer is the 404 for an unknown
      // endpoint rather than a refusal.
      EXPECT_EQ(save->status, c.on ? 200 : 404) << save->raw;
      if (!c.on) {
        EXPECT_THAT(save->body, HasSubstr("unknown endpoint /api/docs/guide"));
      }
      // Looks at the file itself, so a 200 has to mean that the new text reached the disk. It must
      // come before the DELETE, which removes the file.
      EXPECT_EQ(root.ReadFile("docs/guide.md"), c.on ? "# Guide\n\nnew\n" : "# Guide\n");
      auto del = testutil::Request(port, "DELETE", "/api/docs/guide");
      ASSERT_TRUE(del.has_value());
      EXPECT_EQ(del->status, c.on ? 204 : 404) << del->raw;
      // Makes sure the last request has been logged before the signal is sent.
      ASSERT_TRUE(proc.WaitForLine("method=DELETE", 10s).has_value());
    }
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(20s), 0);
    const std::string out = proc.Stdout();
    if (c.warn) {
      EXPECT_THAT(out, HasSubstr("level=WARN msg=\"" + std::string(kOpenEditing) + "\" hint="));
    } else {
      EXPECT_THAT(out, Not(HasSubstr(kOpenEditing)));
    }
    if (c.notice) {
      EXPECT_THAT(out, HasSubstr("level=INFO msg=\"" + std::string(kEditingOff) + "\" hint="));
    } else {
      EXPECT_THAT(out, Not(HasSubstr(kEditingOff)));
    }
    if (c.probe && c.on) {
      // The saved text is 13 bytes: 7 for "# Guide", two newlines, 3 for "new" and a final
      // newline. The deletion reports the same size because it removes what was just saved.
      EXPECT_THAT(out, HasSubstr("level=INFO msg=\"document saved\" slug=guide size=13"));
      EXPECT_THAT(out, HasSubstr("level=INFO msg=\"document deleted\" slug=guide size=13"));
    }
  }

  // Neither auto, on nor off: the service does not start.
  testutil::TempDir root;
  // The first element spells out the pair type, and the bare braces of the second take theirs from
  // it. Together they cover a bad value from the flag and one from the environment.
  for (const auto& [args, env] : {std::pair<std::vector<std::string>, std::vector<std::string>>{
                                      {"-doc-editing", "maybe"}, {}},
                                  {{}, {"PELLOR_DOC_EDITING=false"}}}) {
    std::vector<std::string> all = {"-addr", "127.0.0.1:0", "-data", root.path()};
    all.insert(all.end(), args.begin(), args.end());
    auto proc = Start(all, env);
    EXPECT_EQ(proc.Wait(20s), 1);
    // The error text is itself printed in quotes, so the quote inside it is expected with a
    // backslash before it.
    EXPECT_THAT(proc.Stdout(),
                HasSubstr("level=ERROR msg=fatal error=\"invalid doc-editing setting \\\""));
    EXPECT_THAT(proc.Stdout(), HasSubstr(": want auto, on or off\""));
    EXPECT_THAT(proc.Stdout(), Not(HasSubstr("pellor listening")));
  }
}

// A running service with one request still in progress (its body trickling in) when SIGTERM
// arrives, so the graceful shutdown has something to wait for.
class DrainingTest : public ::testing::Test {
 protected:
  // Sends the SIGTERM itself, so each test body begins with the shutdown already under way and the
  // upload still unfinished.
  void SetUp() override {
    auto listening = proc.WaitForLine("pellor listening", 20s);
    ASSERT_TRUE(listening.has_value()) << proc.Stdout();
    upload.emplace(testutil::PortFromListenLine(*listening));
    ASSERT_TRUE(upload->connected());
    std::this_thread::sleep_for(300ms);  // let the server read the headers
    proc.Signal(SIGTERM);
  }

  // The order of these members matters. proc is initialised from root.path(), and destruction runs
  // in reverse: the upload first, then the process, and the data directory last.
  testutil::TempDir root;
  Process proc = Start({"-addr", "127.0.0.1:0", "-data", root.path()});
  // Optional because the port is not known until the listening record has been read in SetUp.
  std::optional<SlowUpload> upload;
};

// The one slow test: the request outlives the 10 s grace.
TEST_F(DrainingTest, ShutdownForcesCloseWhenARequestOutlivesTheGrace) {
  // The 30 s limit leaves ample room beyond the 10 s grace that has to run out first.
  auto failed = proc.WaitForLine("graceful shutdown failed; forcing close", 30s);
  ASSERT_TRUE(failed.has_value()) << proc.Stdout();
  EXPECT_THAT(*failed, HasSubstr("level=ERROR msg=\"graceful shutdown failed; forcing close\" error="));
  // A forced close still ends with status 0; what sets it apart is the ERROR record and the
  // absence of "stopped cleanly".
  EXPECT_EQ(proc.Wait(20s), 0);
  EXPECT_THAT(proc.Stdout(), Not(HasSubstr("stopped cleanly")));
}

TEST_F(DrainingTest, SecondSignalDuringTheGraceEndsAtOnce) {
  // The first signal must have been taken in before the next is sent, otherwise SIGINT might not
  // count as the second.
  ASSERT_TRUE(proc.WaitForLine("shutdown signal received", 10s).has_value());
  proc.Signal(SIGINT);
  // The status follows the shell convention of 128 plus the signal number, here 128 + 2 = 130. The
  // 5 s limit is shorter than the 10 s grace, so a process that sat out the grace would fail this
  // check.
  EXPECT_EQ(proc.Wait(5s), 128 + SIGINT);
}

}  // namespace
}  // namespace pellor::tests
