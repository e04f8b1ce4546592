// The headers every answer carries, and the page policy of the web client's answers.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/fileserver.hpp"
#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

TEST(FrameAncestors, Setting) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;  // nullopt: refused
  } kCases[] = {
      {"'none'", "'none'"},
      {"", "'none'"},
      {"  ", "'none'"},
      {"none", "'none'"},
      {"'SELF'", "'self'"},
      {"self", "'self'"},
      {"https://portal.example.com", "https://portal.example.com"},
      {" 'self' , https://a.example:8443  *.example.org ", "'self' https://a.example:8443 *.example.org"},
      {"https:", "https:"},
      {"http://[2001:db8::1]:8080", "http://[2001:db8::1]:8080"},
      {"'none' https://a.example", std::nullopt},          // 'none' goes alone
      {"https://a.example; script-src *", std::nullopt},   // would end the directive
      {"'unsafe-inline'", std::nullopt},
      {"https://a.example\r\nX-Injected: 1", std::nullopt},
      {"https://ä.example", std::nullopt},
      {"\"https://a.example\"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFrameAncestors(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("invalid frame-ancestors setting ")) << got.error().message();
    }
  }
}

class AnswerHeaders : public EndpointTest {};

// Every answer, whoever writes it, carries nosniff and the Referrer-Policy; the web client's
// answers also carry its Content-Security-Policy and, while nobody may frame them,
// X-Frame-Options.
TEST_F(AnswerHeaders, EveryAnswerAndThePagesPolicy) {
  auto tree = std::make_shared<http::StaticTree>();
  tree->Add("index.html", "<!doctype html><div id=\"root\"></div>\n");
  tree->Add("assets/app-1.js", "x");
  Config cfg;
  cfg.Static = tree;
  Build(cfg);
  const std::string csp =
      "default-src 'self'; script-src 'self'; img-src * data:; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'";
  struct Case {
    std::string method, target;
    testing::Headers headers;
    int status;
    bool page;  // an answer of the web client's catch-all
  } kCases[] = {
      {"GET", "/", {}, 200, true},
      {"GET", "/docs/guide", {}, 200, true},
      {"GET", "/assets/app-1.js", {}, 200, true},
      {"GET", "/api/nope", {}, 404, true},
      {"PUT", "/docs/guide", {}, 405, false},
      {"GET", "/api/health", {}, 200, false},
      {"GET", "/api/docs/missing", {}, 404, false},
      {"GET", "//api/health", {}, 301, false},
      {"OPTIONS", "/api/docs", {}, 204, false},
      {"POST", "/api/docs/guide/comments", {{"Origin", "https://evil.example"}}, 403, false},
      {"POST", "/api/docs/guide/comments", {}, 400, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto rec = Do(c.method, c.target, "{}", c.headers);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.header().Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(rec.header().Get("Content-Security-Policy"), c.page ? csp : "");
    EXPECT_EQ(rec.header().Get("X-Frame-Options"), c.page ? "DENY" : "");
  }

  // Answers given before the chain, and the too-large answer, carry them too.
  http::ResponseRecorder big;
  http::Request req = http::NewRequest("POST", "/api/docs/guide/comments");
  PayloadTooLargeHandler(cfg)(big, req);
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(big.header().Get("Referrer-Policy"), "strict-origin-when-cross-origin");
}

// frame-ancestors follows the setting; X-Frame-Options, which cannot name other origins, is
// sent for 'none' and 'self' only. Without an embedded client the fallback page's inline style
// is allowed, nothing else.
TEST_F(AnswerHeaders, FramingFollowsTheSetting) {
  auto tree = std::make_shared<http::StaticTree>();
  tree->Add("index.html", "<!doctype html>\n");
  struct Case {
    std::string setting, ancestors, frame_options;
  } kCases[] = {
      {"", "'none'", "DENY"},
      {"'self'", "'self'", "SAMEORIGIN"},
      {"https://portal.example.com", "https://portal.example.com", ""},
      {"'self' https://portal.example.com", "'self' https://portal.example.com", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    for (bool embedded : {true, false}) {
      Config cfg;
      if (embedded) cfg.Static = tree;
      cfg.FrameAncestors = c.setting;
      Build(cfg);
      auto rec = Do("GET", "/docs/guide");
      EXPECT_EQ(rec.status(), 200);
      const std::string csp = rec.header().Get("Content-Security-Policy");
      EXPECT_TRUE(csp.ends_with("; frame-ancestors " + c.ancestors)) << csp;
      EXPECT_EQ(csp.find("'unsafe-inline'") != std::string::npos, !embedded) << csp;
      EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
      EXPECT_EQ(rec.header().Get("X-Frame-Options"), c.frame_options);
    }
  }
}

}  // namespace
}  // namespace pellor::router
