// A fixture for the endpoint tests: a fresh data root, a store on it, the router built over
// that store with a captured log, and a way to send a request (optionally as a signed-in
// user) and parse the JSON answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "platform/http/recorder.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/testutil/testutil.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"

namespace pellor::router::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline storage::CommentInput Input(std::string role, std::string content, std::string tenant = {},
                                   timefmt::Instant timestamp = {}) {
  storage::CommentInput in;
  in.Role = std::move(role);
  in.Content = std::move(content);
  in.TenantID = std::move(tenant);
  in.Timestamp = timestamp;
  return in;
}

// A logger that drops everything.
inline std::shared_ptr<const log::Logger> QuietLogger() {
  return std::make_shared<log::Logger>(log::Level::Error, log::Format::Text, [](std::string_view) {});
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }

  // (Re)builds the router over the fixture's store; `cfg.Engine` and `cfg.Logger` are filled.
  // With `withHistory` the store keeps the documents' history.
  void Build(Config cfg) {
    engine.reset();
    auto eng = storage::New(root.path());
    ASSERT_TRUE(eng.has_value()) << eng.error().message();
    engine = *eng;
    if (withHistory) {
      auto h = engine->OpenHistory();
      ASSERT_TRUE(h.has_value()) << h.error().message();
    }
    cfg.Engine = engine;
    cfg.Logger = std::make_shared<log::Logger>(log::Level::Debug, log::Format::Json,
                                               [this](std::string_view line) {
                                                 std::lock_guard lock(logMu);
                                                 logLines.emplace_back(line);
                                               });
    auto h = NewWithConfig(std::move(cfg));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handler = *h;
  }

  http::ResponseRecorder Do(std::string_view method, std::string_view target, std::string body = {},
                            const Headers& headers = {}, const std::optional<auth::User>& user = {}) {
    http::Request req = http::NewRequest(method, target, std::move(body));
    for (const auto& [k, v] : headers) req.header.Add(k, v);
    http::ResponseRecorder rec;
    if (user) {
      // Stands in for the session check and the user bridge: attaches the user, then runs
      // the router's chain.
      http::Handler signedIn = [&](http::ResponseWriter& w, http::Request& r) {
        auth::WithUser(r.context, *user);
        handler(w, r);
      };
      signedIn(rec, req);
    } else {
      handler(rec, req);
    }
    return rec;
  }

  static json::Value JSON(const http::ResponseRecorder& rec) {
    auto v = json::Parse(rec.body());
    EXPECT_TRUE(v.has_value()) << "not JSON: " << rec.body();
    return v.value_or(json::Value());
  }

  // The member names of a JSON object, in the order written.
  static std::vector<std::string> Keys(const json::Value& v) {
    std::vector<std::string> out;
    if (!v.is_object()) return out;
    for (const auto& m : v.get_object()) out.emplace_back(m.key());
    return out;
  }

  // Asserts an error envelope with `status`, `code` and (when given) `message`.
  static void ExpectError(const http::ResponseRecorder& rec, int status, std::string_view code,
                          std::optional<std::string_view> message = std::nullopt) {
    EXPECT_EQ(rec.status(), status) << rec.body();
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
    auto v = JSON(rec);
    if (!v.is_object() || !v.get_object().contains("error")) {
      ADD_FAILURE() << "no error envelope: " << rec.body();
      return;
    }
    const auto& err = v.at("error").as_object();
    EXPECT_EQ(err.at("code").as_string(), code);
    if (message) {
      EXPECT_EQ(err.at("message").as_string(), *message);
    }
    EXPECT_FALSE(err.contains("request_id"));
    EXPECT_EQ(v.at("status").as_int64(), status);
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu);
    return logLines;
  }
  // True when some log line contains every one of `needles`.
  bool Logged(std::initializer_list<std::string_view> needles) {
    for (const auto& line : Logs()) {
      bool all = true;
      for (auto n : needles) all = all && line.find(n) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  testutil::TempDir root;
  bool withHistory = false;
  std::shared_ptr<storage::Engine> engine;
  // Before the handler: its search index logs from a thread of its own until it goes.
  std::mutex logMu;
  std::vector<std::string> logLines;
  http::Handler handler;
};

}  // namespace pellor::router::testing
